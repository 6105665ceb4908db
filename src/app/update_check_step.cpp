/*
 * Runs the update check on a thread of its own and brings the answer back to the object's thread.
 * The worker leaves its result under _lock and posts _on_check_done(), which joins the thread,
 * calls the offer if there is a result, and emits finished(). stop() requests cancellation and
 * waits for a limited time; the destructor calls it too.
 */
#include "app/update_check_step.h"

#include <QMetaObject>

#include "core/system/logging.h"
#include "core/system/queued_handover.h"

namespace corvan {

CORVAN_MODULE_LOGGER("corvan.main")

UpdateCheckStep::UpdateCheckStep(UpdateChecker& checker, Offer offer, int interval_hours, QObject* parent)
    : QObject(parent), _checker(checker), _offer(std::move(offer)), _interval_hours(interval_hours) {}

UpdateCheckStep::~UpdateCheckStep() { stop(); }

void UpdateCheckStep::run() {
    try {
        // When no check is due no thread starts, so finished() is not emitted on this path.
        if (!_checker.should_check(_interval_hours)) {
            if (auto cached = _checker.get_cached()) _offer(*cached);
            return;
        }
        if (_thread.joinable()) return;  // one check per start
        _thread = OwnedThread("update-check", [this](std::stop_token stop) {
            std::optional<UpdateInfo> found;
            try {
                found = _checker.check_now(stop);
            } catch (const std::exception& e) {
                log()->debug("Update check error: {}", e.what());
            }
            {
                std::lock_guard lock(_lock);
                _result = std::move(found);
            }
            // Posted as the worker's last act, so the join in _on_check_done() has next to nothing
            // to wait for.
            handover::post_to(this, [this] { _on_check_done(); });
        });
    } catch (const std::exception& e) {
        log()->debug("Update check error: {}", e.what());
    }
}

void UpdateCheckStep::_on_check_done() {
    try {
        _thread.join();
        std::optional<UpdateInfo> found;
        {
            std::lock_guard lock(_lock);
            found = std::move(_result);
        }
        if (found) _offer(*found);
    } catch (const std::exception& e) {
        log()->debug("Update check error: {}", e.what());
    }
    emit finished();
}

void UpdateCheckStep::stop(std::chrono::milliseconds bound) {
    if (!_thread.joinable()) return;
    _thread.request_stop();
    _thread.join_for(bound);
}

}  // namespace corvan
