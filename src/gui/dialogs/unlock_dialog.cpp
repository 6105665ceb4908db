/*
 * Runs the password prompt of the admin lock, the growing wait after wrong passwords, and the
 * chain of boxes that leads to a factory reset. _on_ok hands the typed password to a worker, which
 * posts its verdict back to _on_checked; there the lock takes the verdict and the backoff records
 * a success or a failure. After a failure, _hold_back blocks the inputs until _release_timer frees
 * them. The reset goes from _on_forgot to _ask_word to _run_reset, each step started by the
 * finished signal of the box before it, with _reset_box pointing at the one that is open.
 */
#include "gui/dialogs/unlock_dialog.h"

#include <algorithm>

#include <QApplication>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/system/queued_handover.h"
#include "gui/dialogs/dialog_style.h"
#include "gui/gui_text.h"

namespace corvan {

using std::chrono::milliseconds;

// ---- UnlockBackoff ----------------------------------------------------------------------

UnlockBackoff::UnlockBackoff(milliseconds base, milliseconds max_wait) : _base(base), _max_wait(max_wait) {}

// With the default base of 1000 ms, failures 1 and 2 cost nothing, the 3rd costs 1 s, the 4th 2 s,
// the 5th 4 s and the 7th 16 s; the 8th would be 32 s and is cut to 30 s. Doublings stop at 16, so
// the shift and the product stay small however high the count goes.
milliseconds UnlockBackoff::wait_after(int failures) const {
    if (failures < FREE_ATTEMPTS) return milliseconds(0);
    const int doublings = std::min(failures - FREE_ATTEMPTS, 16);
    return std::min<milliseconds>(_base * (1LL << doublings), _max_wait);
}

// The count goes up first, so the new deadline already includes this failure. The wait starts now,
// replacing the previous deadline.
void UnlockBackoff::record_failure() {
    ++_failures;
    _until = QDeadlineTimer(wait_after(_failures).count());
}

void UnlockBackoff::record_success() {
    _failures = 0;
    _until = QDeadlineTimer(0);
}

// A deadline that never expires reports -1 as its remaining time; it is read as no wait, and the
// result is never negative.
milliseconds UnlockBackoff::remaining() const {
    return _until.isForever() ? milliseconds(0) : milliseconds(std::max<qint64>(0, _until.remainingTime()));
}

// ---- UnlockDialog -------------------------------------------------------------------------

UnlockDialog::UnlockDialog(AdminLock& admin_lock, std::filesystem::path data_dir, QWidget* parent,
                           UnlockBackoff* backoff)
    : QDialog(parent),
      _admin_lock(admin_lock),
      _data_dir(std::move(data_dir)),
      _tr(translator_of(parent)),
      _own_backoff(backoff ? nullptr : std::make_unique<UnlockBackoff>()),
      _backoff(backoff ? backoff : _own_backoff.get()) {
    setWindowTitle(_t("ulk.title"));
    setStyleSheet(dialog_style::dialog());
    _setup_ui();
    // 400 px wide, or as wide as the buttons' texts need in the chosen language.
    ensurePolished();
    // Needs the layout from _setup_ui and the polished style sheet, since fonts and padding change
    // the minimum width: texts needing 460 px give 460, texts needing 380 give 400.
    setFixedSize(std::max(400, layout()->minimumSize().width()), 220);
    _release_timer.setSingleShot(true);
    // Undoes what _hold_back did: button, field and wait note together.
    connect(&_release_timer, &QTimer::timeout, this, [this] {
        _ok_btn->setEnabled(true);
        _pw_input->setReadOnly(false);
        _pw_input->setFocus();
        _error_label->hide();
    });
    // A backoff passed in may still be counting from an earlier dialog, so the wait has to apply
    // before the first attempt here too.
    _hold_back();
}

QString UnlockDialog::_t(const char* key) const { return translate(_tr, key); }

// A blank translation, or one that merely returns the key, falls back to RESET, so there is always
// a word that can be typed. It is trimmed because _ask_word trims the typed text before comparing.
QString UnlockDialog::confirmation_word() const {
    const QString word = _t("ulk.confirm_word").trimmed();
    return word.isEmpty() || word == "ulk.confirm_word" ? QStringLiteral("RESET") : word;
}

// An empty `reset` or `quit` leaves the default in _run_reset in force; an empty `running_uploads`
// counts as no uploads.
void UnlockDialog::set_reset_actions(ResetAction reset, QuitAction quit, std::function<int()> running_uploads) {
    _reset_action = std::move(reset);
    _quit_action = std::move(quit);
    _running_uploads = std::move(running_uploads);
}

void UnlockDialog::_setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(12);

    auto* header = new QLabel(_t("ulk.header"));
    header->setStyleSheet(dialog_style::heading());
    layout->addWidget(header);
    auto* subtitle = new QLabel(_t("ulk.subtitle"));
    subtitle->setStyleSheet(dialog_style::subtitle());
    subtitle->setWordWrap(true);
    layout->addWidget(subtitle);

