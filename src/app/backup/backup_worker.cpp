#include "app/backup/backup_worker.h"

namespace corvan::backup {

BackupWorker::BackupWorker(BackupJob job, QObject* parent) : QObject(parent), _job(std::move(job)) {
    qRegisterMetaType<BackupUnitReport>();
}

BackupWorker::~BackupWorker() {
    cancel();
    _thread.join();
}

void BackupWorker::start() {
    _thread = OwnedThread("backup-run", [this](std::stop_token stop) { _run(stop); });
}

void BackupWorker::cancel() {
    _cancel = true;
    _thread.request_stop();
}

bool BackupWorker::join_for(std::chrono::milliseconds timeout) { return _thread.join_for(timeout); }

void BackupWorker::_run(std::stop_token) {
    BackupUnitReport all;
    all.unit_id = all.unit_name = QString::fromLatin1(ALL_UNITS);
    emit finished_err(all, QStringLiteral("Backup is not available yet."));
    QStringList failed;
    for (const auto& s : _job.sources) failed << QString::fromStdString(s.path.string());
    emit run_finished({}, failed);
}

}  // namespace corvan::backup
