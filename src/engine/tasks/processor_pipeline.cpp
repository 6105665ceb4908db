// The pipelined mode of the processor: the pack worker ("PackWorker") prepares one task
// after another (checks, extra files, 7-Zip, PAR2) while the upload worker
// ("UploadWorker") posts the packages packed before, in the order of the setting
// `upload_order_mode`.
//
// Both halves are built from the same stage steps as a sequential run (they share the
// run state `TaskRun`), so a task ends the same way in both modes: a failure fails it
// (no strike is counted in this mode), a partial post is a failure, a removal ends it
// quietly.
//
// Hand-over. Packages wait in `_upload_packages` under `_pkg_lock`; `_pkg_event` is a
// condition variable whose waits always test a predicate on that list, so no wake-up
// is lost. At most `MAX_READY_PACKAGES` packages that could be posted now may wait:
// the pack worker waits for room before it takes the next task, so the temporary folders
// on disk do not grow with the length of the queue. Packages held back by a pause or by
// single-task mode do not count, so they never block the rest of the queue.
//
// Every task's run ends exactly once: its package is posted, fails, or is dropped (task
// removed, processor stopped), and each of these ends the run (its `RunLease`) and
// removes its folder.

#include <algorithm>
#include <system_error>

#include "core/system/logging.h"
#include "engine/tasks/processor.h"
#include "i18n/translator.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.engine.processor")

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

QString qtext(const std::string& s) { return QString::fromStdString(s); }

// Task numbers start at 1 in every program run, so a folder of the same name can hold
// what an earlier run left behind (volumes of a bigger archive, PAR2 files). Packing
// lists its folder to find what it made: the folder must start empty.
void empty_task_folder(std::int64_t task_id, const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) stale.push_back(it->path());
    if (ec) throw fs::filesystem_error("Task folder cannot be listed", dir, ec);
    if (stale.empty()) return;
    log()->warn("[PIPE] Task #{}: removing {} leftover entries of an earlier run in {}", task_id, stale.size(),
                dir.string());
    for (const auto& p : stale) {
        fs::remove_all(p, ec);
        if (ec) throw fs::filesystem_error("Leftover of an earlier run cannot be removed", p, ec);
    }
}

}  // namespace

// ------------------------------------------------------------------------ public

void Processor::wake_upload_worker() {
    {
        std::lock_guard lock(_pkg_lock);
        _pkg_signalled = true;
    }
    _pkg_event.notify_all();
}

std::size_t Processor::waiting_packages() {
    std::lock_guard lock(_pkg_lock);
    return _upload_packages.size();
}

// ------------------------------------------------------------------------ hand-over

bool Processor::_package_held(const UploadPackage& pkg, std::optional<std::int64_t> single) const {
    const UploadTask& task = *pkg.run.task;
    if (task._paused || task._pause_requested) return true;
    return single && *single != pkg.run.id;
}

std::size_t Processor::_ready_packages_locked() const {
    const auto single = _queue->single_task_id();
    return static_cast<std::size_t>(std::count_if(_upload_packages.begin(), _upload_packages.end(), [&](const auto& p) {
        return !_is_cancelled(p->run.id, *p->run.task) && !_package_held(*p, single);
    }));
}

void Processor::_hand_over(std::shared_ptr<UploadPackage> pkg) {
    const auto id = pkg->run.id;
    std::string refused;
    {
        std::lock_guard lock(_pkg_lock);
        if (_pkg_closed || !_running) {
            refused = "Processor stopped";
        } else if (_is_cancelled(id, *pkg->run.task)) {
            refused = "removed";
        } else {
            pkg->ready_at = std::chrono::steady_clock::now();
            pkg->run.task->_package_waiting = true;
            _upload_packages.push_back(pkg);
        }
    }
    if (!refused.empty()) {
        _drop_package(*pkg, refused);
        return;
    }
    _pkg_event.notify_all();
    log()->info("[PIPE] Task #{} packed and queued for upload.", id);
    if (_hooks.package_handed_over) _hooks.package_handed_over(id);
}

