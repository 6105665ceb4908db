#pragma once

// UnlockDialog: the password prompt that opens the admin lock, with the forgotten-password
// factory reset behind a link button.
//
// Return presses Unlock, never the reset. An attempt's password check (PBKDF2, a third of
// a second and more) runs on a worker the dialog owns; meanwhile the dialog takes no input
// and cannot be closed, and the verdict comes back as a queued call. Failed attempts back
// off: after a few wrong passwords the Unlock button stays disabled for a growing time (a
// timer re-enables it; the interface thread never sleeps) and the field takes no typing,
// so what is typed while held back never joins the next attempt; the wait note stays
// shown until the wait is over. The count lives in an UnlockBackoff that the main window
// keeps for the whole run, so closing and reopening the dialog does not reset it.
//
// The reset asks twice (a Yes/No warning, then a confirmation word typed into a prompt;
// the word comes from the translations), each in a box opened without a nested event loop,
// and then runs the reset action: the main window's, which stops every writer first, or
// by default the admin lock's reset of the data folder followed by quitting.
// Interface thread only (the check's worker touches nothing of the dialog).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include <QDeadlineTimer>
#include <QDialog>
#include <QPointer>
#include <QTimer>

#include "core/settings/admin_lock.h"
#include "core/system/owned_thread.h"

class QInputDialog;
class QLabel;
class QLineEdit;
class QMessageBox;
class QPushButton;

namespace corvan {

class Translator;

// Counts failed unlock attempts in this run and says how long the next attempt must wait.
class UnlockBackoff {
public:
    // Attempts that fail without any wait.
    static constexpr int FREE_ATTEMPTS = 3;
    static constexpr std::chrono::milliseconds MAX_WAIT{30000};

    // `base` is the wait after the first attempt that is held back, `max_wait` the longest.
    explicit UnlockBackoff(std::chrono::milliseconds base = std::chrono::milliseconds(1000),
                           std::chrono::milliseconds max_wait = MAX_WAIT);

    // The wait after `failures` failed attempts: none for the first FREE_ATTEMPTS - 1,
    // then base, 2 x base, 4 x base, ... up to the longest wait.
    std::chrono::milliseconds wait_after(int failures) const;

    void record_failure();
    void record_success();
    int failures() const { return _failures; }
    // Time left before the next attempt is allowed (0 when it is allowed now).
    std::chrono::milliseconds remaining() const;

private:
    std::chrono::milliseconds _base;
    std::chrono::milliseconds _max_wait;
    int _failures = 0;
    QDeadlineTimer _until;
};

class UnlockDialog : public QDialog {
    Q_OBJECT

public:
    // Deletes the user data of `data_dir` once both confirmations are given.
    using ResetAction = std::function<void(const std::filesystem::path& data_dir)>;
    // Ends the program after the reset, once the user has read the done message.
    using QuitAction = std::function<void()>;
    // The password check of an attempt, run on the dialog's worker.
    using Check = std::function<AdminLock::UnlockCheck(const std::string& pw)>;

    UnlockDialog(AdminLock& admin_lock, std::filesystem::path data_dir = {}, QWidget* parent = nullptr,
                 UnlockBackoff* backoff = nullptr);

    bool was_unlocked() const { return _accepted; }
    // Replaces the default reset (the admin lock's reset of the data folder) and the default
    // quit (the application's quit request).
    // `running_uploads` (optional) counts the uploads the reset would cut: the first
    // confirmation names them.
    void set_reset_actions(ResetAction reset, QuitAction quit, std::function<int()> running_uploads = {});
    // Replaces the check (by default the admin lock's check_unlock); tests hold it there.
    void set_check(Check check) { _check = std::move(check); }
    // True while an attempt's check runs.
    bool checking() const { return _checking; }
    QString _t(const char* key) const;
    // The word the user types to confirm the factory reset.
    QString confirmation_word() const;

    QLineEdit* password_field() const { return _pw_input; }
    QLabel* error_label() const { return _error_label; }
    QPushButton* unlock_button() const { return _ok_btn; }
    QPushButton* cancel_button() const { return _cancel_btn; }
    QPushButton* forgot_button() const { return _forgot_btn; }
    // The box of the reset flow that is open now, if any.
    QWidget* reset_step() const;
    // Re-enables Unlock when the backoff's wait is over.
    QTimer& release_timer() { return _release_timer; }

    void _on_ok();
    void _on_forgot();
    // Refused while an attempt's check runs: its verdict is still to come.
    void reject() override;

signals:
    // The reset ran (the program is ending).
    void factory_reset_done();
    // An attempt's verdict was taken (the dialog is accepted just after a right one).
    void attempt_finished(bool unlocked);

private:
    void _on_checked(const AdminLock::UnlockCheck& check);
    // The field and the buttons while an attempt is checked (off) and after it (on).
    void _set_inputs_enabled(bool on);
    void _setup_ui();
    void _show_error(const QString& text);
    // Disables Unlock while the backoff holds the next attempt back; `lead` precedes the note.
    void _hold_back(const QString& lead = {});
    void _ask_word();
    void _run_reset();
    // Opens one step of the reset (a message with OK) as the dialog's current step; `after`
    // runs once it is closed.
    void _show_step(QMessageBox* box, std::function<void()> after = {});

    AdminLock& _admin_lock;
    std::filesystem::path _data_dir;
    bool _accepted = false;
    Translator* _tr = nullptr;
    std::unique_ptr<UnlockBackoff> _own_backoff;
    UnlockBackoff* _backoff;
    ResetAction _reset_action;
    QuitAction _quit_action;
    std::function<int()> _running_uploads;
    QLineEdit* _pw_input = nullptr;
    QLabel* _error_label = nullptr;
    QPushButton* _forgot_btn = nullptr;
    QPushButton* _cancel_btn = nullptr;
    QPushButton* _ok_btn = nullptr;
    QTimer _release_timer;
    QPointer<QWidget> _reset_box;
    Check _check;
    bool _checking = false;
    // Last, so it is joined before anything it may use goes.
    OwnedThread _attempt;
};

}  // namespace corvan
