#include "gui/tabs/remote/ftp_remote_browser.h"

#include <QCheckBox>
#include <QDateTime>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QSpinBox>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <mutex>

#include "app/settings_keys_app.h"
#include "core/settings/config_manager.h"
#include "core/settings/settings_keys.h"
#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "core/system/secret_mask.h"
#include "core/system/text.h"
#include "gui/gui_text.h"
#include "gui/tabs/remote/ftp_listing_model.h"
#include "gui/widgets/info_tooltip.h"
#include "gui/widgets/styled_button.h"

CORVAN_MODULE_LOGGER(corvan::FtpRemoteBrowser::LOGGER_NAME)

namespace corvan {

namespace {

using namespace remote;

const QString NEUTRAL_STYLE = QStringLiteral(
    "QPushButton { font-size: 12px; font-weight: bold; background: #1a1a2e; color: #aaaacc; "
    "border: 1px solid #2a2a44; border-radius: 6px; padding: 6px 16px; }"
    "QPushButton:hover { background: #2a2a44; color: #00d4ff; border-color: #00d4ff; }");
const QString CONNECT_STYLE = QStringLiteral(
    "QPushButton { font-size: 12px; font-weight: bold; background: #1a1a2e; color: #aaaacc; "
    "border: 1px solid #2a2a44; border-radius: 6px; padding: 6px 16px; }"
    "QPushButton:hover { background: #0a2a1a; color: #00e676; border-color: #00e676; }");
const QString DISCONNECT_STYLE = QStringLiteral(
    "QPushButton { font-size: 12px; font-weight: bold; background: #1a1a2e; color: #aaaacc; "
    "border: 1px solid #2a2a44; border-radius: 6px; padding: 6px 16px; }"
    "QPushButton:hover { background: #2a1a1a; color: #ff5252; border-color: #ff5252; }");
const QString DOWNLOAD_STYLE = QStringLiteral(
    "QPushButton { font-size: 12px; font-weight: bold; background: #0a2a1a; color: #00e676; "
    "border: 1px solid #00e676; border-radius: 6px; padding: 6px 16px; }"
    "QPushButton:hover { background: #00e676; color: #0d0d1a; border-color: #00e676; }");
const QString LOG_STYLE_TAIL =
    QStringLiteral("; font-size: 11px; padding: 10px; background: #0d0d1a; border: 1px solid #1e2a44; "
                   "border-radius: 6px;");

QString q(const std::string& s) { return QString::fromStdString(s); }

std::string trimmed(const QLineEdit* e) { return e->text().trimmed().toStdString(); }

// The listing table wishes for no more than its minimum height: the page's layout gives it
// the height left over (stretch), and the default wish of 192 pixels would make the page
// scroll in a window of 1366 x 768 (the word-wrapped status line makes the scroll area sum
// up the wishes, not the minimums).
class ListingTable final : public QTableView {
public:
    using QTableView::QTableView;
    QSize sizeHint() const override { return {QTableView::sizeHint().width(), minimumHeight()}; }
};

// A connect or connection test that failed stays in the log with its reason (the status
// line is overwritten by the next message). Server texts are escaped: a reply may carry
// control characters.
// The host field as a log line shows it: a host typed as an address ("ftp://bob:pw@host")
// is taken over as the user's (its credentials registered by value for the run) and masked
// by shape, and user info typed before a bare host ("bob:pw@host") is masked too.
std::string shown_host(const std::string& host) {
    if (host.find("://") != std::string::npos) return secret_mask::take_addresses(host);
    const std::size_t at = host.rfind('@');
    return at == std::string::npos ? secret_mask::mask(host) : "***" + secret_mask::mask(host.substr(at));
}

void log_connect_failure(const char* what, const RemoteLogin& login, const RemoteResult& r) {
    if (r.ok() || r.error == RemoteError::Cancelled) return;
    const char* protocol = login.sftp ? "SFTP" : "FTP";
    const std::string where = escape_controls(shown_host(login.host)) + ":" + std::to_string(login.port);
    if (r.error == RemoteError::UnknownHostKey || r.error == RemoteError::UnknownCertificate) {
        log()->info("{} {} to {}: unknown {} {}, the user is asked", protocol, what, where,
                    r.error == RemoteError::UnknownHostKey ? "host key" : "certificate", r.fingerprint);
        return;
    }
    log()->warn("{} {} to {} failed: {}", protocol, what, where, escape_controls(r.message));
}

}  // namespace

FtpRemoteBrowser::FtpRemoteBrowser(const TabContext& ctx, QWidget* parent) : QWidget(parent), _ctx(ctx), _tr(ctx.tr) {
    setObjectName(QStringLiteral("remote_ftp_browser"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->addWidget(_build_ftp_tab());
    _load_values();
    _connect_auto_save();
}

FtpRemoteBrowser::~FtpRemoteBrowser() { shutdown(); }

void FtpRemoteBrowser::shutdown() {
    for (auto& [kind, t] : _workers) t.request_stop();
    for (auto& [kind, t] : _workers) t.join();
    _workers.clear();
}

QString FtpRemoteBrowser::_t(std::string_view key, const TrArgs& values) const { return translate(_tr, key, values); }

// ---------------------------------------------------------------------------- layout

QWidget* FtpRemoteBrowser::_build_ftp_tab() {
    _ftp_conn.reset();
    _ftp_current_dir = "/";

    auto* page = new QWidget;
    auto* page_layout = new QVBoxLayout(page);
    page_layout->setContentsMargins(0, 0, 0, 0);
    page_layout->setSpacing(0);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    auto* content = new QWidget;
    content->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* layout = new QVBoxLayout(content);
    // Compact enough that the whole page, local folder row and download button included,
    // is in view in a window of 1366 x 768; the listing table takes the height left over.
    layout->setSpacing(10);
    layout->setContentsMargins(20, 12, 20, 12);

    // Connection form: two fields side by side in each row, the session buttons beside the
    // remote folder.
    auto* conn_group = new QGroupBox(_t("remote.ftp_connection"));
    auto* form = new QGridLayout(conn_group);
    form->setHorizontalSpacing(10);
    form->setVerticalSpacing(8);
    form->setColumnStretch(1, 3);
    form->setColumnStretch(3, 2);
    auto with_tip = [](QWidget* field, const QString& tip) {
        auto* row = new QHBoxLayout;
        row->addWidget(field);
        row->addWidget(new InfoTooltip(tip));
        return row;
    };
    auto label = [](const QString& text) {
        auto* l = new QLabel(text);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        return l;
    };
    _ftp_host = new QLineEdit;
    _ftp_host->setObjectName(QStringLiteral("ftp_host"));
    _ftp_host->setPlaceholderText(QStringLiteral("ftp.example.com"));
    form->addWidget(label(_t("remote.host")), 0, 0);
    form->addLayout(with_tip(_ftp_host, _t("remote.tip_ftp_host")), 0, 1);
    _ftp_port = new QSpinBox;
    _ftp_port->setObjectName(QStringLiteral("ftp_port"));
    _ftp_port->setRange(1, 65535);
    _ftp_port->setValue(22);
    _ftp_sftp = new QCheckBox(_t("remote.use_sftp"));
    _ftp_sftp->setObjectName(QStringLiteral("ftp_sftp"));
    _ftp_sftp->setChecked(true);
    auto* port_row = with_tip(_ftp_port, _t("remote.tip_ftp_port"));
    port_row->addSpacing(12);
    port_row->addWidget(_ftp_sftp);
    form->addWidget(label(_t("remote.port")), 0, 2);
    form->addLayout(port_row, 0, 3);
    _ftp_user = new QLineEdit;
    _ftp_user->setObjectName(QStringLiteral("ftp_user"));
    _ftp_user->setPlaceholderText(_t("remote.ph_username"));
    form->addWidget(label(_t("remote.username")), 1, 0);
    form->addWidget(_ftp_user, 1, 1);
    _ftp_pass = new QLineEdit;
    _ftp_pass->setObjectName(QStringLiteral("ftp_pass"));
    _ftp_pass->setEchoMode(QLineEdit::Password);
    form->addWidget(label(_t("remote.password")), 1, 2);
    form->addWidget(_ftp_pass, 1, 3);
    _ftp_path = new QLineEdit;
    _ftp_path->setObjectName(QStringLiteral("ftp_path"));
    _ftp_path->setPlaceholderText(QStringLiteral("/home/user/uploads/"));
    form->addWidget(label(_t("remote.remote_path")), 2, 0);
    form->addLayout(with_tip(_ftp_path, _t("remote.tip_ftp_path")), 2, 1);
    auto* buttons = new QHBoxLayout;
    // A gap of its own: inside the grid, whose two spacings differ, the row would get none.
    buttons->setSpacing(8);
    _ftp_connect_btn = styled_button(_t("remote.connect"), "ftp_connect_btn", CONNECT_STYLE, 36);
    _ftp_disconnect_btn = styled_button(_t("remote.disconnect"), "ftp_disconnect_btn", DISCONNECT_STYLE, 36);
    _ftp_disconnect_btn->setEnabled(false);
    _ftp_test_btn = styled_button(_t("remote.ftp_test"), "ftp_test_btn", NEUTRAL_STYLE, 36);
    buttons->addWidget(_ftp_connect_btn);
    buttons->addWidget(_ftp_disconnect_btn);
    buttons->addWidget(_ftp_test_btn);
    buttons->addStretch();
    form->addLayout(buttons, 2, 2, 1, 2);
    layout->addWidget(conn_group);

    // Remote files.
    auto* files_group = new QGroupBox(_t("remote.remote_files"));
    auto* files = new QVBoxLayout(files_group);
    files->setSpacing(8);
    auto* nav = new QHBoxLayout;
    _ftp_up_btn = styled_button(_t("remote.go_up"), "ftp_up_btn", NEUTRAL_STYLE, 30);
    _ftp_refresh_btn = styled_button(_t("remote.refresh"), "ftp_refresh_btn", NEUTRAL_STYLE, 30);
    _ftp_up_btn->setEnabled(false);
    _ftp_refresh_btn->setEnabled(false);
    _ftp_cwd_label = new QLabel(QStringLiteral("/"));
    _ftp_cwd_label->setObjectName(QStringLiteral("ftp_cwd_label"));
    _ftp_cwd_label->setTextFormat(Qt::PlainText);  // folder names come from the server
    _ftp_cwd_label->setStyleSheet(QStringLiteral(
        "color: #00d4ff; font-size: 12px; font-family: monospace; padding: 4px 8px; background: #0d0d1a; "
        "border: 1px solid #1e2a44; border-radius: 4px;"));
    nav->addWidget(_ftp_up_btn);
    nav->addWidget(_ftp_refresh_btn);
    nav->addWidget(_ftp_cwd_label, 1);
    files->addLayout(nav);

    _ftp_listing = new FtpListingModel({QString(), _t("remote.table_name"), _t("remote.table_size"), _t("remote.table_date")},
                                       this);
    _ftp_file_table = new ListingTable;
    _ftp_file_table->setObjectName(QStringLiteral("ftp_file_table"));
    _ftp_file_table->setModel(_ftp_listing);
    _ftp_file_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Every row has the same height: the view need not measure 100,000 of them.
    _ftp_file_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    _ftp_file_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _ftp_file_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    _ftp_file_table->setMinimumHeight(120);
    auto* header = _ftp_file_table->horizontalHeader();
    header->setSectionResizeMode(0, QHeaderView::Fixed);
    header->setSectionResizeMode(1, QHeaderView::Stretch);
    header->setSectionResizeMode(2, QHeaderView::Fixed);
    header->setSectionResizeMode(3, QHeaderView::Fixed);
    _ftp_file_table->setColumnWidth(0, 30);
    _ftp_file_table->setColumnWidth(2, 100);
    _ftp_file_table->setColumnWidth(3, 150);
    files->addWidget(_ftp_file_table, 1);

    auto* local_row = new QHBoxLayout;
    local_row->addWidget(new QLabel(_t("remote.local_dir")));
    _ftp_local_dir = new QLineEdit;
    _ftp_local_dir->setObjectName(QStringLiteral("ftp_local_dir"));
    _ftp_local_dir->setPlaceholderText(_t("remote.dl_target_ph"));
    local_row->addWidget(_ftp_local_dir, 1);
    // The neutral padding would leave no room for the symbol in a 36-pixel button.
    _ftp_browse_local_btn = styled_button(QStringLiteral("\U0001F4C1"), "ftp_browse_local_btn",
                                          NEUTRAL_STYLE + QStringLiteral("QPushButton { padding: 0px; }"), 36);
    _ftp_browse_local_btn->setFixedSize(36, 36);
    local_row->addWidget(_ftp_browse_local_btn);
    _ftp_dl_btn = styled_button(_t("remote.dl_selected_ftp"), "ftp_dl_btn", DOWNLOAD_STYLE, 36);
    _ftp_dl_btn->setEnabled(false);
    local_row->addWidget(_ftp_dl_btn);
    files->addLayout(local_row);

    _ftp_log = new QLabel(_t("remote.not_connected"));
    _ftp_log->setObjectName(QStringLiteral("ftp_log"));
    _ftp_log->setTextFormat(Qt::PlainText);  // file names, folder names and error texts come from the server
    _ftp_log->setWordWrap(true);
    _ftp_log->setStyleSheet(QStringLiteral("color: ") + IDLE_COLOR + LOG_STYLE_TAIL);
    files->addWidget(_ftp_log);
    layout->addWidget(files_group, 1);

    scroll->setWidget(content);
    page_layout->addWidget(scroll);

    connect(_ftp_connect_btn, &QPushButton::clicked, this, [this] { _ftp_do_connect(); });
    connect(_ftp_disconnect_btn, &QPushButton::clicked, this, [this] { _ftp_do_disconnect(); });
    connect(_ftp_test_btn, &QPushButton::clicked, this, [this] { _test_connection(QStringLiteral("ftp")); });
    connect(_ftp_up_btn, &QPushButton::clicked, this, [this] { _ftp_go_up(); });
    connect(_ftp_refresh_btn, &QPushButton::clicked, this, [this] { _ftp_refresh_listing(); });
    connect(_ftp_file_table, &QTableView::doubleClicked, this,
            [this](const QModelIndex& index) { _ftp_on_double_click(index); });
    connect(_ftp_browse_local_btn, &QPushButton::clicked, this, [this] { _ftp_pick_local_dir(); });
    connect(_ftp_dl_btn, &QPushButton::clicked, this, [this] { _ftp_download_selected(); });
    connect(this, &FtpRemoteBrowser::_ftp_dl_progress_signal, this, &FtpRemoteBrowser::_ftp_on_dl_progress);
    return page;
}

void FtpRemoteBrowser::_ftp_set_log(const QString& text, const QString& color) {
    _ftp_log->setText(text);
    _ftp_log->setStyleSheet(QStringLiteral("color: ") + color + LOG_STYLE_TAIL);
}

void FtpRemoteBrowser::_ftp_set_connected_ui(bool connected) {
    _ftp_connect_btn->setEnabled(!connected);
    _ftp_disconnect_btn->setEnabled(connected);
    _ftp_up_btn->setEnabled(connected);
    _ftp_refresh_btn->setEnabled(connected);
    // A running download keeps its button off until its closing message.
    _ftp_dl_btn->setEnabled(connected && !_download_running);
}

void FtpRemoteBrowser::_ftp_pick_local_dir() {
    auto* dialog = new QFileDialog(this, _t("remote.choose_dl_dir"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<FtpRemoteBrowser> self(this);
    connect(dialog, &QFileDialog::fileSelected, this, [self](const QString& path) {
        if (self && !path.isEmpty()) self->_ftp_local_dir->setText(path);
    });
    dialog->open();
}

// ---------------------------------------------------------------------------- settings

void FtpRemoteBrowser::_load_values() {
    if (!_ctx.config) return;
    _loading = true;
    const ConfigManager& c = *_ctx.config;
    _ftp_host->setText(q(settings::get(c, settings::REMOTE_FTP_HOST)));
    _ftp_port->setValue(settings::get(c, settings::REMOTE_FTP_PORT));
    _ftp_user->setText(q(settings::get(c, settings::REMOTE_FTP_USER)));
    _ftp_pass->setText(q(settings::get(c, settings::REMOTE_FTP_PASS)));
    _ftp_sftp->setChecked(settings::get(c, settings::REMOTE_FTP_SFTP));
    _ftp_path->setText(q(settings::get(c, settings::REMOTE_FTP_PATH)));
    _ftp_local_dir->setText(q(settings::get(c, settings::REMOTE_FTP_LOCAL_DIR)));
    _loading = false;
}

void FtpRemoteBrowser::_save_all() {
    if (!_ctx.config || _loading) return;
    ConfigManager& c = *_ctx.config;
    c.update(Json{{settings::REMOTE_FTP_HOST.name, trimmed(_ftp_host)},
                  {settings::REMOTE_FTP_PORT.name, _ftp_port->value()},
                  {settings::REMOTE_FTP_USER.name, trimmed(_ftp_user)},
                  {settings::REMOTE_FTP_PASS.name, _ftp_pass->text().toStdString()},
                  {settings::REMOTE_FTP_SFTP.name, _ftp_sftp->isChecked()},
                  {settings::REMOTE_FTP_PATH.name, trimmed(_ftp_path)},
                  {settings::REMOTE_FTP_LOCAL_DIR.name, trimmed(_ftp_local_dir)}});
}

void FtpRemoteBrowser::_connect_auto_save() {
    connect(_ftp_sftp, &QCheckBox::stateChanged, this, [this] { _save_all(); });
    connect(_ftp_port, &QSpinBox::valueChanged, this, [this] { _save_all(); });
    for (QLineEdit* e : {_ftp_host, _ftp_user, _ftp_pass, _ftp_path, _ftp_local_dir})
        connect(e, &QLineEdit::editingFinished, this, [this] { _save_all(); });
}

// ---------------------------------------------------------------------------- workers

void FtpRemoteBrowser::_post(std::function<void()> fn) {
    handover::post_to(this, std::move(fn));
}

void FtpRemoteBrowser::_reap_workers() {
    for (auto it = _workers.begin(); it != _workers.end();) {
        if (!it->second.running()) {
            it->second.join();
            it = _workers.erase(it);
        } else {
            ++it;
        }
    }
}

void FtpRemoteBrowser::_start_worker(WorkerKind kind, std::string name, OwnedThread::Body body) {
    _reap_workers();
    _workers.emplace_back(kind, OwnedThread(std::move(name), std::move(body)));
}

std::vector<std::stop_token> FtpRemoteBrowser::worker_stops(const std::string& name) const {
    std::vector<std::stop_token> stops;
    for (const auto& [kind, thread] : _workers) {
        if (thread.name() == name && thread.running()) stops.push_back(thread.stop_token());
    }
    return stops;
}

void FtpRemoteBrowser::_stop_workers(WorkerKind kind) {
    for (auto& [k, t] : _workers)
        if (k == kind) t.request_stop();
    for (auto it = _workers.begin(); it != _workers.end();) {
        if (it->first == kind) {
            it->second.join();
            it = _workers.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------------------- session

RemoteLogin FtpRemoteBrowser::_form_login(bool sftp) const {
    RemoteLogin login;
    login.host = trimmed(_ftp_host);
    login.port = _ftp_port->value();
    login.user = trimmed(_ftp_user);
    login.password = _ftp_pass->text().toStdString();
    login.sftp = sftp;
    std::filesystem::path dir = !_ctx.data_dir.empty()
                                    ? _ctx.data_dir
                                    : (_ctx.config ? _ctx.config->config_dir() : std::filesystem::path());
    if (!_ftps_ca_file.empty()) login.ca_file = _ftps_ca_file;
    login.known_hosts = dir.empty() ? std::filesystem::path("known_hosts") : dir / "known_hosts";
    login.ftps_hosts = dir.empty() ? std::filesystem::path("ftps_hosts") : dir / "ftps_hosts";
    return login;
}

void FtpRemoteBrowser::_ftp_do_connect() {
    if (trimmed(_ftp_host).empty()) {
        _ftp_set_log(_t("remote.ftp_host_required"), RED);
        return;
    }
    std::string start = trimmed(_ftp_path);
    if (start.empty()) start = "/";
    _start_connect(_form_login(_ftp_sftp->isChecked()), start);
}

void FtpRemoteBrowser::_start_connect(RemoteLogin login, std::string start_path) {
    _ftp_set_log(_t("remote.ftp_connecting"), AMBER);
    _ftp_connect_btn->setEnabled(false);
    const quint64 epoch = ++_session_epoch;
    _listing_shown = false;
    _shown_generation = _listing_generation;
    _start_worker(WorkerKind::Session, "ftp-connect", [this, login, start_path, epoch](std::stop_token stop) {
        auto session = std::make_shared<RemoteSession>(login);
        RemoteResult r;
        try {
            r = session->open(stop);
        } catch (const std::exception& e) {
            r = {RemoteError::Transport, e.what()};
        } catch (...) {
            r = {RemoteError::Transport, "unknown error"};
        }
        log_connect_failure("connect", login, r);
        _post([this, session, r, login, start_path, epoch] {
            if (epoch != _session_epoch) return;  // disconnected meanwhile
            if (!r.ok()) {
                _ftp_connect_btn->setEnabled(true);
                if (!_show_trust_failure(r, login, false, start_path) && r.error != RemoteError::Cancelled)
                    _ftp_set_log(_t("remote.ftp_failed", {{"err", r.message}}), RED);
                return;
            }
            _ftp_conn = session;
            _ftp_current_dir = start_path;
            const TrArgs args{{"host", login.host}, {"port", static_cast<long long>(login.port)}};
            if (session->encrypted()) _ftp_set_log(_t("remote.ftp_connected", args), GREEN);
            else _ftp_set_log(_t("remote.ftp_connected_plain", args), AMBER);
            _ftp_navigate(start_path);
        });
    });
}

bool FtpRemoteBrowser::_show_trust_failure(const RemoteResult& r, const RemoteLogin& login, bool for_test,
                                           const std::string& start_path) {
    const TrArgs where{{"host", login.host}, {"port", static_cast<long long>(login.port)}, {"fp", r.fingerprint}};
    switch (r.error) {
        case RemoteError::UnknownHostKey:
        case RemoteError::UnknownCertificate:
            _ask_host_key(r, login, for_test, start_path);
            return true;
        case RemoteError::HostKeyChanged:
            _ftp_set_log(_t("remote.ftp_hostkey_changed", where), RED);
            return true;
        case RemoteError::CertificateChanged:
            _ftp_set_log(_t("remote.ftp_cert_changed", where), RED);
            return true;
        case RemoteError::TlsRefused:
            _ftp_set_log(_t("remote.ftp_tls_refused", where), RED);
            return true;
        default:
            return false;
    }
}

void FtpRemoteBrowser::_ask_host_key(const RemoteResult& result, const RemoteLogin& login, bool for_test,
                                     const std::string& start_path) {
    if (_host_key_box) _host_key_box->close();
    // An SSH host key and an FTPS certificate are asked about alike: the fingerprint, and
    // the answer kept for the server's host and port.
    const bool cert = result.error == RemoteError::UnknownCertificate;
    auto* box = new QMessageBox(QMessageBox::Question, _t(cert ? "remote.ftp_cert_title" : "remote.ftp_hostkey_title"),
                                _t(cert ? "remote.ftp_cert_unknown" : "remote.ftp_hostkey_unknown",
                                   {{"host", login.host},
                                    {"port", static_cast<long long>(login.port)},
                                    {"fp", result.fingerprint}}),
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("ftp_hostkey_box"));
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    _host_key_box = box;
    _ftp_set_log(_t(cert ? "remote.ftp_cert_unknown_log" : "remote.ftp_hostkey_unknown_log", {{"fp", result.fingerprint}}),
                 AMBER);
    RemoteLogin trusted = login;
    trusted.trusted_fingerprint = result.fingerprint;
    QPointer<QMessageBox> guard(box);
    connect(box, &QMessageBox::finished, this, [this, guard, trusted, for_test, start_path, cert](int answer) {
        if (_host_key_box == guard) _host_key_box = nullptr;
        if (answer != QMessageBox::Yes) {
            log()->info("{} of {}:{} not trusted by the user: {}", cert ? "Certificate" : "Host key",
                        escape_controls(trusted.host), trusted.port, trusted.trusted_fingerprint);
            _ftp_set_log(_t(cert ? "remote.ftp_cert_rejected" : "remote.ftp_hostkey_rejected"), RED);
            return;
        }
        log()->info("{} of {}:{} trusted by the user: {}", cert ? "Certificate" : "Host key",
                    escape_controls(trusted.host), trusted.port, trusted.trusted_fingerprint);
        if (for_test) {
            _start_test(trusted);
        } else if (_ftp_connect_btn->isEnabled()) {
            _start_connect(trusted, start_path);
        }
    });
    box->open();
}

QMessageBox* FtpRemoteBrowser::host_key_question() const { return _host_key_box; }

void FtpRemoteBrowser::_ftp_do_disconnect() {
    ++_session_epoch;
    // The workers that use the session end first; then the session closes with its last owner.
    _stop_workers(WorkerKind::Session);
    _ftp_conn.reset();
    _shown_generation = _listing_generation;  // listings still on their way are dropped
    _ftp_listing->set_listing(nullptr);
    _ftp_cwd_label->setText(QStringLiteral("/"));
    _ftp_set_connected_ui(false);
    _ftp_set_log(_t("remote.ftp_disconnected"), AMBER);
}

void FtpRemoteBrowser::_test_connection(const QString&) {
    if (trimmed(_ftp_host).empty()) {
        _ftp_set_log(_t("remote.ftp_host_required"), RED);
        return;
    }
    _start_test(_form_login(_ftp_sftp->isChecked()));
}

void FtpRemoteBrowser::_start_test(RemoteLogin login) {
    _ftp_set_log(_t("remote.ftp_testing"), AMBER);
    if (!login.sftp) login.connect_timeout_s = 10;
    _start_worker(WorkerKind::Independent, "ftp-test", [this, login](std::stop_token stop) {
        RemoteResult r;
        try {
            RemoteSession session(login);
            r = session.open(stop);
            // SFTP lists "/", FTP the folder the login lands in.
            if (r.ok()) r = session.list_names(login.sftp ? "/" : "", stop);
        } catch (const std::exception& e) {
            r = {RemoteError::Transport, e.what()};
        } catch (...) {
            r = {RemoteError::Transport, "unknown error"};
        }
        log_connect_failure("connection test", login, r);
        _post([this, r, login] {
            if (r.ok()) {
                _ftp_set_log(_t("remote.ftp_test_ok", {{"host", login.host}, {"port", static_cast<long long>(login.port)}}),
                             GREEN);
            } else if (_show_trust_failure(r, login, true, {})) {
            } else if (r.error != RemoteError::Cancelled) {
                _ftp_set_log(_t("remote.ftp_test_fail", {{"err", r.message}}), RED);
            }
        });
    });
}

// ---------------------------------------------------------------------------- listing

void FtpRemoteBrowser::_ftp_navigate(const std::string& path) {
    auto session = _ftp_conn;
    const quint64 epoch = _session_epoch;
    if (!session) {
        _ftp_set_log(_t("remote.ftp_lost_ftp"), RED);
        return;
    }
    const quint64 generation = ++_listing_generation;
    _start_worker(WorkerKind::Session, "ftp-list", [this, session, path, epoch, generation](std::stop_token stop) {
        auto entries = std::make_shared<std::vector<FtpListingEntry>>();
        RemoteResult r;
        try {
            r = session->list(path, *entries, stop);
            if (r.ok()) sort_listing(*entries);
        } catch (const std::exception& e) {
            r = {RemoteError::Remote, e.what()};
        } catch (...) {
            r = {RemoteError::Remote, "unknown error"};
        }
        if (r.ok()) {
            _post([this, generation, path, listing = FtpListingPtr(std::move(entries))] {
                _ftp_populate_table(generation, q(path), listing);
            });
            return;
        }
        const bool sftp = session->is_sftp();
        _post([this, epoch, r, sftp] { _on_listing_failed(epoch, r, sftp); });
    });
}

void FtpRemoteBrowser::_on_listing_failed(quint64 epoch, const RemoteResult& r, bool sftp) {
    if (epoch != _session_epoch || r.error == RemoteError::Cancelled) return;
    if (r.error == RemoteError::Transport) {
        // The connection is gone and could not be made again: the session is dropped
        // (it closes when its last worker lets go).
        _ftp_conn.reset();
        ++_session_epoch;
        if (r.os_errno != 0)
            _ftp_set_log(_t("remote.ftp_lost_errno", {{"errno", static_cast<long long>(r.os_errno)}}), RED);
        else
            _ftp_set_log(_t(sftp ? "remote.ftp_lost_sftp" : "remote.ftp_lost_ftp"), RED);
    } else {
        _ftp_set_log(_t("remote.ftp_dir_error", {{"err", r.message}}), RED);
    }
    if (!_listing_shown) {
        // No listing reached the table yet: disconnect must stay possible.
        _ftp_disconnect_btn->setEnabled(true);
    }
}

void FtpRemoteBrowser::_ftp_on_double_click(const QModelIndex& index) {
    const FtpListingEntry* entry = _ftp_listing->entry(index.row());
    if (!entry || !entry->is_dir) return;
    _ftp_navigate(join_remote(_ftp_current_dir, entry->name));
}

void FtpRemoteBrowser::_ftp_go_up() { _ftp_navigate(parent_dir(_ftp_current_dir)); }

void FtpRemoteBrowser::_ftp_refresh_listing() {
    if (_ftp_conn) _ftp_navigate(_ftp_current_dir);
}

void FtpRemoteBrowser::_ftp_populate_table(quint64 generation, const QString& dir, const FtpListingPtr& entries) {
    // A listing of an earlier session, or older than the one shown, is dropped.
    if (!_ftp_conn || generation <= _shown_generation || !entries) return;
    _shown_generation = generation;
    _listing_shown = true;
    _ftp_current_dir = dir.toStdString();
    _ftp_cwd_label->setText(dir);
    _ftp_set_connected_ui(true);
    _ftp_listing->set_listing(entries);  // the worker's listing as it is, one reset
    log()->info("FTP listing shown: {} ({} entries)", escape_controls(_ftp_current_dir), entries->size());
    _ftp_set_log(_t("remote.ftp_entries", {{"dir", _ftp_current_dir},
                                           {"count", static_cast<long long>(entries->size())}}),
                 CYAN);
}

// ---------------------------------------------------------------------------- downloads

void FtpRemoteBrowser::_ftp_download_selected() {
    if (!_ftp_conn) {
        _ftp_set_log(_t("remote.ftp_not_connected"), RED);
        return;
    }
    // An empty field means the download folder (the field's placeholder says so).
    std::string local_dir = trimmed(_ftp_local_dir);
    if (local_dir.empty() && _ctx.config) local_dir = settings::get(*_ctx.config, settings::DOWNLOAD_DIR);
    if (local_dir.empty()) local_dir = settings::default_download_dir();
    std::vector<int> rows;
    for (const QModelIndex& i : _ftp_file_table->selectionModel()->selectedRows()) rows.push_back(i.row());
    if (rows.empty()) {
        _ftp_set_log(_t("remote.ftp_no_files"), AMBER);
        return;
    }
    std::sort(rows.begin(), rows.end());
    FtpDownloadJob job;
    for (int r : rows) {
        const FtpListingEntry* e = _ftp_listing->entry(r);
        if (e && !e->is_dir) job.selected.push_back(*e);
    }
    if (job.selected.empty()) {
        _ftp_set_log(_t("remote.ftp_dirs_only"), AMBER);
        return;
    }
    _ftp_set_log(_t("remote.ftp_downloading", {{"count", static_cast<long long>(job.selected.size())}}), AMBER);
    _ftp_dl_btn->setEnabled(false);
    _download_running = true;
    job.remote_dir = _ftp_current_dir;
    job.local_dir = local_dir;
    job.use_sftp = _ftp_conn->is_sftp();
    job.login = _ftp_conn->login();
    job.login.trusted_fingerprint.clear();
    // FTP files travel over the session and end with it; SFTP files have their own connections.
    std::shared_ptr<RemoteSession> session = job.use_sftp ? nullptr : _ftp_conn;
    const WorkerKind kind = job.use_sftp ? WorkerKind::Independent : WorkerKind::Session;
    _start_worker(kind, "ftp-download", [this, job, session](std::stop_token stop) {
        DownloadReporter rep;
        // The names the progress signal carries stay here until the end is posted, so each
        // is freed on the page's thread after the page's slot read it: the signal's copies
        // are counted inside Qt, where ThreadSanitizer does not see the count. Parallel
        // transfers report from several threads.
        struct ShownNames {
            std::mutex mutex;
            std::map<std::string, QString> texts;
        };
        auto names = std::make_shared<ShownNames>();
        rep.progress = [this, names](const std::string& name, std::int64_t done, std::int64_t total) {
            QString text;
            {
                std::lock_guard lock(names->mutex);
                QString& kept = names->texts[name];
                if (kept.isNull()) kept = q(name);
                text = kept;
            }
            handover::emit_marked(this, this, &FtpRemoteBrowser::_ftp_dl_progress_signal, text, done, total);
        };
        rep.file_error = [this](const std::string& name, const std::string& err) {
            // The status line is overwritten by the next file's progress: the log keeps every failure.
            log()->warn("FTP download failed: {}: {}", escape_controls(name), escape_controls(err));
            _post([this, name, err] { _ftp_set_log(_t("remote.ftp_dl_error", {{"name", name}, {"err", err}}), RED); });
        };
        DownloadSummary s;
        try {
            s = run_download(job, session, rep, stop);
        } catch (const std::exception& e) {
            s.folder_error = e.what();
        } catch (...) {
            s.folder_error = "unknown error";
        }
        for (const auto& [remote_name, local_name] : s.renamed)
            log()->info("FTP download: {} saved as {} in {}", escape_controls(remote_name),
                        escape_controls(local_name), escape_controls(job.local_dir));
        rep.progress = nullptr;  // the posted end below holds the last reference to `names`
        _post([this, job, s, names = std::move(names)] {
            log()->info("FTP download finished: {} ok, {} failed, into {}", s.ok, s.fail, escape_controls(job.local_dir));
            if (!s.folder_error.empty()) {
                _ftp_set_log(_t("remote.ftp_dl_folder_error", {{"err", s.folder_error}}), RED);
            } else if (s.fail > 0) {
                _ftp_set_log(_t("remote.ftp_dl_partial", {{"ok", static_cast<long long>(s.ok)},
                                                          {"fail", static_cast<long long>(s.fail)},
                                                          {"dir", job.local_dir}}),
                             AMBER);
            } else if (s.workers > 0) {
                _ftp_set_log(_t("remote.ftp_dl_ok_parallel", {{"ok", static_cast<long long>(s.ok)},
                                                              {"workers", static_cast<long long>(s.workers)},
                                                              {"dir", job.local_dir}}),
                             GREEN);
            } else {
                _ftp_set_log(_t("remote.ftp_dl_ok", {{"ok", static_cast<long long>(s.ok)}, {"dir", job.local_dir}}),
                             GREEN);
            }
            if (!s.failed.empty() && s.folder_error.empty()) {
                // The closing message names the failed files (the first few of a long list).
                constexpr std::size_t SHOWN = 10;
                std::string names;
                for (std::size_t i = 0; i < s.failed.size() && i < SHOWN; ++i) names += (i ? ", " : "") + s.failed[i];
                if (s.failed.size() > SHOWN) names += ", \u2026";
                _ftp_log->setText(_ftp_log->text() + QLatin1Char('\n') + _t("remote.ftp_dl_failed_files", {{"names", names}}));
            }
            // Nothing local was replaced: the files that met a name in use say where they went,
            // and so do the files whose names held control characters.
            std::string taken, controls;
            for (const auto& [remote_name, local_name] : s.renamed) {
                std::string& names = local_file_name(remote_name) != remote_name ? controls : taken;
                names += (names.empty() ? "" : ", ") + escape_controls(remote_name) + " \u2192 " + local_name;
            }
            if (!taken.empty())
                _ftp_log->setText(_ftp_log->text() + QLatin1Char('\n') + _t("remote.ftp_dl_renamed", {{"names", taken}}));
            if (!controls.empty())
                _ftp_log->setText(_ftp_log->text() + QLatin1Char('\n') +
                                  _t("remote.ftp_dl_renamed_controls", {{"names", controls}}));
            _download_running = false;
            _ftp_dl_btn->setEnabled(_ftp_conn != nullptr && _listing_shown);
        });
    });
}

void FtpRemoteBrowser::_ftp_on_dl_progress(const QString& filename, qint64 done, qint64 total) {
    handover::received(this);  // emitted by a download thread (handover::emit_marked)
    if (total <= 0) return;
    _ftp_log->setText(QStringLiteral("\u2B07 ") + filename + QStringLiteral("  ") + q(progress_size_text(done)) +
                      QStringLiteral(" / ") + q(progress_size_text(total)) + QStringLiteral("  (") +
                      q(progress_percent_text(done, total)) + QStringLiteral(")"));
}

}  // namespace corvan
