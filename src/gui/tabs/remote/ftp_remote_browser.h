#pragma once

// FtpRemoteBrowser: the FTP / SFTP sub-page of the remote-input page. The user connects
// to an FTP (FTPS when the server offers AUTH TLS) or SFTP server from the connection
// form, moves through its folders in the listing table and downloads the selected files
// into a local folder; the connection test checks the form without opening a session.
//
// Session: one RemoteSession (app/remote) in `_ftp_conn`, shared with the workers that use
// it; dropping it (disconnect, lost connection) closes the connection when the last of
// them lets go. Only a dead connection drops the session; a missing or forbidden folder is
// a listing error and the session stays. A listing carries its number: a listing older
// than the one shown never replaces it.
//
// Host keys: an SFTP server's key is checked against `<data folder>/known_hosts`; an unknown
// key is shown with its SHA-256 fingerprint and used only when the user accepts it, which
// keeps it in that file; a changed key is refused before the password is sent. FTPS
// certificates the system does not trust are asked about the same way and kept in
// `<data folder>/ftps_hosts`, which also lists every FTP server seen with TLS: such a
// server is never logged in to in clear again.
//
// Settings: the seven `remote_ftp_*` keys (app/settings_keys_app.h) are loaded by the
// constructor and saved by the page itself: the SFTP box and the port at each change, the
// text fields when their editing finishes. The password lives only in the encrypted
// settings document and is never logged or shown.
//
// Threads: interface thread. Connect, listing, test and download run on OwnedThreads
// ("ftp-connect", "ftp-list", "ftp-test", "ftp-download") that report back by queued calls;
// the workers that use the session are stopped and joined by a disconnect before the
// session goes, every worker by `shutdown()` (the destructor calls it). Failures: nothing
// escapes a worker or a slot; every failure ends in the status line.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/remote/ftp_download.h"
#include "app/remote/ftp_listing.h"
#include "app/remote/remote_session.h"
#include "core/system/owned_thread.h"
#include "gui/tab_context.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QMessageBox;
class QModelIndex;
class QPushButton;
class QSpinBox;
class QTableView;

namespace corvan {

class FtpListingModel;

using FtpListingPtr = std::shared_ptr<const std::vector<remote::FtpListingEntry>>;

class FtpRemoteBrowser : public QWidget {
    Q_OBJECT

public:
    static constexpr const char* LOGGER_NAME = "src.gui.tabs.remote_input_tab";
    static constexpr const char* IDLE_COLOR = "#6688aa";
    static constexpr const char* RED = "#ff5252";
    static constexpr const char* AMBER = "#ffab00";
    static constexpr const char* GREEN = "#00e676";
    static constexpr const char* CYAN = "#00d4ff";

    explicit FtpRemoteBrowser(const TabContext& ctx, QWidget* parent = nullptr);
    ~FtpRemoteBrowser() override;

    // Stops and joins every worker (the session's and the independent SFTP downloads).
    void shutdown();

    QString _t(std::string_view key, const TrArgs& values = {}) const;

    // ---- layout, status line, button states -----------------------------------------------
    void _ftp_set_log(const QString& text, const QString& color = IDLE_COLOR);
    void _ftp_set_connected_ui(bool connected);
    void _ftp_pick_local_dir();
    void _load_values();
    void _save_all();

    // ---- session ---------------------------------------------------------------------------
    void _ftp_do_connect();
    void _ftp_do_disconnect();
    void _test_connection(const QString& service);

    // ---- listing and navigation ----------------------------------------------------------
    void _ftp_navigate(const std::string& path);
    void _ftp_on_double_click(const QModelIndex& index);
    void _ftp_go_up();
    void _ftp_refresh_listing();
    void _ftp_populate_table(quint64 generation, const QString& dir, const FtpListingPtr& entries);

    // ---- downloads ---------------------------------------------------------------------------
    void _ftp_download_selected();
    void _ftp_on_dl_progress(const QString& filename, qint64 done, qint64 total);

    // An extra trust anchor for FTPS certificates besides the program's store (tests'
    // own CA); empty: the program's store alone.
    void set_ftps_ca_file(std::filesystem::path file) { _ftps_ca_file = std::move(file); }

    // The host-key question on screen, or null (tests answer it).
    QMessageBox* host_key_question() const;

    // Widgets (owned by their parents).
    QLineEdit* _ftp_host = nullptr;
    QSpinBox* _ftp_port = nullptr;
    QLineEdit* _ftp_user = nullptr;
    QLineEdit* _ftp_pass = nullptr;
    QCheckBox* _ftp_sftp = nullptr;
    QLineEdit* _ftp_path = nullptr;
    QPushButton* _ftp_connect_btn = nullptr;
    QPushButton* _ftp_disconnect_btn = nullptr;
    QPushButton* _ftp_test_btn = nullptr;
    QPushButton* _ftp_up_btn = nullptr;
    QPushButton* _ftp_refresh_btn = nullptr;
    QLabel* _ftp_cwd_label = nullptr;
    QTableView* _ftp_file_table = nullptr;
    FtpListingModel* _ftp_listing = nullptr;  // the shown listing (one reset per listing)
    QLineEdit* _ftp_local_dir = nullptr;
    QPushButton* _ftp_browse_local_btn = nullptr;
    QPushButton* _ftp_dl_btn = nullptr;
    QLabel* _ftp_log = nullptr;

    // Session state (interface thread only).
    std::shared_ptr<remote::RemoteSession> _ftp_conn;
    std::string _ftp_current_dir = "/";
    bool _download_running = false;

    // Test seam: the stop tokens of the running workers called `name` (interface thread).
    std::vector<std::stop_token> worker_stops(const std::string& name) const;

signals:
    void _ftp_dl_progress_signal(const QString& filename, qint64 done, qint64 total);

private:
    enum class WorkerKind { Session, Independent };

    QWidget* _build_ftp_tab();
    void _connect_auto_save();
    remote::RemoteLogin _form_login(bool sftp) const;
    void _start_connect(remote::RemoteLogin login, std::string start_path);
    void _start_test(remote::RemoteLogin login);
    void _ask_host_key(const remote::RemoteResult& result, const remote::RemoteLogin& login, bool for_test,
                       const std::string& start_path);
    // Shows a host-key or certificate failure (asking about an unknown one); false for others.
    bool _show_trust_failure(const remote::RemoteResult& result, const remote::RemoteLogin& login, bool for_test,
                             const std::string& start_path);
    void _on_listing_failed(quint64 epoch, const remote::RemoteResult& result, bool sftp);
    void _start_worker(WorkerKind kind, std::string name, OwnedThread::Body body);
    void _stop_workers(WorkerKind kind);
    void _reap_workers();
    // Runs `fn` on the interface thread later (dropped when the page is gone).
    void _post(std::function<void()> fn);

    TabContext _ctx;
    std::filesystem::path _ftps_ca_file;
    const Translator* _tr = nullptr;
    bool _loading = false;
    quint64 _session_epoch = 0;        // changes at every connect and disconnect
    quint64 _listing_generation = 0;   // number of the newest listing started
    quint64 _shown_generation = 0;     // number of the listing in the table
    bool _listing_shown = false;       // a listing arrived since the session opened
    QMessageBox* _host_key_box = nullptr;
    std::list<std::pair<WorkerKind, OwnedThread>> _workers;
};

}  // namespace corvan
