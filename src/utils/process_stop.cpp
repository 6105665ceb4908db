// Stopping and reaping the child of a Process (see process_internal.h).

#include <cerrno>
#include <csignal>

#include <sys/wait.h>

#include "utils/process_internal.h"

namespace corvan::process_detail {

ChildControl::~ChildControl() {
    if (_pid <= 0 || _reaped || _released) return;
    ::kill(_own_group ? -_pid : _pid, SIGKILL);
    try_reap(true);
}

bool ChildControl::send(int sig) {
    if (_pid <= 0) return true;
    // The group may not exist yet (the child sets it up right after fork).
    if (_own_group && ::kill(-_pid, sig) == 0) return true;
    if (::kill(_pid, sig) == 0 || errno != EPERM) return true;
    _refused = true;
    return false;
}

bool ChildControl::begin_stop() {
    if (_stopping) return false;
    _stopping = true;
    send(SIGTERM);
    _kill_at = Clock::now() + _grace;
    return true;
}

void ChildControl::kill_now() {
    _stopping = true;
    if (_killed) return;
    send(SIGKILL);
    _killed = true;
}

void ChildControl::check_deadline(Clock::time_point now) {
    if (!_killed && _kill_at && now >= *_kill_at) kill_now();
}

bool ChildControl::try_reap(bool block) {
    if (_reaped) return true;
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(_pid, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == _pid) {
        _status = status;
        _reaped = true;
    }
    return _reaped;
}

void ChildControl::stop_leftovers() {
    if (_stopping && _own_group && _pid > 0 && !_released) ::kill(-_pid, SIGKILL);
}

}  // namespace corvan::process_detail
