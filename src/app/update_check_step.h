#pragma once

// The update check of a program start: run() is called once, three seconds after the
// window is up. When no check is due (the last answered one is at most six hours old) a
// remembered newer release is offered at once, without a thread or network access;
// otherwise an owned thread ("update-check") asks the endpoint and, once it has ended, a
// found release is offered on the GUI thread.
//
// Threads: run(), stop() and the offer callback on the GUI thread; the check itself on
// the owned thread. Failures: nothing escapes; an error of the check is a debug line.

#include <QObject>

#include <functional>
#include <mutex>
#include <optional>

#include "app/update_checker.h"
#include "core/system/owned_thread.h"

namespace corvan {

class UpdateCheckStep : public QObject {
    Q_OBJECT

public:
    using Offer = std::function<void(const UpdateInfo& info)>;

    UpdateCheckStep(UpdateChecker& checker, Offer offer, int interval_hours = 6, QObject* parent = nullptr);
    ~UpdateCheckStep() override;

    void run();
    // Cancels a check still running and waits for it at most `bound`.
    void stop(std::chrono::milliseconds bound = std::chrono::milliseconds(1000));
    // True while the check thread exists (started and not yet handled).
    bool thread_running() const { return _thread.joinable(); }

signals:
    // After a check thread has been handled (with or without an offer).
    void finished();

private:
    void _on_check_done();

    UpdateChecker& _checker;
    Offer _offer;
    int _interval_hours;
    std::mutex _lock;
    std::optional<UpdateInfo> _result;
    OwnedThread _thread;
};

}  // namespace corvan
