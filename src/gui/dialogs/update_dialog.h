#pragma once

// The update dialog: shows one available release (version, date, size, release notes)
// and, when the user asks for it, downloads, verifies and installs it and offers the
// restart.
//
// States: offer -> downloading -> installing -> installed | failed; failed -> downloading
// (retry). Closing the dialog (Skip, the close control, Escape) while downloading
// cancels the download and nothing is installed; while installing the dialog cannot be
// closed. Restart accepts the dialog and calls the restart handler, which quits the
// event loop so the orderly shutdown runs before the program starts anew.
//
// Threads: the widgets on the GUI thread; the download and the installation each on an
// owned thread of their own, reporting through queued calls. Failures: shown in the
// status line; nothing escapes a slot.

#include <QDialog>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "app/update_checker.h"
#include "core/system/owned_thread.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;

namespace corvan {

class Translator;

class UpdateDialog : public QDialog {
    Q_OBJECT

public:
    UpdateDialog(UpdateChecker& checker, UpdateInfo info, const Translator* translator = nullptr,
                 QWidget* parent = nullptr);
    ~UpdateDialog() override;

    // What the restart button does after accept(); without one it only closes.
    void set_restart_handler(std::function<void()> handler) { _restart_handler = std::move(handler); }

    std::string _t(const std::string& key, const std::string& name = {}, const std::string& value = {}) const;

    // Widget access for tests.
    QPushButton* update_button() const { return _update_btn; }
    QPushButton* skip_button() const { return _skip_btn; }
    QProgressBar* progress_bar() const { return _progress_bar; }
    QLabel* status_label() const { return _status; }
    QTextEdit* changelog_view() const { return _changelog; }
    bool busy() const { return _busy; }

public slots:
    void reject() override;

signals:
    // After an installation attempt has ended (tests wait on it).
    void install_finished(bool ok);

private:
    void _setup_ui();
    void _start_download();
    void _on_progress(double percent);
    void _on_download_done(const QString& path);
    void _on_download_failed(const QString& error);
    void _on_install_done(bool ok);
    void _restart();
    void _set_update_action(void (UpdateDialog::*slot)());
    void _stop_worker();

    UpdateChecker& _checker;
    const UpdateInfo _info;
    const Translator* _tr;
    std::function<void()> _restart_handler;

    QTextEdit* _changelog = nullptr;
    QProgressBar* _progress_bar = nullptr;
    QLabel* _status = nullptr;
    QPushButton* _skip_btn = nullptr;
    QPushButton* _update_btn = nullptr;

    bool _busy = false;        // installing: the dialog stays open
    bool _installing = false;
    // The worker of the current attempt (download, then installation).
    OwnedThread _worker;
    // Incremented for every attempt; reports of an older attempt are ignored.
    std::shared_ptr<std::atomic<int>> _attempt = std::make_shared<std::atomic<int>>(0);
};

}  // namespace corvan
