#include "gui/tabs/autopost/template_tab.h"

#include <QComboBox>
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
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    // The placeholder reference: one row of chips, each with its meaning as tooltip.
    auto* ref = new QFrame;
    ref->setObjectName(QStringLiteral("placeholderCard"));
    ref->setStyleSheet(QStringLiteral("QFrame { background: #0f1628; border: 1px solid %1; border-radius: 8px; }"
                                      "QLabel { border: none; background: transparent; }")
                           .arg(BORDER));
    auto* ref_lay = new QVBoxLayout(ref);
    ref_lay->setContentsMargins(16, 12, 16, 12);
    ref_lay->setSpacing(4);
    auto* ref_title = new QLabel(q(_t("tpl.placeholders")));
    ref_title->setStyleSheet(QStringLiteral("font-size: 13px; font-weight: bold; color: %1;").arg(ACCENT));
    ref_lay->addWidget(ref_title);
    auto* chips_widget = new QWidget;
    auto* chips = new QHBoxLayout(chips_widget);
    chips->setContentsMargins(0, 4, 0, 0);
    chips->setSpacing(6);
    for (const char* key : forum::PLACEHOLDER_NAMES) {
        auto* chip = new QLabel(QStringLiteral("{") + key + "}");
        chip->setTextFormat(Qt::PlainText);
        chip->setToolTip(q(_t(("tpl.ph_" + std::string(key)).c_str())));
        chip->setTextInteractionFlags(Qt::TextSelectableByMouse);
        chip->setStyleSheet(QStringLiteral("color: %1; background: #0d2818; padding: 3px 8px; border-radius: 10px; "
                                           "font-size: 11px; font-family: monospace; border: 1px solid %1%2;")
                                .arg(GREEN, "30"));
        chips->addWidget(chip);
    }
    chips->addStretch();
    ref_lay->addWidget(chips_widget);
    layout->addWidget(ref);

    auto* splitter = new QSplitter(Qt::Horizontal);
    splitter->setStyleSheet(QStringLiteral("QSplitter::handle { background: %1; width: 2px; }").arg(BORDER));
    const QString panel_style =
        QStringLiteral("QFrame { background: %1; border: 1px solid %2; border-radius: 8px; }").arg(BG_CARD, BORDER);
    const QString label_style =
        QStringLiteral("color: %1; font-size: 12px; font-weight: bold; border: none; background: transparent;")
            .arg(TEXT);
    const QString input_style = QStringLiteral("background: %1; color: %2; border: 1px solid %3; border-radius: 6px; "
                                               "padding: 6px 10px; font-size: 12px;")
                                    .arg(BG_DARK, TEXT, BORDER);

    // Left: the list of templates with add and delete.
    auto* list_panel = new QFrame;
    list_panel->setStyleSheet(panel_style);
    auto* list_layout = new QVBoxLayout(list_panel);
    list_layout->setContentsMargins(10, 10, 10, 10);
    list_layout->setSpacing(8);
    auto* list_title = new QLabel(q(_t("tpl.list_title")));
    list_title->setObjectName(QStringLiteral("templateListTitle"));
    list_title->setStyleSheet(
        QStringLiteral("font-size: 14px; font-weight: bold; color: %1; border: none; background: transparent;")
            .arg(ACCENT));
    list_layout->addWidget(list_title);
    _list = new QListWidget;
    _list->setObjectName(QStringLiteral("templateList"));
    _list->setStyleSheet(QStringLiteral("QListWidget { background: %1; color: %2; border: 1px solid %3; border-radius: "
                                        "6px; font-size: 12px; }QListWidget::item { padding: 8px; border-bottom: 1px "
                                        "solid %3; }QListWidget::item:selected { background: #1a2a4a; color: %4; }"
                                        "QListWidget::item:hover { background: #16213e; }")
                             .arg(BG_DARK, TEXT, BORDER, ACCENT));
    list_layout->addWidget(_list);
    auto* btn_row = new QHBoxLayout;
    _add_btn = new QPushButton(q(_t("tpl.add")));
    _add_btn->setObjectName(QStringLiteral("templateAdd"));
    _add_btn->setCursor(Qt::PointingHandCursor);
    _add_btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3%4; "
                                           "border-radius: 6px; padding: 6px 14px; font-size: 11px; font-weight: bold; }"
                                           "QPushButton:hover { background: #1a4a80; border-color: %3; }")
                                .arg(GRADIENT_START, TEXT, ACCENT, "40"));
    _delete_btn = new QPushButton(q(_t("tpl.delete")));
    _delete_btn->setObjectName(QStringLiteral("templateDelete"));
    _delete_btn->setCursor(Qt::PointingHandCursor);
    _delete_btn->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %2%3; "
                                              "border-radius: 6px; padding: 6px 14px; font-size: 11px; font-weight: "
                                              "bold; }QPushButton:hover { background: rgba(255,23,68,0.1); "
                                              "border-color: %2; }")
                                   .arg(BG_DARK, RED, "40"));
    btn_row->addWidget(_add_btn);
    btn_row->addWidget(_delete_btn);
    list_layout->addLayout(btn_row);
    splitter->addWidget(list_panel);

    // Right: the editor of the selected template.
    auto* editor_panel = new QFrame;
    editor_panel->setStyleSheet(panel_style);
    auto* editor_layout = new QVBoxLayout(editor_panel);
    editor_layout->setContentsMargins(14, 14, 14, 14);
    editor_layout->setSpacing(10);
    auto* name_row = new QHBoxLayout;
    auto* name_lbl = new QLabel(q(_t("tpl.name")));
    name_lbl->setObjectName(QStringLiteral("templateNameLabel"));
    name_lbl->setStyleSheet(label_style);
    _name_edit = new QLineEdit;
    _name_edit->setObjectName(QStringLiteral("templateName"));
    _name_edit->setPlaceholderText(q(_t("tpl.placeholder_name")));
    _name_edit->setStyleSheet(input_style);
    name_row->addWidget(name_lbl);
    name_row->addWidget(_name_edit);
    editor_layout->addLayout(name_row);
    auto* fmt_row = new QHBoxLayout;
    auto* fmt_lbl = new QLabel(q(_t("tpl.format")));
    fmt_lbl->setObjectName(QStringLiteral("templateFormatLabel"));
    fmt_lbl->setStyleSheet(label_style);
    _format_combo = new QComboBox;
    _format_combo->setObjectName(QStringLiteral("templateFormat"));
    _format_combo->addItems({QStringLiteral("BBCode"), QStringLiteral("HTML")});
    _format_combo->setStyleSheet(QStringLiteral("QComboBox { ") + input_style + QStringLiteral(" }"));
    fmt_row->addWidget(fmt_lbl);
    fmt_row->addWidget(_format_combo);
    fmt_row->addStretch();
    editor_layout->addLayout(fmt_row);
    auto* tags = new QHBoxLayout;
    tags->setSpacing(4);
    const std::pair<const char*, std::pair<const char*, const char*>> bb_buttons[] = {
        {"B", {"[b]", "[/b]"}},           {"I", {"[i]", "[/i]"}},          {"U", {"[u]", "[/u]"}},
        {"Color", {"[color=red]", "[/color]"}}, {"Size", {"[size=3]", "[/size]"}}, {"Center", {"[center]", "[/center]"}},
        {"URL", {"[url]", "[/url]"}},     {"IMG", {"[img]", "[/img]"}},    {"Code", {"[code]", "[/code]"}},
        {"Hide", {"[hide]", "[/hide]"}},  {"Quote", {"[quote]", "[/quote]"}}};
    for (const auto& [label, pair] : bb_buttons) {
        auto* b = new QPushButton(QString::fromLatin1(label));
        b->setFixedHeight(26);
        b->setCursor(Qt::PointingHandCursor);
        b->setFocusPolicy(Qt::NoFocus);
        b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: "
                                        "4px; padding: 2px 8px; font-size: 10px; font-weight: bold; }"
                                        "QPushButton:hover { color: %4; border-color: %4; }")
                             .arg(BG_DARK, TEXT_DIM, BORDER, ACCENT));
        const QString open = QString::fromLatin1(pair.first);
        const QString close = QString::fromLatin1(pair.second);
        connect(b, &QPushButton::clicked, this, [this, open, close] { _insert_bbcode(open, close); });
        tags->addWidget(b);
    }
    tags->addStretch();
    editor_layout->addLayout(tags);
    // Plain text: a template is BBCode or HTML source, never rendered here.
    _editor = new QPlainTextEdit;
    _editor->setObjectName(QStringLiteral("templateEditor"));
    _editor->setPlaceholderText(q(_t("tpl.placeholder_editor")));
    _editor->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; "
                                          "border-radius: 6px; font-family: 'JetBrains Mono', 'Consolas', 'Courier "
                                          "New', monospace; font-size: 12px; padding: 10px; selection-background-color: "
                                          "#1a3a6a; }")
                               .arg(BG_DARK, GREEN, BORDER));
    editor_layout->addWidget(_editor, 1);
    _save_btn = new QPushButton(q(_t("tpl.save")));
    _save_btn->setObjectName(QStringLiteral("templateSave"));
    _save_btn->setCursor(Qt::PointingHandCursor);
    _save_btn->setStyleSheet(QStringLiteral("QPushButton { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 "
                                            "%1, stop:1 %2); color: white; border: none; border-radius: 6px; padding: "
                                            "10px 20px; font-size: 12px; font-weight: bold; }QPushButton:hover { "
                                            "background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #1a4a80, "
                                            "stop:1 #00e8ff); }")
                                 .arg(GRADIENT_START, GRADIENT_END));
    editor_layout->addWidget(_save_btn);
    splitter->addWidget(editor_panel);
    splitter->setSizes({220, 580});
    layout->addWidget(splitter, 1);
    root->addWidget(content);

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
