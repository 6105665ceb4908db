#pragma once

// EntrySettler: holds the entries a watch folder reported until they have settled, and
// only then hands them on to be queued. A file copied in slowly (over a network share, a
// download still running) is reported the moment it appears, empty or half written; the
// processor's readiness check would fail it. An entry has settled when nothing about it
// has changed for the settle period (IO_STABILITY_CHECK_SECONDS by default, the period
// of that readiness check): its newest change (modification or status change, of
// everything below it for a folder) lies that far back, or its size and change times
// have read the same for that long (which also settles an entry whose time stamps lie in
// the future, as a skewed share's may). An entry that is gone before it settled (a file
// written under a temporary name and then renamed) is dropped: only its final name,
// reported on its own, is queued.
//
// Threads: one owned thread ("watch-settle") looks at the held entries every POLL, and
// at once when an entry or a pass request is added. `ready` and the pass callbacks are
// called on it, without the settler's lock; the other operations may be called from any
// thread. Nothing here touches an entry's content: each look is a few status reads
// (a walk of status reads for a folder).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/system/owned_thread.h"

namespace corvan {

class EntrySettler {
public:
    static constexpr std::chrono::milliseconds POLL{250};

    // What an entry looked like when it settled.
    struct Settled {
        std::filesystem::path path;
        std::int64_t size = 0;  // a file's length, or the total of the files below a folder
        double newest = 0.0;    // newest change, seconds since the epoch
    };
    using Ready = std::function<void(std::vector<Settled>)>;
    // Clocks in seconds: `wall` since the epoch (compared with time stamps), `steady`
    // from any origin (how long a look has stayed the same).
    struct Clocks {
        std::function<double()> wall;
        std::function<double()> steady;
    };

    explicit EntrySettler(Ready ready);
    ~EntrySettler();
    EntrySettler(const EntrySettler&) = delete;
    EntrySettler& operator=(const EntrySettler&) = delete;

    // Holds `entry` until it has settled; an entry held already starts afresh (a new
    // file renamed over it is new content).
    void add(const std::filesystem::path& entry);
    // Lets go of `entry` without handing it on.
    void forget(const std::filesystem::path& entry);
    // `done` runs on the settle thread at the end of the first pass that begins after this
    // call: every entry added before it has been looked at, and those already settled have
    // gone to `ready`.
    void after_pass(std::function<void()> done);
    std::size_t held() const;
    // Ends the thread within `bound`; nothing is handed on after it.
    bool stop(std::chrono::milliseconds bound);

    // Test seams: the settle period (IO_STABILITY_CHECK_SECONDS by default), the clocks,
    // and a hook called at the start of each pass, before the clocks are read.
    void set_period(std::chrono::milliseconds period);
    std::chrono::milliseconds period() const;
    void set_clocks(Clocks clocks);
    void set_pass_hook(std::function<void()> hook);

    // One look at an entry: nullopt when nothing is there any more.
    struct Look {
        std::int64_t size = 0;
        double newest = 0.0;
        bool operator==(const Look&) const = default;
    };
    static std::optional<Look> look(const std::filesystem::path& entry, const std::stop_token& stop = {});

private:
    struct Held {
        std::uint64_t epoch = 0;  // bumped by add(): a pass's result for an older epoch is dropped
        std::optional<Look> last;
        double since = 0.0;  // steady time of the last change seen
    };

    void _run(std::stop_token stop);
    void _pass(const std::stop_token& stop);

    Ready _ready;
    mutable std::mutex _lock;
    std::condition_variable_any _wake;
    std::map<std::string, Held> _held;  // native path -> state
    std::uint64_t _next_epoch = 1;
    std::vector<std::function<void()>> _after;
    bool _poke = false;
    std::chrono::milliseconds _period;
    Clocks _clocks;
    std::function<void()> _hook;
    OwnedThread _thread;  // made last, stopped first
};

}  // namespace corvan