    _pw_input = new QLineEdit;
    _pw_input->setEchoMode(QLineEdit::Password);
    _pw_input->setPlaceholderText(_t("ulk.ph_password"));
    _pw_input->setMinimumHeight(36);
    _pw_input->setStyleSheet(dialog_style::input());
    layout->addWidget(_pw_input);

    _error_label = new QLabel;
    _error_label->setStyleSheet(dialog_style::error_label());
    _error_label->setWordWrap(true);
    _error_label->hide();
    layout->addWidget(_error_label);

    auto* btn_row = new QHBoxLayout;
    _forgot_btn = new QPushButton(label_text(_t("ulk.forgot")));
    _forgot_btn->setObjectName("forgotBtn");
    _forgot_btn->setCursor(Qt::PointingHandCursor);
    // Push buttons in a dialog are auto-default unless told otherwise, and one with the focus
    // would take Return from Unlock.
    _forgot_btn->setAutoDefault(false);
    _forgot_btn->setStyleSheet(
        "QPushButton#forgotBtn { background: transparent; color: #ff5252; border: none; font-size: 11px; "
        "text-decoration: underline; padding: 0; }QPushButton#forgotBtn:hover { color: #ff1744; }");
    connect(_forgot_btn, &QPushButton::clicked, this, &UnlockDialog::_on_forgot);
    btn_row->addWidget(_forgot_btn);
    btn_row->addStretch();

    _cancel_btn = new QPushButton(label_text(_t("ulk.cancel")));
    _cancel_btn->setObjectName("unlockCancelBtn");
    _cancel_btn->setMinimumHeight(34);
    _cancel_btn->setCursor(Qt::PointingHandCursor);
    _cancel_btn->setAutoDefault(false);
    _cancel_btn->setStyleSheet(dialog_style::dim_button("unlockCancelBtn"));
    // reject() is virtual, so this reaches the override below and Cancel is refused during a
    // check.
    connect(_cancel_btn, &QPushButton::clicked, this, &QDialog::reject);
    btn_row->addWidget(_cancel_btn);

    _ok_btn = new QPushButton(label_text(_t("ulk.unlock")));
    _ok_btn->setObjectName("unlockOkBtn");
    _ok_btn->setMinimumHeight(34);
    _ok_btn->setCursor(Qt::PointingHandCursor);
    _ok_btn->setStyleSheet(dialog_style::accent_button("unlockOkBtn"));
    // Return in the password field presses Unlock (and only Unlock).
    _ok_btn->setDefault(true);
    connect(_ok_btn, &QPushButton::clicked, this, &UnlockDialog::_on_ok);
    btn_row->addWidget(_ok_btn);
    layout->addLayout(btn_row);
}

void UnlockDialog::_show_error(const QString& text) {
    _error_label->setText(text);
    _error_label->show();
}

// Does nothing when no wait is left, so callers need not ask first.
void UnlockDialog::_hold_back(const QString& lead) {
    const milliseconds wait = _backoff->remaining();
    if (wait.count() <= 0) return;
    _ok_btn->setEnabled(false);
    // What is typed now is no attempt: the field takes nothing until the wait is over.
    _pw_input->clear();
    _pw_input->setReadOnly(true);
    // Rounded up, so the note never promises too little: 1001 ms reads 2 seconds and 1 ms reads 1,
    // not 0. The timer below uses the exact milliseconds.
    const auto seconds = static_cast<long long>((wait.count() + 999) / 1000);
    const QString text = translate(_tr, "ulk.err_wait", {{"seconds", seconds}});
    _show_error(lead.isEmpty() ? text : lead + " " + text);
    _release_timer.start(static_cast<int>(wait.count()));
}

void UnlockDialog::_on_ok() {
    // Checked here as well as through the button's state, since this method is public and can be
    // called without a click.
    if (_checking || !_ok_btn->isEnabled() || _pw_input->isReadOnly()) return;
    const QString pw = _pw_input->text().trimmed();
    // An empty or blank field is not an attempt: no check runs and the backoff is left alone.
    if (pw.isEmpty()) {
        _show_error(_t("ulk.err_empty"));
        return;
    }
    // Set before the worker starts, so reject() already refuses to close the dialog while a
    // verdict is due.
    _checking = true;
    _set_inputs_enabled(false);
    // The default check captures the lock and not the dialog, which keeps the dialog's members off
    // the worker. The password is likewise handed over as the worker's own copy.
    Check check = _check ? _check : [lock = &_admin_lock](const std::string& typed) { return lock->check_unlock(typed); };
    _attempt = OwnedThread("unlock-check", [this, check = std::move(check), typed = pw.toStdString()](std::stop_token) {
        AdminLock::UnlockCheck verdict;
        try {
            verdict = check(typed);
        } catch (...) {
            // An exception must not leave the thread, and a verdict must still be posted: without
            // one _checking would stay true and the dialog could not be closed.
            verdict = {};  // no verdict is a refusal
        }
        handover::post_to(this, [this, verdict] { _on_checked(verdict); });
    });
}

