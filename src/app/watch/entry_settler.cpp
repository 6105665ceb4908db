#include "app/watch/entry_settler.h"

#include <sys/stat.h>

#include <algorithm>

#include "app/app_controller.h"
#include "constants/constants.h"
#include "core/system/logging.h"
#include "engine/safeguards/io_protection.h"

namespace fs = std::filesystem;

namespace corvan {

CORVAN_MODULE_LOGGER(AppController::LOGGER_NAME)

namespace {

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A folder, or a link to one: looked at by the folder lane.
bool is_tree(const fs::path& entry) {
    struct ::stat st {};
    return ::stat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<EntrySettler::Look> EntrySettler::look(const fs::path& entry, const std::stop_token& stop) {
    // The entry's links are judged against the watched folder it lies in.
    const auto state = IOProtection::source_state(entry, entry.parent_path(), stop);
    if (!state) return std::nullopt;
    Look l;
    l.size = state->size;
    l.newest = state->newest;
    l.tree = is_tree(entry);
    l.refused_links = state->refused_links;
    l.refused_count = state->refused_count;
    return l;
}

EntrySettler::EntrySettler(Ready ready)
    : _ready(std::move(ready)),
      _period(std::chrono::seconds(IO_STABILITY_CHECK_SECONDS)),
      _clocks{&wall_now, &steady_now} {
    _threads[FILES] = OwnedThread("watch-settle", [this](std::stop_token st) { _run(st, FILES); });
    _threads[TREES] = OwnedThread("watch-settle-tree", [this](std::stop_token st) { _run(st, TREES); });
}

EntrySettler::~EntrySettler() { stop(std::chrono::milliseconds(10000)); }

EntrySettler::Held& EntrySettler::_hold(const fs::path& entry, bool fresh) {
    auto [it, added] = _held.try_emplace(entry.native());
    Held& h = it->second;
    if (added || fresh) {
        // A new hold starts in the file lane, which hands a folder on to the folder lane
        // at its first look (the caller never waits for a status read).
        h = Held{};
        h.epoch = _next_epoch++;
    }
    h.version = _next_version++;
    return h;
}

std::uint64_t EntrySettler::_hold_and_wake(const fs::path& entry, bool fresh, const std::function<void(Held&)>& set) {
    std::uint64_t epoch = 0;
    bool wake = false;
    {
        std::lock_guard lock(_lock);
        Held& h = _hold(entry, fresh);
        set(h);
        epoch = h.epoch;
        // Woken once per pass, however many entries arrive before it runs.
        wake = !std::exchange(_poke[h.tree ? TREES : FILES], true);
    }
    if (wake) _wake.notify_all();
    return epoch;
}

std::uint64_t EntrySettler::add(const fs::path& entry, bool listed) {
    return _hold_and_wake(entry, true, [listed](Held& h) { h.listed = listed; });
}

std::uint64_t EntrySettler::hold_open(const fs::path& entry) {
    return _hold_and_wake(entry, false, [](Held& h) { h.open = true; });
}

bool EntrySettler::release(const fs::path& entry) {
    {
        std::lock_guard lock(_lock);
        auto it = _held.find(entry.native());
        if (it == _held.end()) return false;
        Held& h = it->second;
        h.open = false;
        h.last.reset();  // the settle period starts at the next look
        h.version = _next_version++;
        _poke[h.tree ? TREES : FILES] = true;
    }
    _wake.notify_all();
    return true;
}

void EntrySettler::forget(const fs::path& entry) {
    std::lock_guard lock(_lock);
    _held.erase(entry.native());
}

void EntrySettler::after_pass(std::function<void()> done) {
    {
        std::lock_guard lock(_lock);
        auto left = std::make_shared<int>(LANES);
        for (int lane = 0; lane < LANES; ++lane) {
            _after[lane].push_back(After{done, left});
            _poke[lane] = true;
        }
    }
    _wake.notify_all();
}

std::size_t EntrySettler::held() const {
    std::lock_guard lock(_lock);
    return _held.size();
}

std::size_t EntrySettler::held_open() const {
    std::lock_guard lock(_lock);
    return static_cast<std::size_t>(
        std::count_if(_held.begin(), _held.end(), [](const auto& item) { return item.second.open; }));
}

bool EntrySettler::stop(std::chrono::milliseconds bound) {
    for (auto& t : _threads) {
        if (t.joinable()) t.request_stop();
    }
    _wake.notify_all();
    bool ok = true;
    for (auto& t : _threads) {
        if (t.joinable() && !t.join_for(bound)) ok = false;
    }
    return ok;
}

void EntrySettler::set_period(std::chrono::milliseconds period) {
    std::lock_guard lock(_lock);
    _period = period;
}

std::chrono::milliseconds EntrySettler::period() const {
    std::lock_guard lock(_lock);
    return _period;
}

void EntrySettler::set_clocks(Clocks clocks) {
    std::lock_guard lock(_lock);
    _clocks = std::move(clocks);
}

void EntrySettler::set_pass_hook(std::function<void(bool folders)> hook) {
    std::lock_guard lock(_lock);
    _hook = std::move(hook);
}

void EntrySettler::_run(std::stop_token stop, Lane lane) {
    const auto has_work = [this, lane] {
        for (const auto& [native, h] : _held) {
            if (h.tree == (lane == TREES)) return true;
        }
        return false;
    };
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(_lock);
            // Idle without entries of this lane; else a look every POLL, or at once when asked.
            if (!has_work()) {
                _wake.wait(lock, stop, [this, lane] { return _poke[lane]; });
            } else {
                _wake.wait_for(lock, stop, POLL, [this, lane] { return _poke[lane]; });
            }
            if (stop.stop_requested()) return;
            _poke[lane] = false;
        }
        _pass(stop, lane);
    }
}

void EntrySettler::_pass(const std::stop_token& stop, Lane lane) {
    std::function<void(bool)> hook;
    {
        std::lock_guard lock(_lock);
        hook = _hook;
    }
    if (hook) hook(lane == TREES);
    // What this pass looks at: the lane's entries held now, and the callbacks asked for before.
    std::vector<std::pair<std::string, Held>> work;
    std::vector<After> after;
    double quiet = 0.0;
    Clocks clocks;
    {
        std::lock_guard lock(_lock);
        for (const auto& [native, h] : _held) {
            if (h.tree == (lane == TREES)) work.emplace_back(native, h);
        }
        after.swap(_after[lane]);
        quiet = std::chrono::duration<double>(_period).count();
        clocks = _clocks;
    }
    const double wall = clocks.wall();
    const double steady = clocks.steady();
    const double open_limit = std::chrono::duration<double>(OPEN_LIMIT).count();
    std::vector<std::pair<Settled, std::uint64_t>> settled;  // with the version looked at
    std::vector<std::pair<std::string, std::uint64_t>> gone;
    for (auto& [native, h] : work) {
        if (stop.stop_requested()) return;
        const fs::path entry(native);
        if (lane == FILES && is_tree(entry)) {
            h.tree = true;  // walked by the folder lane
            continue;
        }
        const auto now = look(entry, stop);
        if (stop.stop_requested()) return;
        if (!now) {
            log()->info("Watchdog: {} is gone before it settled; not queued.", entry.filename().string());
            gone.emplace_back(native, h.version);
            continue;
        }
        h.tree = now->tree;
        if (!h.last || !h.last->same_as(*now)) {
            h.last = now;
            h.since = steady;
        }
        // Settled: no writer holds it (or none has changed it for OPEN_LIMIT), and its
        // newest change lies a settle period back or it has looked the same for that long
        // (a stamp in the future counts as a change just now).
        const bool closed = !h.open || steady - h.since >= open_limit;
        if (closed && (wall - now->newest >= quiet || steady - h.since >= quiet)) {
            Settled s{entry, now->size, now->newest, h.epoch, h.listed, now->tree, now->refused_links, now->refused_count};
            settled.emplace_back(std::move(s), h.version);
        }
    }
    // Applied only to entries still held as they were: one forgotten, added afresh, held
    // open or released meanwhile is not handed on from this look.
    std::vector<Settled> ready;
    bool moved = false;  // an entry that turned out to be of the other lane's kind
    {
        std::lock_guard lock(_lock);
        auto current = [this](const std::string& native, std::uint64_t version) {
            auto it = _held.find(native);
            return it != _held.end() && it->second.version == version ? it : _held.end();
        };
        for (const auto& [native, h] : work) {
            if (auto it = current(native, h.version); it != _held.end()) {
                it->second.last = h.last;
                it->second.since = h.since;
                if (it->second.tree != h.tree) moved = true;
                it->second.tree = h.tree;
            }
        }
        for (const auto& [native, version] : gone) {
            if (auto it = current(native, version); it != _held.end()) _held.erase(it);
        }
        for (auto& [entry, version] : settled) {
            if (auto it = current(entry.path.native(), version); it != _held.end()) {
                _held.erase(it);
                ready.push_back(std::move(entry));
            }
        }
        if (moved) _poke[lane == TREES ? FILES : TREES] = true;
    }
    if (moved) _wake.notify_all();
    if (!ready.empty() && _ready) _ready(std::move(ready));
    for (auto& a : after) {
        bool last = false;
        {
            std::lock_guard lock(_lock);
            last = --*a.lanes_left == 0;
        }
        if (last) a.done();
    }
}

}  // namespace corvan
