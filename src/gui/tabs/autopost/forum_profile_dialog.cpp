#include "gui/tabs/autopost/forum_profile_dialog.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "app/forum/forum_engine.h"
#include "app/forum/forum_store.h"
#include "core/system/text.h"
#include "gui/gui_text.h"
#include "gui/tabs/autopost/autopost_common.h"
#include "gui/tabs/autopost/forum_poster_tab.h"
#include "gui/widgets/placeholder_fit.h"

namespace corvan {

using namespace autopost;

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

ForumProfileDialog::ForumProfileDialog(ForumPosterTab* page, const Json& profile, const Json& templates)
    : QDialog(page), _page(page), _editing(profile) {
    setObjectName(QStringLiteral("forumProfileDialog"));
    setWindowTitle(_t(editing() ? "poster.dlg_edit" : "poster.dlg_new"));
    setMinimumWidth(500);
    setStyleSheet(QStringLiteral("QDialog { background: %1; color: %2; }QLabel { color: %2; font-size: 12px; }"
                                 "QLineEdit, QComboBox, QSpinBox { background: %3; color: %2; border: 1px solid %4; "
                                 "border-radius: 6px; padding: 8px; font-size: 12px;}QLineEdit:focus, QComboBox:focus "
                                 "{ border-color: %5; }")
                      .arg(BG_DARK, TEXT, BG_CARD, BORDER, ACCENT));
    auto* root = new QVBoxLayout(this);
    root->setSpacing(12);
    root->setContentsMargins(20, 20, 20, 20);
    auto* form = new QFormLayout;
    form->setSpacing(10);
    form->setLabelAlignment(Qt::AlignRight);

    name_edit = new QLineEdit;
    name_edit->setObjectName(QStringLiteral("profileName"));
    name_edit->setPlaceholderText(_t("poster.dlg_placeholder_name"));
    engine_combo = new QComboBox;
    engine_combo->setObjectName(QStringLiteral("profileEngine"));
    for (const auto& name : forum::available_engines()) engine_combo->addItem(q(name));
    url_edit = new QLineEdit;
    url_edit->setObjectName(QStringLiteral("profileUrl"));
    url_edit->setPlaceholderText(QStringLiteral("https://forum.example.com/forumdisplay.php?f=89"));
    keep_placeholder_whole(url_edit);
    user_edit = new QLineEdit;
    user_edit->setObjectName(QStringLiteral("profileUser"));
    user_edit->setPlaceholderText(_t("poster.dlg_placeholder_user"));
    pass_edit = new QLineEdit;
    pass_edit->setObjectName(QStringLiteral("profilePassword"));
    pass_edit->setEchoMode(QLineEdit::Password);
    template_combo = new QComboBox;
    template_combo->setObjectName(QStringLiteral("profileTemplate"));
    template_combo->addItem(_t("poster.dlg_default_tpl"), QString());
    for (const auto& t : templates) {
        template_combo->addItem(q(forum::text_field(t, "name", "?")), q(forum::text_field(t, "id")));
    }
    subject_edit = new QLineEdit(QStringLiteral("{filename}"));
    subject_edit->setObjectName(QStringLiteral("profileSubject"));
    subject_edit->setPlaceholderText(QStringLiteral("{filename}"));
    mode_combo = new QComboBox;
    mode_combo->setObjectName(QStringLiteral("profileMode"));
    mode_combo->addItem(_t("poster.mode_auto"), QStringLiteral("auto"));
    mode_combo->addItem(_t("poster.mode_manual"), QStringLiteral("manual"));
    mode_combo->addItem(_t("poster.mode_disabled"), QStringLiteral("disabled"));
    timer_spin = new QSpinBox;
    timer_spin->setObjectName(QStringLiteral("profileGap"));
    timer_spin->setRange(0, 600);
    timer_spin->setValue(30);
    timer_spin->setSuffix(_t("poster.dlg_sec"));

    form->addRow(_t("poster.dlg_name"), name_edit);
    form->addRow(_t("poster.dlg_engine"), engine_combo);
    form->addRow(_t("poster.dlg_forum_url"), url_edit);
    form->addRow(_t("poster.dlg_user"), user_edit);
    form->addRow(_t("poster.dlg_pass"), pass_edit);
    form->addRow(_t("poster.dlg_template"), template_combo);
    form->addRow(_t("poster.dlg_subject"), subject_edit);
    form->addRow(_t("poster.dlg_mode"), mode_combo);
    form->addRow(_t("poster.dlg_timer"), timer_spin);
    root->addLayout(form);

    auto* hint = new QLabel(_t("poster.dlg_hint"));
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; padding: 4px 0;").arg(TEXT_DIM));
    root->addWidget(hint);

    auto* buttons = new QHBoxLayout;
    test_btn = new QPushButton(_t("poster.dlg_test"));
    test_btn->setObjectName(QStringLiteral("profileTest"));
    test_btn->setStyleSheet(outline_button_style(ACCENT));
    auto* cancel = new QPushButton(_t("poster.dlg_cancel"));
    cancel->setObjectName(QStringLiteral("profileCancel"));
    cancel->setStyleSheet(outline_button_style(RED));
    save_btn = new QPushButton(_t("poster.dlg_save"));
    save_btn->setObjectName(QStringLiteral("profileSave"));
    save_btn->setStyleSheet(gradient_button_style(QStringLiteral("8px 20px")));
    for (auto* b : {test_btn, cancel, save_btn}) b->setCursor(Qt::PointingHandCursor);
    save_btn->setDefault(true);
    buttons->addWidget(test_btn);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(save_btn);
    root->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_btn, &QPushButton::clicked, this, &ForumProfileDialog::_on_save);
    connect(test_btn, &QPushButton::clicked, this, &ForumProfileDialog::_test_connection);

