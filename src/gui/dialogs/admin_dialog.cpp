/*
 * Edits the admin password and the list of locked pages, writing the outcome straight to the
 * shared AdminLock. The widgets are built once from what the lock holds when the dialog is
 * constructed. Both save buttons go through _save_settings, which validates before it stores
 * anything, so a refused password leaves the lock unchanged and the dialog open with an error.
 * Removal takes its own path, through a question box that answers by signal. Each completed action
 * ends in accept(), after which lock_requested() tells the caller whether the lock was switched
 * on.
 */
#include "gui/dialogs/admin_dialog.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

#include "core/settings/admin_lock.h"
#include "gui/dialogs/dialog_style.h"
#include "gui/gui_text.h"
#include "gui/palette.h"

namespace corvan {

namespace {

// Counted in Unicode code points after trimming, see _validate_password.
constexpr int MIN_PASSWORD_LENGTH = 4;

// Validation and saving both read the password through this, so what is checked is also what is
// stored: "  ab cd " counts as "ab cd", five characters.
QString trimmed_text(const QLineEdit* field) { return field->text().trimmed(); }

// `object_name` must be the name used in the "#..." selectors of `style`, or the rules do not
// match the button.
QPushButton* dialog_button(const QString& text, const char* object_name, const QString& style) {
    auto* btn = new QPushButton(label_text(text));
    btn->setObjectName(object_name);
    btn->setMinimumHeight(36);
    btn->setCursor(Qt::PointingHandCursor);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Return would press the
    // focused one. Only the save button turns this on again.
    btn->setAutoDefault(false);
    btn->setStyleSheet(style);
    return btn;
}

}  // namespace

// The lock is held by reference and must outlive the dialog. The translator is taken from the
// parent before any text is looked up.
AdminDialog::AdminDialog(AdminLock& admin_lock, QWidget* parent)
    : QDialog(parent), _admin_lock(admin_lock), _tr(translator_of(parent)) {
    setWindowTitle(_t("adm.title"));
    setFixedWidth(480);
    setStyleSheet(dialog_style::dialog());
    _setup_ui();
}

QString AdminDialog::_t(const char* key) const { return translate(_tr, key); }

void AdminDialog::_style_input(QLineEdit* widget) { widget->setStyleSheet(dialog_style::input()); }

// Widgets are created without a parent and get one as their layout is attached to the dialog or a
// group box, so Qt deletes them with the dialog.
void AdminDialog::_setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(16);

    auto* title = new QLabel(_t("adm.header"));
    title->setStyleSheet(dialog_style::heading());
    layout->addWidget(title);
    auto* subtitle = new QLabel(_t("adm.subtitle"));
    subtitle->setStyleSheet(dialog_style::subtitle());
    subtitle->setWordWrap(true);
    layout->addWidget(subtitle);

    auto* pw_group = new QGroupBox(_t("adm.grp_password"));
    auto* pw_form = new QFormLayout(pw_group);
    pw_form->setSpacing(8);
    // Read once: it picks the status line and the field texts, and decides whether the removal
    // button exists. Without a password `_rm_btn` stays null, and so does remove_button().
    const bool has_pw = _admin_lock.has_password();
    auto* status = new QLabel(_t(has_pw ? "adm.pw_set" : "adm.pw_not_set"));
    status->setStyleSheet(QStringLiteral("color: %1; font-size: 12px;").arg(has_pw ? palette::GREEN : palette::YELLOW));
    pw_form->addRow(status);
    auto make_field = [this](const char* placeholder) {
        auto* field = new QLineEdit;
        field->setEchoMode(QLineEdit::Password);
        field->setPlaceholderText(_t(placeholder));
        field->setMinimumHeight(34);
        _style_input(field);
        return field;
    };
    _new_pw = make_field(has_pw ? "adm.ph_new_pw" : "adm.ph_set_pw");
    _confirm_pw = make_field(has_pw ? "adm.ph_new_confirm" : "adm.ph_confirm");
    pw_form->addRow(_t(has_pw ? "adm.lbl_new_pw" : "adm.lbl_password"), _new_pw);
    pw_form->addRow(_t("adm.lbl_confirm"), _confirm_pw);
    if (has_pw) {
        _rm_btn = new QPushButton(label_text(_t("adm.btn_remove_pw")));
        _rm_btn->setObjectName("rmPwBtn");
        _rm_btn->setCursor(Qt::PointingHandCursor);
        _rm_btn->setMinimumHeight(32);
        _rm_btn->setAutoDefault(false);
        _rm_btn->setStyleSheet(
            "QPushButton#rmPwBtn { font-size: 11px; font-weight: bold; background: #0d0d14; color: #ff5252; border: "
            "1px solid #3a0a0a; border-radius: 6px; padding: 4px 14px; }QPushButton#rmPwBtn:hover { background: "
            "#2a0a0a; color: #ff1744; border-color: #ff1744; }");
        connect(_rm_btn, &QPushButton::clicked, this, &AdminDialog::_remove_password);
        pw_form->addRow(_rm_btn);
    }
    layout->addWidget(pw_group);

    auto* tabs_group = new QGroupBox(_t("adm.grp_tabs"));
    auto* tabs_layout = new QVBoxLayout(tabs_group);
    tabs_layout->setSpacing(6);
    auto* hint = new QLabel(_t("adm.hint_tabs"));
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: %1; font-size: 11px;").arg(palette::TEXT_DIM));
    tabs_layout->addWidget(hint);
    const std::vector<int> locked_tabs = _admin_lock.get_locked_tabs();
    for (const LockableTab& tab : _LOCKABLE_TABS) {
        auto* cb = new QCheckBox(label_text(QStringLiteral("  %1  %2").arg(QString::fromUtf8(tab.icon), _t(tab.nav_key))));
        cb->setChecked(std::find(locked_tabs.begin(), locked_tabs.end(), tab.page) != locked_tabs.end());
        cb->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; padding: 3px 0;").arg(palette::TEXT));
        tabs_layout->addWidget(cb);
        // Keyed by page number, so saving gets from a box back to its page without going through
        // the label.
        _tab_checkboxes[tab.page] = cb;
    }
    layout->addWidget(tabs_group);

