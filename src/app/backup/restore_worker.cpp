#include "app/backup/restore_worker.h"

#include "engine/download/usenet_downloader.h"

namespace corvan::backup {

RestoreWorker::RestoreWorker(RestoreJob job, QObject* parent) : QObject(parent), _job(std::move(job)) {
    qRegisterMetaType<RestoreReport>();
}

RestoreWorker::~RestoreWorker() {
    cancel();
    _thread.join();
}

void RestoreWorker::start() {
    _thread = OwnedThread("backup-restore", [this](std::stop_token stop) { _run(stop); });
}

void RestoreWorker::cancel() {
    _cancel = true;
    if (_engine) _engine->cancel();
    _thread.request_stop();
}

bool RestoreWorker::join_for(std::chrono::milliseconds timeout) { return _thread.join_for(timeout); }

void RestoreWorker::_run(std::stop_token) { emit finished_err(QStringLiteral("Restore is not available yet.")); }

}  // namespace corvan::backup
