#pragma once

// TemplateTab: the posting template sub-page of the auto-post page: the placeholder
// reference, the list of templates (at most ten, never fewer than one) and the editor of
// the selected one (name, BBCode or HTML, tag buttons, text, save). Every change is one
// record operation of the settings store (app/forum/forum_store); a refused change shows
// why and stores nothing. Interface thread only; boxes open with open().

#include <QWidget>

#include <string>

#include "gui/tab_context.h"

class QComboBox;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;

namespace corvan {

class TemplateTab : public QWidget {
    Q_OBJECT

public:
    explicit TemplateTab(const TabContext& ctx, QWidget* parent = nullptr);

    void _insert_bbcode(const QString& open_tag, const QString& close_tag);
    void _on_select(int row);
    void _save_current();
    void _add_template();
    void _delete_template();

    const std::string& current_id() const { return _current_id; }

    QListWidget* _list = nullptr;
    QLineEdit* _name_edit = nullptr;
    QComboBox* _format_combo = nullptr;
    QPlainTextEdit* _editor = nullptr;
    QPushButton* _save_btn = nullptr;
    QPushButton* _add_btn = nullptr;
    QPushButton* _delete_btn = nullptr;

private:
    std::string _t(const char* key) const;
    void _setup_ui();
    void _load_templates(const std::string& select_id = {});
    void _error(const std::string& key);

    TabContext _ctx;
    std::string _current_id;
};

}  // namespace corvan
