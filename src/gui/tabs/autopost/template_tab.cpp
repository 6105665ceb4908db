#include "gui/tabs/autopost/template_tab.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

#include "app/forum/forum_store.h"
#include "constants/constants.h"
#include "core/settings/config_manager.h"
#include "core/system/logging.h"
#include "gui/tabs/autopost/autopost_common.h"

CORVAN_MODULE_LOGGER("src.gui.tabs.template_tab")

namespace corvan {

using namespace autopost;

namespace {
QString q(const std::string& s) { return QString::fromStdString(s); }
}  // namespace

TemplateTab::TemplateTab(const TabContext& ctx, QWidget* parent) : QWidget(parent), _ctx(ctx) {
    setObjectName(QStringLiteral("templateTab"));
    _setup_ui();
    _load_templates();
}

std::string TemplateTab::_t(const char* key) const { return _ctx.tr ? _ctx.tr->t(key) : std::string(key); }

void TemplateTab::_setup_ui() {
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 20);
    root->setSpacing(14);

    auto* ref = new QFrame;
    ref->setObjectName(QStringLiteral("placeholderCard"));
    ref->setStyleSheet(QStringLiteral("QFrame#placeholderCard { background: %1; border: 1px solid %2; border-radius: "
                                      "10px; }QLabel { border: none; background: transparent; }")
                           .arg(BG_CARD, BORDER));
    auto* ref_lay = new QVBoxLayout(ref);
    ref_lay->setContentsMargins(16, 12, 16, 12);
    auto* ref_title = new QLabel(q(_t("tpl.placeholders")));
    ref_title->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: bold; color: %1;").arg(ACCENT));
    ref_lay->addWidget(ref_title);
    auto* chips = new QGridLayout;
    chips->setSpacing(6);
    int n = 0;
    for (const char* key : forum::PLACEHOLDER_NAMES) {
        auto* chip = new QLabel(QStringLiteral("{") + key + "}");
        chip->setToolTip(q(_t(("tpl.ph_" + std::string(key)).c_str())));
        chip->setTextInteractionFlags(Qt::TextSelectableByMouse);
        chip->setStyleSheet(QStringLiteral("color: %1; background: %2; border: 1px solid %3; border-radius: 8px; "
                                           "padding: 3px 8px; font-family: monospace; font-size: 11px;")
                                .arg(GREEN, BG_DARK, BORDER));
        chips->addWidget(chip, n / 5, n % 5);
        ++n;
    }
    ref_lay->addLayout(chips);
    root->addWidget(ref);

    auto* splitter = new QSplitter(Qt::Horizontal);
    auto* left = new QWidget;
    auto* left_lay = new QVBoxLayout(left);
    left_lay->setContentsMargins(0, 0, 0, 0);
    _list = new QListWidget;
    _list->setObjectName(QStringLiteral("templateList"));
    _list->setStyleSheet(QStringLiteral("QListWidget { background: %1; color: %2; border: 1px solid %3; border-radius: "
                                        "8px; font-size: 12px; }QListWidget::item { padding: 8px; }"
                                        "QListWidget::item:selected { background: %4; color: %5; }")
                             .arg(BG_CARD, TEXT, BORDER, GRADIENT_START, ACCENT));
    left_lay->addWidget(_list);
    auto* list_buttons = new QHBoxLayout;
    _add_btn = new QPushButton(q(_t("tpl.add")));
    _add_btn->setObjectName(QStringLiteral("templateAdd"));
    _add_btn->setStyleSheet(outline_button_style(GREEN));
    _delete_btn = new QPushButton(q(_t("tpl.delete")));
    _delete_btn->setObjectName(QStringLiteral("templateDelete"));
    _delete_btn->setStyleSheet(outline_button_style(RED));
    for (auto* b : {_add_btn, _delete_btn}) b->setCursor(Qt::PointingHandCursor);
    list_buttons->addWidget(_add_btn);
    list_buttons->addWidget(_delete_btn);
    left_lay->addLayout(list_buttons);
    splitter->addWidget(left);