    _error_label = new QLabel;
    _error_label->setStyleSheet(dialog_style::error_label());
    _error_label->setWordWrap(true);
    // Hidden until _show_error fills it; a hidden widget takes no room in the layout.
    _error_label->hide();
    layout->addWidget(_error_label);

    auto* btn_row = new QHBoxLayout;
    btn_row->addStretch();
    _close_btn = dialog_button(_t("adm.btn_close"), "adminCloseBtn", dialog_style::dim_button("adminCloseBtn"));
    _save_btn = dialog_button(_t("adm.btn_save"), "adminSaveBtn", dialog_style::accent_button("adminSaveBtn"));
    _lock_btn = dialog_button(
        _t("adm.btn_save_lock"), "adminLockBtn",
        "QPushButton#adminLockBtn { font-size: 12px; font-weight: bold; background: "
        "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #b71c1c, stop:1 #e53935); color: white; border: none; "
        "border-radius: 6px; padding: 6px 20px; }QPushButton#adminLockBtn:hover { background: "
        "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #e53935, stop:1 #b71c1c); }");
    // Return saves; it never removes the password or switches the lock on.
    _save_btn->setAutoDefault(true);
    _save_btn->setDefault(true);
    // Closing goes to reject(): typed text and changed ticks are dropped and `_lock_requested`
    // stays false.
    connect(_close_btn, &QPushButton::clicked, this, &QDialog::reject);
    connect(_save_btn, &QPushButton::clicked, this, &AdminDialog::_on_save);
    connect(_lock_btn, &QPushButton::clicked, this, &AdminDialog::_on_save_and_lock);
    btn_row->addWidget(_close_btn);
    btn_row->addWidget(_save_btn);
    btn_row->addWidget(_lock_btn);
    layout->addLayout(btn_row);
}

// Takes a translation key, not finished text.
void AdminDialog::_show_error(const char* key) {
    _error_label->setText(_t(key));
    _error_label->show();
}

// Empty fields are valid once a password exists and mean "keep it"; without one they are refused,
// even if only ticks were changed. The confirmation is compared only when a new password was
// typed.
bool AdminDialog::_validate_password() {
    const QString pw = trimmed_text(_new_pw);
    const QString confirm = trimmed_text(_confirm_pw);
    if (pw.isEmpty() && !_admin_lock.has_password()) {
        _show_error("adm.err_no_pw");
        return false;
    }
    if (!pw.isEmpty()) {
        // toUcs4 counts code points where size() would count UTF-16 units: three emoji of two
        // units each count as 3, not 6, and are too short.
        if (pw.toUcs4().size() < MIN_PASSWORD_LENGTH) {
            _show_error("adm.err_short");
            return false;
        }
        if (pw != confirm) {
            _show_error("adm.err_mismatch");
            return false;
        }
    }
    // Clears the message of an earlier failed attempt.
    _error_label->hide();
    return true;
}

bool AdminDialog::_save_settings() {
    if (!_validate_password()) return false;
    const QString pw = trimmed_text(_new_pw);
    // An empty field passed validation only because a password is already set, which is left alone
    // here.
    if (!pw.isEmpty()) _admin_lock.set_password(pw.toStdString());
    std::vector<int> tabs;
    // The map is ordered by page, so the list is ascending: with the boxes of 7 and 1 ticked it is
    // {1, 7}. No tick at all hands over an empty list.
    for (const auto& [page, cb] : _tab_checkboxes) {
        if (cb->isChecked()) tabs.push_back(page);
    }
    _admin_lock.set_locked_tabs(tabs);
    return true;
}

void AdminDialog::_on_save() {
    if (!_save_settings()) return;
    _lock_requested = false;
    accept();
}

void AdminDialog::_on_save_and_lock() {
    // Asked ahead of _save_settings, which would refuse the same case with its general message;
    // this one names the password as what locking needs.
    if (!_admin_lock.has_password() && trimmed_text(_new_pw).isEmpty()) {
        _show_error("adm.err_need_pw");
        return;
    }
    if (!_save_settings()) return;
    // Locks only after the password and pages have been stored. The flag is set before accept(),
    // whose signals may lead a caller to read it.
    _admin_lock.lock();
    _lock_requested = true;
    accept();
}

void AdminDialog::_remove_password() {
    // A second click while the question is open brings that box forward instead of making another.
    if (_remove_box) {
        _remove_box->raise();
        return;
    }
    _remove_box = new QMessageBox(QMessageBox::Question, _t("adm.dlg_remove_title"), _t("adm.dlg_remove_msg"),
                                  QMessageBox::Yes | QMessageBox::No, this);
    _remove_box->setDefaultButton(QMessageBox::No);
    _remove_box->setAttribute(Qt::WA_DeleteOnClose);
    connect(_remove_box, &QMessageBox::finished, this, [this](int result) {
        // Cleared by hand because the box may be deleted only after this signal; until then the
        // pointer would still report an open question.
        _remove_box = nullptr;
        // Any answer but Yes, dismissing the box included, keeps the password and leaves the
        // dialog open.
        if (result != QMessageBox::Yes) return;
        _admin_lock.remove_password();
        _lock_requested = false;
        // The dialog closes here too, since its status line and removal button were built for a
        // lock that has a password.
        accept();
    });
    _remove_box->open();
}

}  // namespace corvan
