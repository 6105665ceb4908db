#pragma once

// AdminDialog: sets, changes or removes the admin password and chooses the pages the admin
// lock closes; "Save & Lock" saves and switches the lock on in one step. Everything is
// stored at once through the shared AdminLock. Return presses Save, never the removal.
// The removal question is a window-modal box opened without a nested event loop.
// Interface thread only; errors of the settings store end the action and reach the caller.

#include <array>
#include <map>

#include <QDialog>
#include <QMessageBox>
#include <QPointer>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace corvan {

class AdminLock;
class Translator;

struct LockableTab {
    int page;
    const char* icon;
    const char* nav_key;
};

// The pages that can be locked, in the order the dialog lists them.
inline constexpr std::array<LockableTab, 7> _LOCKABLE_TABS{{
    {1, "\U0001F4E4", "nav.upload"},
    {3, "\u2601", "nav.backup"},
    {5, "\U0001F6E1", "nav.vpn"},
    {6, "\U0001F517", "nav.remote"},
    {7, "\u2699", "nav.settings"},
    {8, "\U0001F4DD", "nav.autopost"},
    {9, "\U0001F514", "nav.webhooks"},
}};

class AdminDialog : public QDialog {
    Q_OBJECT

public:
    explicit AdminDialog(AdminLock& admin_lock, QWidget* parent = nullptr);

    bool lock_requested() const { return _lock_requested; }
    QString _t(const char* key) const;

    QLineEdit* new_password_field() const { return _new_pw; }
    QLineEdit* confirm_field() const { return _confirm_pw; }
    QLabel* error_label() const { return _error_label; }
    const std::map<int, QCheckBox*>& tab_checkboxes() const { return _tab_checkboxes; }
    QPushButton* save_button() const { return _save_btn; }
    QPushButton* save_lock_button() const { return _lock_btn; }
    QPushButton* close_button() const { return _close_btn; }
    QPushButton* remove_button() const { return _rm_btn; }
    // The removal question while it is open.
    QMessageBox* remove_question() const { return _remove_box; }

    bool _validate_password();
    bool _save_settings();
    void _on_save();
    void _on_save_and_lock();
    void _remove_password();

private:
    void _setup_ui();
    void _style_input(QLineEdit* widget);
    void _show_error(const char* key);

    AdminLock& _admin_lock;
    bool _lock_requested = false;
    Translator* _tr = nullptr;
    QLineEdit* _new_pw = nullptr;
    QLineEdit* _confirm_pw = nullptr;
    std::map<int, QCheckBox*> _tab_checkboxes;
    QLabel* _error_label = nullptr;
    QPushButton* _rm_btn = nullptr;
    QPushButton* _close_btn = nullptr;
    QPushButton* _save_btn = nullptr;
    QPushButton* _lock_btn = nullptr;
    QPointer<QMessageBox> _remove_box;
};

}  // namespace corvan