void UnlockDialog::_on_checked(const AdminLock::UnlockCheck& check) {
    _checking = false;
    // Must come before _hold_back, which disables Unlock again; the other way round this would
    // cancel the wait. The field also has to be enabled before it can take the focus.
    _set_inputs_enabled(true);
    if (_admin_lock.finish_unlock(check)) {
        _backoff->record_success();
        // Set before the signal, so was_unlocked() is already true for its listeners.
        _accepted = true;
        emit attempt_finished(true);
        accept();
        return;
    }
    // Recorded before _hold_back reads the remaining time. A first or second wrong password shows
    // just the error; from the third on, _hold_back replaces it with the error followed by the
    // wait.
    _backoff->record_failure();
    _show_error(_t("ulk.err_wrong"));
    _pw_input->clear();
    _pw_input->setFocus();
    _hold_back(_t("ulk.err_wrong"));
    emit attempt_finished(false);
}

void UnlockDialog::_set_inputs_enabled(bool on) {
    for (QWidget* w : std::initializer_list<QWidget*>{_pw_input, _ok_btn, _cancel_btn, _forgot_btn}) w->setEnabled(on);
}

// Escape, Cancel and closing the window all end up here.
void UnlockDialog::reject() {
    if (_checking) return;
    QDialog::reject();
}

QWidget* UnlockDialog::reset_step() const { return _reset_box.data(); }

void UnlockDialog::_on_forgot() {
    // One reset flow at a time: a second click brings the open step to the front.
    if (_reset_box) {
        _reset_box->raise();
        return;
    }
    QString text = _t("ulk.reset_msg");
    // Uploads that run now are stopped half posted by the reset (no NZB is written).
    if (const int cut = _running_uploads ? _running_uploads() : 0; cut > 0) {
        text += QStringLiteral("\n\n") + translate(_tr, "ulk.reset_cuts_uploads", {{"count", cut}});
    }
    auto* box = new QMessageBox(QMessageBox::Warning, _t("ulk.reset_title"), text, QMessageBox::Yes | QMessageBox::No,
                                this);
    // Return on the warning answers No, so deleting takes a deliberate choice.
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this](int result) {
        // Cleared before _ask_word, which stores its own prompt here; clearing afterwards would
        // lose track of that prompt.
        _reset_box = nullptr;
        if (result == QMessageBox::Yes) _ask_word();
    });
    _reset_box = box;
    box->open();
}

void UnlockDialog::_ask_word() {
    auto* prompt = new QInputDialog(this);
    prompt->setWindowTitle(_t("ulk.confirm_title"));
    prompt->setLabelText(translate(_tr, "ulk.confirm_msg", {{"word", confirmation_word().toStdString()}}));
    prompt->setTextEchoMode(QLineEdit::Normal);
    prompt->setTextValue({});
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    // Reading `prompt` here is fine although it deletes itself on close: Qt defers that deletion
    // to the event loop. Cancelling ends the flow with nothing deleted.
    connect(prompt, &QInputDialog::finished, this, [this, prompt](int result) {
        _reset_box = nullptr;
        if (result != QDialog::Accepted) return;
        // Spaces around the word are ignored but case counts: " RESET " matches RESET, "reset"
        // does not.
        if (prompt->textValue().trimmed() != confirmation_word()) {
            // A wrong word (lower case, say) deletes nothing, and says what to type.
            _show_step(new QMessageBox(QMessageBox::Warning, _t("ulk.confirm_title"),
                                       translate(_tr, "ulk.confirm_mismatch", {{"word", confirmation_word().toStdString()}}),
                                       QMessageBox::Ok, this));
            return;
        }
        _run_reset();
    });
    _reset_box = prompt;
    prompt->open();
}

// The box deletes itself once closed. _reset_box is cleared before `after` runs, so `after` may
// open a further step.
void UnlockDialog::_show_step(QMessageBox* box, std::function<void()> after) {
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, after = std::move(after)] {
        _reset_box = nullptr;
        if (after) after();
    });
    _reset_box = box;
    box->open();
}

void UnlockDialog::_run_reset() {
    // With no folder to reset, the flow ends in a message: nothing is deleted, no signal is sent
    // and the program keeps running.
    if (_data_dir.empty()) {
        _show_step(new QMessageBox(QMessageBox::Critical, _t("ulk.err_datadir"), _t("ulk.err_datadir_msg"),
                                   QMessageBox::Ok, this));
        return;
    }
    if (_reset_action) {
        _reset_action(_data_dir);
    } else {
        AdminLock::factory_reset(_data_dir);
    }
    // Sent as soon as the reset has returned, before the user has seen the closing message.
    emit factory_reset_done();
    // What went and what stayed: the reset deletes the settings, the database and the
    // queue and feed state files; NZBs, logs, backup NZBs, snapshots and exports stay.
    _show_step(new QMessageBox(QMessageBox::Information, _t("ulk.reset_done_title"),
                               translate(_tr, "ulk.reset_done_msg", {{"folder", _data_dir.string()}}),
                               QMessageBox::Ok, this),
               [this] {
                   // Runs however the message is closed, as _show_step does not look at the
                   // result, so the program is asked to end in each case.
                   if (_quit_action) {
                       _quit_action();
                   } else {
                       QApplication::quit();
                   }
               });
}

}  // namespace corvan