void Processor::_drop_package(UploadPackage& pkg, const std::string& why) {
    TaskRun& run = pkg.run;
    const RunLease lease = std::move(pkg.lease);  // the run ends with this function
    const auto id = run.id;
    try {
        if (_is_cancelled(id, *run.task)) {
            log()->info("[PIPE] Task #{} was removed; its package is not posted.", id);
        } else {
            log()->warn("[PIPE] Task #{}: package dropped ({}).", id, why);
            _pipeline->fail_task(id, why);
            // A package dropped because the processor stops is an interruption, not a failed upload.
            _mark_failed(id, why, why != "Processor stopped");
            emit task_failed(id, qtext(why));
        }
    } catch (const std::exception& e) {
        log()->error("[PIPE] Task #{}: ending the dropped package failed: {}", id, e.what());
    } catch (...) {
        log()->error("[PIPE] Task #{}: ending the dropped package failed", id);
    }
    _cleanup_temp(run.task_dir);
}

std::shared_ptr<Processor::UploadPackage> Processor::_pick_next_upload() {
    std::shared_ptr<UploadPackage> chosen;
    std::vector<std::int64_t> deferred;
    {
        std::lock_guard lock(_pkg_lock);
        if (_upload_packages.empty() || _queue->is_globally_paused()) return nullptr;
        // Read at every pick: a change applies from the next pick on.
        if (_settings().upload_order_mode != "first_ready") {
            // "fifo" (and every other value): the task added to the queue first.
            std::stable_sort(_upload_packages.begin(), _upload_packages.end(),
                             [](const auto& a, const auto& b) { return a->run.id < b->run.id; });
        }
        const auto single = _queue->single_task_id();
        for (auto it = _upload_packages.begin(); it != _upload_packages.end(); ++it) {
            auto& pkg = **it;
            if (_is_cancelled(pkg.run.id, *pkg.run.task)) continue;  // dropped by the worker
            if (_package_held(pkg, single)) {
                // Keeps its place; the packages behind it go on.
                if ((pkg.run.task->_pause_requested || pkg.run.task->_paused) && !pkg.deferral_logged) {
                    pkg.deferral_logged = true;
                    deferred.push_back(pkg.run.id);
                }
                continue;
            }
            pkg.deferral_logged = false;
            pkg.run.task->_package_waiting = false;
            chosen = *it;
            _upload_packages.erase(it);
            break;
        }
    }
    for (const auto id : deferred) {
        // A pause asked for while the package waits is served like one between two
        // stages: the task shows as paused and leaves the active set until resumed.
        if (_queue->honour_pause_request(id)) emit task_stage_changed(id, qtext("Paused"));
        log()->info("[PIPE] Task #{} is paused, deferring upload.", id);
    }
    return chosen;
}

// ------------------------------------------------------------------------ pack worker

void Processor::_pack_worker(std::stop_token stop) {
    {
        std::lock_guard lock(_pkg_lock);
        _pkg_closed = false;
    }
    while (_running && !stop.stop_requested()) {
        // The lease ends the task's run whenever this pass lets go of it (the end of the
        // pass, or the hand-over to the package).
        RunLease lease;
        TaskPtr task;
        try {
            _free_kept_uploads(false);
            // Room for one more package; re-tested at least every 0.5 s because pauses
            // and single-task mode change which packages count.
            {
                std::unique_lock lock(_pkg_lock);
                auto room = [this] { return !_running || _ready_packages_locked() < MAX_READY_PACKAGES; };
                if (!room()) {
                    const auto ready = _ready_packages_locked();
                    lock.unlock();
                    if (_hooks.pack_worker_waits_for_room) _hooks.pack_worker_waits_for_room(ready);
                    lock.lock();
                    if (!_pkg_event.wait_for(lock, stop, 500ms, room)) continue;
                }
            }
            if (!_running || stop.stop_requested()) break;

            // Selection and activation in one step: the task is active and its run alive.
            if (!_provider_ready()) {
                _sleep(500ms, stop);
                continue;
            }
            lease = _queue->take_next_pending();
            task = lease.task();
            if (!task) {
                _sleep(500ms, stop);
                continue;
            }
            const auto id = task->id;

            bool memory_ok = false;
            try {
                memory_ok = _wait_for_memory(id, 120, false, task);
            } catch (const PauseInterrupt&) {
                // Removed while waiting: nothing was made, nothing to report.
                continue;
            }
            if (!memory_ok) {
                if (!_running || stop.stop_requested()) {
                    // Stopped before any work: the task goes back to the queue untouched.
                    _queue->release_untaken(id);
                    continue;
                }
                const std::string text = "Insufficient system memory";
                log()->error("[PIPE] Task #{}: Memory emergency — skipping.", id);
                _mark_failed(id, text);
                emit task_failed(id, qtext(text));
                continue;
            }

            auto pkg = _pack_task(stop, task);
            if (pkg) {
                pkg->lease = std::move(lease);
                _hand_over(std::move(pkg));
            }
        } catch (const std::exception& e) {
            // The pack half ends its own errors; this is the last line. The task is
            // failed (never offered again in a tight loop) and the worker backs off.
            const auto id = task ? task->id : 0;
            log()->error("Pack worker error for task #{}: {}", id, e.what());
            if (task) {
                try {
                    _mark_failed(id, e.what());
                    emit task_failed(id, qtext(e.what()));
                } catch (...) {
                }
            }
            lease.release();
            _sleep(500ms, stop);
        } catch (...) {
            log()->error("Pack worker error for task #{}: unknown error", task ? task->id : 0);
            lease.release();
            _sleep(500ms, stop);
        }
    }
}

