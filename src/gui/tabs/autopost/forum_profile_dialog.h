#pragma once

// ForumProfileDialog: the form of a new or stored forum profile (name, engine, board
// address, account, template, subject pattern, mode, gap between posts). Save checks the
// record (name, http/https address) and hands it on through `saved`; the login test runs
// on a thread of the poster page, which reports back through show_test_result().
// Interface thread only; opened with open(), deleted when closed.

#include <QDialog>

#include "core/system/json.h"

class QComboBox;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace corvan {

class ForumPosterTab;

class ForumProfileDialog : public QDialog {
    Q_OBJECT

public:
    ForumProfileDialog(ForumPosterTab* page, const Json& profile, const Json& templates);

    // The record of the current values (id, enabled and last_post of the edited record).
    Json get_profile() const;
    bool editing() const { return _editing.is_object() && !_editing.empty(); }

    void _on_save();
    void _test_connection();
    void show_test_result(bool ok, const QString& message);

    QLineEdit* name_edit = nullptr;
    QComboBox* engine_combo = nullptr;
    QLineEdit* url_edit = nullptr;
    QLineEdit* user_edit = nullptr;
    QLineEdit* pass_edit = nullptr;
    QComboBox* template_combo = nullptr;
    QLineEdit* subject_edit = nullptr;
    QComboBox* mode_combo = nullptr;
    QSpinBox* timer_spin = nullptr;
    QPushButton* test_btn = nullptr;
    QPushButton* save_btn = nullptr;

signals:
    void saved(Json record);

private:
    QString _t(const char* key) const;
    void _load_profile(const Json& p);

    ForumPosterTab* _page;
    Json _editing;
};

}  // namespace corvan