    auto* right = new QWidget;
    auto* right_lay = new QVBoxLayout(right);
    right_lay->setContentsMargins(12, 0, 0, 0);
    right_lay->setSpacing(8);
    auto* fields = new QHBoxLayout;
    _name_edit = new QLineEdit;
    _name_edit->setObjectName(QStringLiteral("templateName"));
    _name_edit->setPlaceholderText(q(_t("tpl.name")));
    _format_combo = new QComboBox;
    _format_combo->setObjectName(QStringLiteral("templateFormat"));
    _format_combo->addItems({QStringLiteral("BBCode"), QStringLiteral("HTML")});
    const QString input = QStringLiteral("background: %1; color: %2; border: 1px solid %3; border-radius: 6px; "
                                         "padding: 6px; font-size: 12px;")
                              .arg(BG_CARD, TEXT, BORDER);
    _name_edit->setStyleSheet(input);
    _format_combo->setStyleSheet(input);
    fields->addWidget(_name_edit, 1);
    fields->addWidget(_format_combo);
    right_lay->addLayout(fields);
    auto* tags = new QHBoxLayout;
    tags->setSpacing(4);
    const std::pair<const char*, std::pair<const char*, const char*>> bb_buttons[] = {
        {"B", {"[b]", "[/b]"}},           {"I", {"[i]", "[/i]"}},          {"U", {"[u]", "[/u]"}},
        {"Color", {"[color=red]", "[/color]"}}, {"Size", {"[size=3]", "[/size]"}}, {"Center", {"[center]", "[/center]"}},
        {"URL", {"[url]", "[/url]"}},     {"IMG", {"[img]", "[/img]"}},    {"Code", {"[code]", "[/code]"}},
        {"Hide", {"[hide]", "[/hide]"}},  {"Quote", {"[quote]", "[/quote]"}}};
    for (const auto& [label, pair] : bb_buttons) {
        auto* b = new QPushButton(QString::fromLatin1(label));
        b->setCursor(Qt::PointingHandCursor);
        b->setFocusPolicy(Qt::NoFocus);
        b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: "
                                        "4px; padding: 4px 8px; font-size: 11px; }QPushButton:hover { border-color: %4; }")
                             .arg(BG_CARD, TEXT, BORDER, ACCENT));
        const QString open = QString::fromLatin1(pair.first);
        const QString close = QString::fromLatin1(pair.second);
        connect(b, &QPushButton::clicked, this, [this, open, close] { _insert_bbcode(open, close); });
        tags->addWidget(b);
    }
    tags->addStretch();
    right_lay->addLayout(tags);
    _editor = new QPlainTextEdit;
    _editor->setObjectName(QStringLiteral("templateEditor"));
    _editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; "
                                          "border-radius: 8px; font-family: monospace; font-size: 12px; padding: 6px; }")
                               .arg(BG_DARK, TEXT, BORDER));
    right_lay->addWidget(_editor, 1);
    auto* save_row = new QHBoxLayout;
    save_row->addStretch();
    _save_btn = new QPushButton(q(_t("tpl.save")));
    _save_btn->setObjectName(QStringLiteral("templateSave"));
    _save_btn->setCursor(Qt::PointingHandCursor);
    _save_btn->setStyleSheet(gradient_button_style(QStringLiteral("8px 20px")));
    save_row->addWidget(_save_btn);
    right_lay->addLayout(save_row);
    splitter->addWidget(right);
    splitter->setStretchFactor(0, 1);
    splitter->setStretchFactor(1, 3);
    root->addWidget(splitter, 1);

    connect(_list, &QListWidget::currentRowChanged, this, &TemplateTab::_on_select);
    connect(_save_btn, &QPushButton::clicked, this, &TemplateTab::_save_current);
    connect(_add_btn, &QPushButton::clicked, this, &TemplateTab::_add_template);
    connect(_delete_btn, &QPushButton::clicked, this, &TemplateTab::_delete_template);
}