std::shared_ptr<Processor::UploadPackage> Processor::_pack_task(std::stop_token stop, TaskPtr task) {
    TaskRun run;
    run.task = task;
    run.id = task->id;
    run.stop = stop;
    run.tool_stop = std::make_shared<std::stop_source>();
    run.pipelined = true;
    run.log_prefix = "[PIPE] ";
    std::stop_callback forward_stop(stop, [ts = run.tool_stop] { ts->request_stop(); });
    const auto id = run.id;

    // Removed before packing began: nothing to do and nothing to report.
    if (_is_cancelled(id, *task)) return nullptr;
    RunSettings settings_scope(run);

    auto failed = [&](const std::string& text) {
        log()->error("[PIPE] Pack failed for task #{}: {}", id, text);
        _fail_run(run, text, false);
        return nullptr;
    };

    bool begun = false;
    try {
        begun = _begin_run(run);
    } catch (const PauseInterrupt& e) {
        _interrupted_run(run, e.what());
        return nullptr;
    } catch (const std::exception& e) {
        return failed(e.what());
    }
    if (!begun) return nullptr;

    // The package a cut upload kept goes to the upload worker as it is.
    if (run.resume) {
        _set_stage(id, PipelineStage::UPLOADING, tr_message("engine.waiting_upload"));
        _queue->set_status(id, TaskStatus::WAITING);
        auto pkg = std::make_shared<UploadPackage>();
        pkg->run = std::move(run);
        return pkg;
    }

    // Ends a wait that answered false: a stop is an interruption, anything else the
    // emergency named by `text`.
    auto gate = [&](bool ok, const char* text) {
        if (ok) return;
        if (!_running || stop.stop_requested()) throw PauseInterrupt("Task #" + std::to_string(id) + " cancelled.");
        throw std::runtime_error(text);
    };

    try {
        empty_task_folder(id, run.task_dir);
        if (!_entry_checks(run)) {
            // Duplicate: the task has ended; nothing was made in its folder.
            _cleanup_temp(run.task_dir);
            return nullptr;
        }
        const bool ram = run.ram;
        if (!ram && run.settings.disk_guard_enabled) {
            gate(_wait_for_disk_space(run.task_dir, id, task), "Disk emergency — aborting task.");
        }
        gate(_wait_for_memory(id, 120, ram, task), "Memory emergency — aborting task.");
        _pack(run);
        gate(_wait_for_memory(id, 120, ram, task), "Memory emergency — aborting task.");
        _par2(run);
        run.newsgroups = _resolve_newsgroups(*task);

        _set_stage(id, PipelineStage::UPLOADING, tr_message("engine.waiting_upload"));
        _queue->set_status(id, TaskStatus::WAITING);
        auto pkg = std::make_shared<UploadPackage>();
        pkg->run = std::move(run);
        return pkg;
    } catch (const PauseEnded& e) {
        // A pause ended by a removal or a stop fails the task like any pack error.
        return failed(e.what());
    } catch (const PauseInterrupt& e) {
        _interrupted_run(run, e.what());
    } catch (const std::exception& e) {
        return failed(e.what());
    } catch (...) {
        return failed("Unknown error");
    }
    return nullptr;
}

