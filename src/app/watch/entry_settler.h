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
// A writer that pauses longer than the settle period would let a half-written file
// settle, so an entry that a writer holds open (hold_open: a write was seen) never
// settles, however long it pauses; release() (the writer closed it) starts its settle
// period afresh. A change made without an open (truncate(2) by path) is reported as a
// write that never closes: an entry held open that has not changed for OPEN_LIMIT is
// taken as closed. (Should its writer go on after all, the write holds it again and the
// task of what was queued fails instead of posting it.)
//
// Each look also judges the links of the entry against the folder it lies in (see
// IOProtection::source_state): a settled entry carries the links that lead out of it.
//
// Threads: two owned threads look at the held entries every POLL, and at once when an
// entry or a pass request is added: "watch-settle" looks at files, "watch-settle-tree" at
// folders, so that walking one large folder never delays the small entries beside it.
// `ready` and the pass callbacks are called on them, without the settler's lock; the
// other operations may be called from any thread. Nothing here touches an entry's
// content: each look is a few status reads (a walk of status reads for a folder).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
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
    static constexpr std::chrono::minutes OPEN_LIMIT{10};

    // What an entry looked like when it settled.
    struct Settled {
        std::filesystem::path path;
        std::int64_t size = 0;  // a file's length, or the total of the files below a folder
        double newest = 0.0;    // newest change, seconds since the epoch
        std::uint64_t epoch = 0;  // as add() or hold_open() returned it
        bool listed = false;      // added from a listing (see add)
        bool tree = false;        // a folder (or a link to one)
        // Links of the entry that lead out of its folder (the first few), and their count.
        std::vector<std::filesystem::path> refused_links;
        std::size_t refused_count = 0;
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
    // file renamed over it is new content). `listed`: the entry came from a listing of
    // its folder, not a live report (handed on with it). Returns the hold's epoch, which
    // its Settled carries.
    std::uint64_t add(const std::filesystem::path& entry, bool listed = false);
    // A writer holds `entry` open: it is not settled until release(). An entry not held
    // is held from now on (a new epoch is returned); one held keeps its epoch.
    std::uint64_t hold_open(const std::filesystem::path& entry);
    // The writer of `entry` closed it: its settle period starts again from now. False
    // when the entry is not held.
    bool release(const std::filesystem::path& entry);
    // Lets go of `entry` without handing it on.
    void forget(const std::filesystem::path& entry);
    // `done` runs on a settle thread once both have made a pass that began after this
    // call: every entry added before it has been looked at, and those already settled
    // have gone to `ready`.
    void after_pass(std::function<void()> done);
    std::size_t held() const;
    // How many of them a writer holds open (tests wait for a write or a close to arrive).
    std::size_t held_open() const;
    // Ends the threads within `bound`; nothing is handed on after it.
    bool stop(std::chrono::milliseconds bound);

    // Test seams: the settle period (IO_STABILITY_CHECK_SECONDS by default), the clocks,
    // and a hook called at the start of each pass of either thread (`folders`: the
    // thread that looks at folders), before the clocks are read.
    void set_period(std::chrono::milliseconds period);
    std::chrono::milliseconds period() const;
    void set_clocks(Clocks clocks);
    void set_pass_hook(std::function<void(bool folders)> hook);

    // One look at an entry: nullopt when nothing is there any more.
    struct Look {
        std::int64_t size = 0;
        double newest = 0.0;
        bool tree = false;  // a folder (or a link to one)
        std::vector<std::filesystem::path> refused_links;
        std::size_t refused_count = 0;
        bool same_as(const Look& o) const { return size == o.size && newest == o.newest; }
    };
    static std::optional<Look> look(const std::filesystem::path& entry, const std::stop_token& stop = {});

private:
    // The two lanes: files, and folders (each walked on its own thread).
    enum Lane : int { FILES = 0, TREES = 1, LANES = 2 };

    struct Held {
        std::uint64_t epoch = 0;    // the hold's identity, handed on with it
        std::uint64_t version = 0;  // bumped by every change from outside: a pass's older look is dropped
        bool listed = false;
        bool open = false;  // a writer holds it
        bool tree = false;  // looked at by the folder lane
        std::optional<Look> last;
        double since = 0.0;  // steady time of the last change seen
    };
    struct After {
        std::function<void()> done;
        std::shared_ptr<int> lanes_left;  // guarded by _lock
    };

    void _run(std::stop_token stop, Lane lane);
    void _pass(const std::stop_token& stop, Lane lane);
    // The entry's state (made afresh when `fresh`), changed by `set` under the lock; its
    // lane woken. Returns the hold's epoch.
    Held& _hold(const std::filesystem::path& entry, bool fresh);
    std::uint64_t _hold_and_wake(const std::filesystem::path& entry, bool fresh, const std::function<void(Held&)>& set);

    Ready _ready;
    mutable std::mutex _lock;
    std::condition_variable_any _wake;
    std::map<std::string, Held> _held;  // native path -> state
    std::uint64_t _next_epoch = 1;
    std::uint64_t _next_version = 1;
    std::vector<After> _after[LANES];
    bool _poke[LANES] = {false, false};
    std::chrono::milliseconds _period;
    Clocks _clocks;
    std::function<void(bool folders)> _hook;
    OwnedThread _threads[LANES];  // made last, stopped first
};

}  // namespace corvan