void TemplateTab::_load_templates(const std::string& select_id) {
    const Json templates = forum::load_or_seed_templates(_ctx.config);
    const QSignalBlocker block(_list);
    _list->clear();
    int select = 0;
    for (std::size_t i = 0; i < templates.size(); ++i) {
        auto* item = new QListWidgetItem(QStringLiteral("📄  ") + q(forum::text_field(templates[i], "name", "?")));
        const std::string id = forum::text_field(templates[i], "id");
        item->setData(Qt::UserRole, q(id));
        _list->addItem(item);
        if (!select_id.empty() && id == select_id) select = static_cast<int>(i);
    }
    if (_list->count() > 0) {
        _list->setCurrentRow(select);
        _on_select(select);
    }
}

void TemplateTab::_on_select(int row) {
    if (row < 0) return;
    const Json templates = _ctx.config ? forum::read_templates(_ctx.config) : forum::load_or_seed_templates(nullptr);
    if (static_cast<std::size_t>(row) >= templates.size()) return;
    const Json& t = templates[static_cast<std::size_t>(row)];
    _current_id = forum::text_field(t, "id");
    _name_edit->setText(q(forum::text_field(t, "name")));
    _format_combo->setCurrentIndex(forum::text_field(t, "format", "BBCode") == "BBCode" ? 0 : 1);
    _editor->setPlainText(q(forum::text_field(t, "content")));
}

void TemplateTab::_insert_bbcode(const QString& open_tag, const QString& close_tag) {
    QTextCursor cursor = _editor->textCursor();
    cursor.insertText(open_tag + cursor.selectedText() + close_tag);
    _editor->setTextCursor(cursor);
}

void TemplateTab::_error(const std::string& key) {
    QString text = q(_t(key.c_str()));
    if (key == "tpl.limit_msg" && _ctx.tr) {
        text = q(_ctx.tr->t("tpl.limit_msg", {{"max", constants::MAX_POSTING_TEMPLATES}}));
    }
    open_box(this, QMessageBox::Warning, q(_t("tpl.error")), text);
}

void TemplateTab::_save_current() {
    if (!_ctx.config) return;
    const std::string name = _name_edit->text().trimmed().toStdString();
    const std::string error = forum::save_template(*_ctx.config, _current_id, name,
                                                   _format_combo->currentText().toStdString(),
                                                   _editor->toPlainText().toStdString());
    if (!error.empty()) {
        _error(error);
        return;
    }
    if (auto* item = _list->currentItem()) item->setText(QStringLiteral("📄  ") + q(name));
    log()->info("Template '{}' saved.", name);
}

void TemplateTab::_add_template() {
    if (!_ctx.config) return;
    const int n = static_cast<int>(forum::read_templates(_ctx.config).size()) + 1;
    const std::string name = _ctx.tr ? _ctx.tr->t("tpl.template_name", {{"n", n}}) : "tpl.template_name";
    Json added;
    const std::string error = forum::add_template(*_ctx.config, name, &added);
    if (!error.empty()) {
        _error(error);
        return;
    }
    _load_templates(forum::text_field(added, "id"));
    log()->info("Template '{}' created.", name);
}

void TemplateTab::_delete_template() {
    if (!_ctx.config) return;
    const int row = _list->currentRow();
    const Json templates = forum::read_templates(_ctx.config);
    if (row < 0 || static_cast<std::size_t>(row) >= templates.size()) return;
    if (templates.size() <= 1) {
        _error("tpl.min_one");
        return;
    }
    const std::string id = forum::text_field(templates[static_cast<std::size_t>(row)], "id");
    const std::string name = forum::text_field(templates[static_cast<std::size_t>(row)], "name", "?");
    const QString text = _ctx.tr ? q(_ctx.tr->t("tpl.delete_confirm", {{"name", name}})) : q("tpl.delete_confirm");
    QPointer<TemplateTab> self(this);
    open_box(this, QMessageBox::Question, q(_t("tpl.delete_title")), text, QMessageBox::Yes | QMessageBox::No,
             [self, id, name](QMessageBox::StandardButton answer) {
                 if (!self || answer != QMessageBox::Yes) return;
                 const std::string error = forum::delete_template(*self->_ctx.config, id);
                 if (!error.empty()) {
                     self->_error(error);
                     return;
                 }
                 self->_load_templates();
                 log()->info("Template '{}' deleted.", name);
             });
}

}  // namespace corvan
