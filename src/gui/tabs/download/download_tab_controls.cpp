// Queue and task controls of the download page: start, pause and resume the queue, start,
// pause and cancel single tasks, remove tasks, clear completed ones. Downloads start only
// through _process_next; the engine's pause, resume and cancel never wait.

#include <QLabel>
#include <QPushButton>

#include <algorithm>

#include "engine/download/usenet_downloader.h"
#include "gui/tabs/download/download_tab.h"
#include "gui/widgets/queue_table.h"

namespace corvan {

void DownloadTab::_toggle_queue() {
    if (_hold_until_restored([this] { _toggle_queue(); })) return;
    if (_dl_active_id && !_dl_queue_paused) {  // running: pause all
        _dl_queue_paused = true;
        if (_downloader) _downloader->pause();
        _set_start_face("download.resume_all", false);
        _status_label->setText(_t("download.status_paused"));
        _speed_label->setText(_t("download.speed_paused"));
        _dl_table->update_task_row(*_dl_active_id, QStringLiteral("Paused"));
        _log(_t("dl.all_paused"));
        _emit_dl_stats();
        return;
    }
    if (_dl_queue_paused) {  // paused or paused idle: resume all
        _dl_queue_paused = false;
        if (_downloader && _dl_active_id) {
            _downloader->resume();
            _dl_table->update_task_row(*_dl_active_id, QStringLiteral("Downloading"));
        }
        _set_start_face("download.pause_all", true);
        _status_label->setText(_t("download.status_running"));
        _log(_t("dl.all_resumed"));
        _emit_dl_stats();
        if (!_dl_active_id) _process_next();
        return;
    }
    // The user's start also delivers what a full disk held back.
    if (!_dl_active_id) {
        for (DownloadTask& task : _dl_queue) {
            if (task.status == dl_status::UNDELIVERED) task.status.clear();
        }
    }
    _start_queue();
}

void DownloadTab::_start_queue() {
    if (_dl_active_id) {
        _log(_t("dl.already_active"));
        return;
    }
    if (_dl_queue.empty()) {
        _log(_t("dl.queue_empty"));
        return;
    }
    _dl_single_mode = false;
    _dl_queue_paused = false;
    _set_start_face("download.pause_all", true);
    _process_next();
}

void DownloadTab::start_queue_from_feed() {
    if (_hold_until_restored([this] { start_queue_from_feed(); })) return;
    if (_stopped || _dl_queue_paused) return;
    if (_dl_active_id) {
        if (_dl_single_mode) {
            _dl_single_mode = false;
            _set_start_face("download.pause_all", true);
        }
        return;
    }
    _start_queue();
}

void DownloadTab::_start_single_task(std::int64_t task_id) {
    if (_hold_until_restored([this, task_id] { _start_single_task(task_id); })) return;
    if (_dl_active_id) {
        _log(_t("dl.already_running"));
        return;
    }
    auto it = std::find_if(_dl_queue.begin(), _dl_queue.end(), [task_id](const DownloadTask& t) { return t.id == task_id; });
    if (it == _dl_queue.end()) {
        _log(_t("dl.task_not_found", {{"id", task_id}}));
        return;
    }
    // An undelivered task delivers its kept files again; a finished task is not run again,
    // and no other task starts in its place.
    if (it->status == dl_status::UNDELIVERED) it->status.clear();
    if (is_final_status(it->status)) {
        _log(_t("dl.task_finished", {{"id", task_id}}));
        return;
    }
    std::rotate(_dl_queue.begin(), it, it + 1);
    _dl_single_mode = true;
    _process_next();
}

void DownloadTab::_pause_single_task(std::int64_t task_id) {
    if (_dl_active_id != task_id || !_downloader) return;
    _downloader->pause();
    _dl_table->update_task_row(task_id, QStringLiteral("Paused"));
    _log(_t("dl.paused"));
    _emit_dl_stats();
}

void DownloadTab::_unpause_single_task(std::int64_t task_id) {
    if (_dl_active_id != task_id || !_downloader) return;
    _downloader->resume();
    _dl_table->update_task_row(task_id, QStringLiteral("Downloading"));
    _log(_t("dl.resumed"));
    _emit_dl_stats();
}

void DownloadTab::_remove_dl_task(std::int64_t task_id) {
    if (_dl_active_id == task_id) {  // the running task ends through its result, as failed
        _cancel_download();
        return;
    }
    _drop_task(task_id);
    _log(_t("dl.removed", {{"id", task_id}}));
    _save_dl_queue();
}

void DownloadTab::_cancel_download() {
    if (!_downloader) return;
    _downloader->cancel();
    _log(_t("dl.cancel_requested"));
    _status_label->setText(_t("download.status_cancelling"));
}

void DownloadTab::_delete_selected() {
    const std::vector<std::int64_t> ids = _dl_table->get_selected_ids();
    if (ids.empty()) {
        _log(_t("dl.none_selected"));
        return;
    }
    std::vector<std::int64_t> removed;  // the running entry stays and is not counted
    removed.reserve(ids.size());
    for (const std::int64_t id : ids) {
        if (_dl_active_id == id) {
            _log(_t("dl.task_active", {{"id", id}}));
            continue;
        }
        removed.push_back(id);
    }
    _drop_tasks(removed);
    if (!removed.empty()) _log(_t("dl.entries_removed", {{"count", removed.size()}}));
    _save_dl_queue();
}

// Completed tasks and those the user cancelled leave the queue, the table and the file;
// failed ones stay, with what went wrong.
void DownloadTab::_clear_completed_downloads() {
    std::vector<std::int64_t> ids;
    for (const DownloadTask& task : _dl_queue) {
        const bool done = task.status == dl_status::COMPLETED || task.status == dl_status::CANCELLED;
        if (done && _dl_active_id != task.id) ids.push_back(task.id);
    }
    if (ids.empty()) {
        _log(_t("dl.no_completed"));
        return;
    }
    _drop_tasks(ids);
    _log(_t("dl.cleared_done", {{"count", ids.size()}}));
    _save_dl_queue();
    _emit_dl_stats();
}

void DownloadTab::_toggle_pause() {
    if (!_downloader) return;
    if (_downloader->is_paused()) {
        _downloader->resume();
        _status_label->setText(_t("download.status_running"));
        if (_dl_active_id) _dl_table->update_task_row(*_dl_active_id, QStringLiteral("Downloading"));
        _log(_t("dl.resumed"));
        _emit_dl_stats();
        return;
    }
    _downloader->pause();
    _status_label->setText(_t("download.status_paused"));
    _speed_label->setText(_t("download.speed_paused"));
    if (_dl_active_id) _dl_table->update_task_row(*_dl_active_id, QStringLiteral("Paused"));
    _log(_t("dl.paused"));
    _emit_dl_stats();
}

}  // namespace corvan