    if (editing()) _load_profile(_editing);
}

QString ForumProfileDialog::_t(const char* key) const { return q(_page->_t(key)); }

void ForumProfileDialog::_load_profile(const Json& p) {
    name_edit->setText(q(forum::text_field(p, "name")));
    const std::string engine = forum::effective_engine_name(forum::text_field(p, "engine"));
    int index = engine_combo->findText(q(engine));
    if (index < 0) {
        // An engine that is not built stays the profile's engine (its posts report that).
        engine_combo->addItem(q(engine));
        index = engine_combo->count() - 1;
    }
    engine_combo->setCurrentIndex(index);
    url_edit->setText(q(forum::text_field(p, "forum_url")));
    user_edit->setText(q(forum::text_field(p, "username")));
    pass_edit->setText(q(forum::text_field(p, "password")));
    subject_edit->setText(q(forum::text_field(p, "subject_format", "{filename}")));
    const std::string mode = forum::normalize_mode(p);
    mode_combo->setCurrentIndex(mode == "auto" ? 0 : mode == "manual" ? 1 : 2);
    timer_spin->setValue(forum::int_field(p, "anti_spam_timer", 30));
    const std::string tid = forum::text_field(p, "template_id");
    const std::string tname = forum::text_field(p, "template_name");
    for (int i = 1; i < template_combo->count(); ++i) {
        const bool match = tid.empty() ? template_combo->itemText(i) == q(tname)
                                       : template_combo->itemData(i).toString() == q(tid);
        if (match) {
            template_combo->setCurrentIndex(i);
            break;
        }
    }
}

Json ForumProfileDialog::get_profile() const {
    const bool chosen = template_combo->currentIndex() > 0;
    std::string subject = trim(subject_edit->text().toStdString());
    if (subject.empty()) subject = "{filename}";
    return Json{{"id", editing() ? forum::text_field(_editing, "id") : forum::new_record_id()},
                {"name", trim(name_edit->text().toStdString())},
                {"engine", engine_combo->currentText().toStdString()},
                {"forum_url", trim(url_edit->text().toStdString())},
                {"username", trim(user_edit->text().toStdString())},
                {"password", pass_edit->text().toStdString()},
                {"template_name", chosen ? template_combo->currentText().toStdString() : std::string()},
                {"template_id", chosen ? template_combo->currentData().toString().toStdString() : std::string()},
                {"subject_format", subject},
                {"mode", mode_combo->currentData().toString().toStdString()},
                {"anti_spam_timer", timer_spin->value()},
                {"enabled", editing() ? forum::profile_enabled(_editing) : true},
                {"last_post", editing() ? forum::text_field(_editing, "last_post") : std::string()}};
}

void ForumProfileDialog::_on_save() {
    const Json record = get_profile();
    if (const std::string error = forum::validate_profile(record); !error.empty()) {
        open_box(this, QMessageBox::Warning, _t("poster.dlg_error"), _t(error.c_str()));
        return;
    }
    emit saved(record);
    accept();
}

void ForumProfileDialog::_test_connection() {
    if (trim(url_edit->text().toStdString()).empty() || user_edit->text().trimmed().isEmpty() ||
        pass_edit->text().isEmpty()) {
        open_box(this, QMessageBox::Warning, _t("poster.dlg_error"), _t("poster.dlg_fill_all"));
        return;
    }
    test_btn->setEnabled(false);
    test_btn->setText(_t("poster.dlg_testing"));
    _page->start_login_test(get_profile(), this);
}

void ForumProfileDialog::show_test_result(bool ok, const QString& message) {
    test_btn->setEnabled(true);
    test_btn->setText(_t("poster.dlg_test"));
    // The keyboard goes back to the button the user pressed (disabling it moved it on).
    if (isVisible()) test_btn->setFocus(Qt::OtherFocusReason);
    if (ok) {
        open_box(this, QMessageBox::Information, _t("poster.dlg_conn_ok"), message);
    } else {
        // A board's own refusal can be a long text: it wraps in the box.
        open_box(this, QMessageBox::Warning, _t("poster.dlg_conn_fail"), breakable_text(QStringLiteral("❌ ") + message));
    }
}

}  // namespace corvan