// ------------------------------------------------------------------------ upload worker

void Processor::_upload_worker(std::stop_token stop) {
    // Off the caller's thread (the window's): what an abrupt end left to place.
    _place_pending_nzbs();
    while (_running && !stop.stop_requested()) {
        try {
            std::vector<std::shared_ptr<UploadPackage>> removed;
            {
                std::unique_lock lock(_pkg_lock);
                auto work = [this] {
                    if (!_running || _pkg_signalled) return true;
                    const bool paused = _queue->is_globally_paused();
                    const auto single = _queue->single_task_id();
                    return std::any_of(_upload_packages.begin(), _upload_packages.end(), [&](const auto& p) {
                        return _is_cancelled(p->run.id, *p->run.task) || (!paused && !_package_held(*p, single));
                    });
                };
                if (!work() && _hooks.upload_worker_idle) {
                    const auto waiting = _upload_packages.size();
                    lock.unlock();
                    _hooks.upload_worker_idle(waiting);
                    lock.lock();
                }
                _pkg_event.wait_for(lock, stop, 2s, work);
                _pkg_signalled = false;
                // Packages of removed tasks are never posted.
                for (auto it = _upload_packages.begin(); it != _upload_packages.end();) {
                    if (_is_cancelled((*it)->run.id, *(*it)->run.task)) {
                        removed.push_back(*it);
                        it = _upload_packages.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
            if (!removed.empty()) _pkg_event.notify_all();
            for (auto& pkg : removed) _drop_package(*pkg, "removed");
            if (!_running || stop.stop_requested()) break;

            auto pkg = _pick_next_upload();
            if (!pkg) continue;
            _pkg_event.notify_all();  // room for the pack worker
            _upload_and_finish(stop, std::move(pkg));
        } catch (const std::exception& e) {
            log()->error("Upload worker error: {}", e.what());
            _sleep(500ms, stop);
        } catch (...) {
            log()->error("Upload worker error: unknown error");
            _sleep(500ms, stop);
        }
    }

    // The upload side closes: what still waits is not posted; its folders go and its
    // tasks end, so nothing is left half-owned for a later start.
    std::deque<std::shared_ptr<UploadPackage>> left;
    {
        std::lock_guard lock(_pkg_lock);
        _pkg_closed = true;
        left.swap(_upload_packages);
    }
    _pkg_event.notify_all();
    for (auto& pkg : left) {
        try {
            _drop_package(*pkg, "Processor stopped");
        } catch (...) {
        }
    }
}

void Processor::_upload_and_finish(std::stop_token stop, std::shared_ptr<UploadPackage> pkg) {
    TaskRun& run = pkg->run;
    const RunLease lease = std::move(pkg->lease);  // the run ends with this function
    const auto id = run.id;
    run.stop = stop;
    RunSettings settings_scope(run);  // the snapshot the pack half took
    try {
        if (_is_cancelled(id, *run.task)) {
            _drop_package(*pkg, "removed");
            return;
        }
        // Back in the active set (a pause served while the package waited took it out).
        _queue->mark_active(id);
        log()->info("[PIPE] Uploading task #{}: {}", id, run.task->original_name);
        _upload(run);
        _record(run);
        _export_mapping(run);
        _finish(run);
    } catch (const RunParked& e) {
        _interrupted_run(run, e.what(), true);
    } catch (const RunRemoved& e) {
        _removed_run(run, e.what());
    } catch (const PauseInterrupt& e) {
        _interrupted_run(run, e.what());
    } catch (const std::exception& e) {
        log()->error("Upload worker error for task #{}: {}", id, e.what());
        _fail_run(run, e.what(), false);
    } catch (...) {
        log()->error("Upload worker error for task #{}: unknown error", id);
        _fail_run(run, "Unknown error", false);
    }
}

}  // namespace corvan
