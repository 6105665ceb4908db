#pragma once

// KillSwitchLatch: the kill switch's hold over every NNTP upload path of the program.
//
// The VPN guard trips it when a tunnel that was up is lost: the time is kept and every
// watcher registered at that moment is told to stop (a cloud backup posting through its
// own uploader, a restore fetching through its own engine). The latch then holds until
// the user resumes the upload queue or a tunnel comes up again (clear()); while it holds
// no backup or restore may start (held()), and forum auto-posts wait (wait_clear()).
//
// Threads: every call is safe from any thread. Watchers are called on the tripping
// thread while the latch's lock is held, so a watch that is being destroyed is never
// called afterwards; a watcher must only ask its work to stop (set flags, request a stop)
// and must not call back into the latch.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace corvan {

class KillSwitchLatch : public std::enable_shared_from_this<KillSwitchLatch> {
public:
    using Clock = std::chrono::system_clock;

    // Ends the registration of one watcher when it goes (move-only).
    class Watch {
    public:
        Watch() = default;
        Watch(Watch&& other) noexcept : _latch(std::exchange(other._latch, {})), _id(other._id) {}
        Watch& operator=(Watch&& other) noexcept;
        Watch(const Watch&) = delete;
        Watch& operator=(const Watch&) = delete;
        ~Watch() { reset(); }
        void reset() noexcept;

    private:
        friend class KillSwitchLatch;
        Watch(std::weak_ptr<KillSwitchLatch> latch, std::uint64_t id) : _latch(std::move(latch)), _id(id) {}
        std::weak_ptr<KillSwitchLatch> _latch;
        std::uint64_t _id = 0;
    };

    static std::shared_ptr<KillSwitchLatch> make() { return std::shared_ptr<KillSwitchLatch>(new KillSwitchLatch()); }

    // The tunnel was lost: holds from now on (the first trip's time is kept) and tells
    // every watcher to stop.
    void trip();
    // The user resumed the uploads or a tunnel is up again. True when it held.
    bool clear();
    bool held() const;
    // Blocks while the latch holds; false when `stop` came first.
    bool wait_clear(std::stop_token stop) const;
    // The time of the trip while it holds.
    std::optional<Clock::time_point> held_since() const;

    // Registers `on_trip` until the returned watch goes. When the latch holds already,
    // `on_trip` is called at once (on this thread) as well.
    [[nodiscard]] Watch watch(std::function<void()> on_trip);

private:
    KillSwitchLatch() = default;
    void _unwatch(std::uint64_t id) noexcept;

    mutable std::mutex _lock;
    mutable std::condition_variable_any _cleared;
    std::optional<Clock::time_point> _since;
    std::map<std::uint64_t, std::function<void()>> _watchers;
    std::uint64_t _next_id = 1;
};

}  // namespace corvan
