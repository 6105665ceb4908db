/*
 * Builds the update dialog's widgets and drives a download followed by an installation, both held
 * in the one _worker slot. A click starts the download thread, its result handler joins that
 * thread and starts the installation thread, and the handler for that result offers a restart or a
 * retry. The threads never touch a widget: they post closures to qApp, which run if the dialog
 * still exists and the shared attempt counter still has the number they were made with. The update
 * button serves all steps, because its click is rebound as the state changes.
 */
#include "gui/dialogs/update_dialog.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "constants/constants.h"
#include "core/system/logging.h"
#include "core/system/queued_handover.h"
#include "i18n/shown_numbers.h"
#include "i18n/translator.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.gui.dialogs.update_dialog")

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

const char* const INFO_STYLE = "color: #8888aa; font-size: 12px; background: transparent; border: none;";
// The three status styles differ only in colour, so switching between them leaves the line's
// height and font as they were.
const char* const STATUS_DIM = "color: #8888aa; font-size: 11px; background: transparent; border: none;";
const char* const STATUS_OK = "color: #00e676; font-size: 11px; background: transparent; border: none;";
const char* const STATUS_ERROR = "color: #ff5252; font-size: 11px; background: transparent; border: none;";

// Runs a step of a slot; an error is logged and goes no further.
template <class Step>
void guarded(Step&& step) noexcept {
    try {
        step();
    } catch (const std::exception& e) {
        try {
            log()->error("Update dialog: {}", e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

}  // namespace

// The checker is held by reference and used from the worker threads, so it must outlive the
// dialog. The translator pointer may be null but must otherwise stay valid as long, since texts
// are looked up again at every state change. _setup_ui comes last because it reads _info and _tr.
UpdateDialog::UpdateDialog(UpdateChecker& checker, UpdateInfo info, const Translator* translator, QWidget* parent)
    : QDialog(parent), _checker(checker), _info(std::move(info)), _tr(translator) {
    setWindowTitle(q(_t("upd.title")));
    setMinimumSize(520, 400);
    setStyleSheet(QStringLiteral("QDialog { background: #0d0d14; color: #e8e8f0; }"));
    _setup_ui();
}

// The threads capture this, so they have to be finished before the members go away. Destroying the
// dialog during an installation therefore waits until the installation has ended.
UpdateDialog::~UpdateDialog() { _stop_worker(); }

// Without a translator the bare key is returned and the placeholder is dropped. An empty name
// means the text has no placeholder, so value is ignored then as well.
std::string UpdateDialog::_t(const std::string& key, const std::string& name, const std::string& value) const {
    if (!_tr) return key;
    if (name.empty()) return _tr->t(key);
    return _tr->t(key, {TrArg(name, value)});
}

void UpdateDialog::_setup_ui() {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(16);
    layout->setContentsMargins(24, 24, 24, 24);

    auto* header = new QLabel(q(_t("upd.header", "version", _info.version)), this);
    header->setStyleSheet(
        QStringLiteral("font-size: 18px; font-weight: bold; color: #00d4ff; background: transparent; border: none;"));
    layout->addWidget(header);

    auto* info_row = new QHBoxLayout();
    auto add_info = [&](const std::string& text) {
        auto* label = new QLabel(q(text), this);
        label->setStyleSheet(QString::fromLatin1(INFO_STYLE));
        info_row->addWidget(label);
    };
    add_info(_t("upd.installed", "version", APP_VERSION));
    // An empty publication date or a size of zero counts as unknown, and its label is left out
    // instead of showing a blank value.
    if (!_info.published.empty()) add_info(_t("upd.published", "date", _info.published));
    if (_info.size_bytes != 0) add_info(_t("upd.size", "size", _info.size_str()));
    info_row->addStretch();
    layout->addLayout(info_row);

    auto* line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet(QStringLiteral("color: #1e2a44; background: #1e2a44; border: none; max-height: 1px;"));
    layout->addWidget(line);

    auto* caption = new QLabel(QStringLiteral("\U0001F4CB  ") + q(_t("upd.changelog")), this);
    caption->setStyleSheet(
        QStringLiteral("color: #6688aa; font-size: 13px; font-weight: bold; background: transparent; border: none;"));
    layout->addWidget(caption);

    _changelog = new QTextEdit(this);
    _changelog->setReadOnly(true);
    _changelog->setMarkdown(q(_info.changelog.empty() ? _t("upd.no_details") : _info.changelog));
    _changelog->setStyleSheet(QStringLiteral(
        "QTextEdit { background: #13132a; color: #ccccdd; font-size: 12px; border: 1px solid #1e2a44; "
        "border-radius: 6px; padding: 8px; }"));
    // The stretch factor of 1 gives the release notes the spare height when the dialog grows; the
    // other rows were added without one.
    layout->addWidget(_changelog, 1);

    _progress_bar = new QProgressBar(this);
    _progress_bar->setRange(0, 100);
    _progress_bar->setFixedHeight(16);
    _progress_bar->setTextVisible(true);
    // "%p" is the bar's own number; around it, the language's percent form.
    _progress_bar->setFormat(QString::fromStdString(shown_numbers().percent_prefix) + QStringLiteral("%p") +
                             QString::fromStdString(shown_numbers().percent_suffix));
    _progress_bar->setStyleSheet(QStringLiteral(
        "QProgressBar { background: #1a1a2e; border: 1px solid #2a2a44; border-radius: 8px; text-align: center; "
        "color: #e8e8f0; font-size: 11px; } QProgressBar::chunk { background: qlineargradient(x1:0, y1:0, x2:1, "
        "y2:0, stop:0 #00b4d8, stop:1 #00d4ff); border-radius: 7px; }"));
    // The bar and the status line stay hidden until _start_download shows them, so the offer
    // appears without an empty progress area.
    _progress_bar->hide();
    layout->addWidget(_progress_bar);

    _status = new QLabel(this);
    _status->setStyleSheet(QString::fromLatin1(STATUS_DIM));
    _status->hide();
    layout->addWidget(_status);

    auto* buttons = new QHBoxLayout();
    _skip_btn = new QPushButton(q(_t("upd.skip")), this);
    _update_btn = new QPushButton(q(_t("upd.update_now")), this);
    for (auto* b : {_skip_btn, _update_btn}) {
        b->setMinimumHeight(40);
        b->setCursor(Qt::PointingHandCursor);
        // Push buttons in a QDialog are auto-default, so Enter could press one of them. Switching
        // this off keeps a stray Enter from starting the download or skipping the release.
        b->setAutoDefault(false);
    }
    _skip_btn->setStyleSheet(QStringLiteral(
        "QPushButton { font-size: 13px; font-weight: bold; padding: 8px 20px; background: #1a1a2e; color: #8888aa; "
        "border: 1px solid #2a2a44; border-radius: 8px; } QPushButton:hover { background: #2a2a44; color: #ccccdd; }"));
    _update_btn->setStyleSheet(QStringLiteral(
        "QPushButton { font-size: 13px; font-weight: bold; padding: 8px 24px; background: "
        "qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 #00b4d8, stop:1 #0077b6); color: white; border: none; "
        "border-radius: 8px; } QPushButton:hover { background: qlineargradient(x1:0,y1:0,x2:1,y2:0, stop:0 "
        "#00d4ff, stop:1 #0099e6); }"));
    buttons->addWidget(_skip_btn);
    buttons->addStretch();
    buttons->addWidget(_update_btn);
    layout->addLayout(buttons);

    connect(_skip_btn, &QPushButton::clicked, this, &UpdateDialog::reject);
    _set_update_action(&UpdateDialog::_start_download);
}

void UpdateDialog::_set_update_action(void (UpdateDialog::*slot)()) {
    // Drops the earlier click handler first. Connections add up, so without this a click after a
    // failed attempt would run _start_download twice, and the restart click would also start a
    // download.
    _update_btn->disconnect(this);
    connect(_update_btn, &QPushButton::clicked, this, [this, slot] { guarded([&] { (this->*slot)(); }); });
}

void UpdateDialog::_stop_worker() {
    // A download is cancelled through its stop token; an installation is never cut short.
    if (!_installing) _worker.request_stop();
    // Blocks the calling thread until the worker has returned. For a download that depends on how
    // soon download_update reacts to the stop request.
    _worker.join();
}

void UpdateDialog::reject() {
    if (_busy) return;  // installing: the files are being replaced
    guarded([this] {
        ++*_attempt;  // reports of the cancelled download are ignored
        _stop_worker();
    });
    // Stands outside guarded, so the dialog closes even if stopping the worker threw.
    QDialog::reject();
}

void UpdateDialog::_start_download() {
    // On a retry this makes sure the previous thread has ended before _worker is assigned a new
    // one.
    _stop_worker();
    // Disabled until a result arrives, so a second click cannot start a parallel download.
    _update_btn->setEnabled(false);
    _update_btn->setText(q(_t("upd.downloading")));
    _skip_btn->setEnabled(true);  // Skip now cancels the download
    _progress_bar->show();
    _progress_bar->setValue(0);
    _status->show();
    _status->setStyleSheet(QString::fromLatin1(STATUS_DIM));
    _status->setText(q(_t("upd.dl_running")));

    // Take the number after incrementing. If the first download runs as attempt 1 and reject()
    // raises the counter to 2, a progress report still queued with 1 no longer matches and is
    // dropped.
    const int attempt = ++*_attempt;
    QPointer<UpdateDialog> self(this);
    // The closures share ownership of the counter, so it can still be read when a queued report
    // runs after the dialog is gone.
    auto current = _attempt;
    auto report = [self, current, attempt](auto&& call) {
        handover::post_to(
            qApp, [self, current, attempt, call] {
                // The check belongs inside the posted closure, because the dialog may be closed or
                // destroyed between posting and running. Testing self first keeps call from
                // receiving a null dialog.
                if (self && current->load() == attempt) call(self.data());
            });
    };
    _worker = OwnedThread("update-download", [this, report](std::stop_token stop) {
        std::optional<std::filesystem::path> path;
        // Starts as Fetch so that an exception, which leaves path empty, ends in the general
        // failure text below.
        UpdateChecker::DownloadFailure failure = UpdateChecker::DownloadFailure::Fetch;
        try {
            // _info is const and is read here without a lock. The progress callback runs within
            // this call, so it may hold report by reference, while the posted closure takes
            // copies.
            path = _checker.download_update(
                _info, [&report](double pct) { report([pct](UpdateDialog* d) { d->_on_progress(pct); }); }, stop,
                &failure);
        } catch (const std::exception& e) {
            log()->error("Update download failed: {}", e.what());
        }
        // After a cancel nothing is reported, whether or not the package had already arrived.
        if (stop.stop_requested()) return;
        if (path) {
            const QString text = QString::fromStdString(path->string());
            report([text](UpdateDialog* d) { d->_on_download_done(text); });
        } else {
            // The dialog's own words for what went wrong: a package that is not the signed
            // one was deleted, and "Retry" fetches it anew.
            const char* key = failure == UpdateChecker::DownloadFailure::NotSigned ? "upd.package_not_signed"
                                                                                  : "upd.download_failed";
            // Only the key's pointer crosses threads; it refers to a string literal and stays
            // valid. The translation happens in the closure, on the dialog's side.
            report([key](UpdateDialog* d) { d->_on_download_failed(q(d->_t(key))); });
        }
    });
}

void UpdateDialog::_on_progress(double percent) {
    // The fraction is cut off, so 99.7 shows as 99. The full 100 is set by _on_download_done.
    _progress_bar->setValue(static_cast<int>(percent));
}

void UpdateDialog::_on_download_done(const QString& path) {
    guarded([&] {
        // The download thread posts its result as its last step, so this join is short. It must
        // come before _worker is reused for the installation.
        _worker.join();
        _progress_bar->setValue(100);
        _status->setStyleSheet(QString::fromLatin1(STATUS_OK));
        _status->setText(q(_t("upd.dl_done")));
        _skip_btn->setEnabled(false);
        // Both flags are set before the thread starts: _busy makes reject() return at once, and
        // _installing keeps _stop_worker from requesting a stop.
        _busy = true;
        _installing = true;
        // The installation keeps the download's attempt number instead of taking a new one. With
        // reject() blocked and the update button disabled, no user action changes the counter
        // meanwhile.
        const int attempt = _attempt->load();
        QPointer<UpdateDialog> self(this);
        auto current = _attempt;
        // path is captured by value, because the reference parameter ends with this handler while
        // the thread runs on.
        _worker = OwnedThread("update-install", [this, self, current, attempt, path](std::stop_token) {
            bool ok = false;
            try {
                ok = _checker.apply_update(std::filesystem::path(path.toStdString()), _info);
            } catch (const std::exception& e) {
                log()->error("Update install failed: {}", e.what());
            }
            handover::post_to(
                qApp, [self, current, attempt, ok] {
                    if (self && current->load() == attempt) self->_on_install_done(ok);
                });
        });
    });
}

void UpdateDialog::_on_install_done(bool ok) {
    guarded([&] {
        _worker.join();
        // The flags are cleared only after the join, when no installation is running, so the
        // dialog can be closed again on either outcome.
        _installing = false;
        _busy = false;
        if (ok) {
            _status->setStyleSheet(QString::fromLatin1(STATUS_OK));
            _status->setText(q(_t("upd.installed_ok")));
            _update_btn->setText(q(_t("upd.restart_now")));
            _update_btn->setEnabled(true);
            _set_update_action(&UpdateDialog::_restart);
            _skip_btn->setText(q(_t("upd.restart_later")));
            _skip_btn->setEnabled(true);
        } else {
            // Shares the failure path of the download, so Retry fetches the package again instead
            // of repeating just the installation.
            _on_download_failed(q(_t("upd.install_failed")));
        }
    });
    // Sent outside guarded and last, so listeners are told the result even if updating the widgets
    // threw, and otherwise find them in their final state.
    emit install_finished(ok);
}

void UpdateDialog::_on_download_failed(const QString& error) {
    guarded([&] {
        // The worker has posted its report and is about to return. When called from
        // _on_install_done, the flag is already cleared and the thread already joined.
        if (!_installing) _worker.join();
        _status->show();
        _status->setStyleSheet(QString::fromLatin1(STATUS_ERROR));
        _status->setText(q(_t("upd.error", "error", error.toStdString())));
        _update_btn->setText(q(_t("upd.retry")));
        _update_btn->setEnabled(true);
        _set_update_action(&UpdateDialog::_start_download);
        _skip_btn->setEnabled(true);
    });
}

void UpdateDialog::_restart() {
    // The dialog is closed before the handler runs, so the handler does not start with it still
    // open.
    accept();
    if (_restart_handler) _restart_handler();
}

}  // namespace corvan
