#include "app/watch/entry_settler.h"

#include <sys/stat.h>

#include <algorithm>

#include "app/app_controller.h"
#include "app/size_measurer.h"
#include "constants/constants.h"
#include "core/system/logging.h"

namespace fs = std::filesystem;

namespace corvan {

CORVAN_MODULE_LOGGER(AppController::LOGGER_NAME)

namespace {

double stamp_of(const struct ::stat& st) {
    const auto secs = [](const timespec& ts) { return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9; };
    return std::max(secs(st.st_mtim), secs(st.st_ctim));
}

double wall_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<EntrySettler::Look> EntrySettler::look(const fs::path& entry, const std::stop_token& stop) {
    struct ::stat st {};
    if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
    Look l;
    l.newest = stamp_of(st);
    if (!S_ISDIR(st.st_mode)) {
        // A link is measured as the intake measures it (its target's length).
        l.size = S_ISREG(st.st_mode) ? static_cast<std::int64_t>(st.st_size) : SizeMeasurer::measure(entry, stop);
        return l;
    }
    // A folder: the newest change below it (links not followed) and its total size.
    std::error_code ec;
    fs::recursive_directory_iterator it(entry, fs::directory_options::skip_permission_denied, ec);
    for (fs::recursive_directory_iterator end; !ec && it != end && !stop.stop_requested(); it.increment(ec)) {
        struct ::stat below {};
        if (::lstat(it->path().c_str(), &below) == 0) l.newest = std::max(l.newest, stamp_of(below));
    }
    l.size = SizeMeasurer::measure(entry, stop);
    // A folder that went away during the walk is gone.
    if (::lstat(entry.c_str(), &st) != 0) return std::nullopt;
    return l;
}

EntrySettler::EntrySettler(Ready ready)
    : _ready(std::move(ready)),
      _period(std::chrono::seconds(IO_STABILITY_CHECK_SECONDS)),
      _clocks{&wall_now, &steady_now} {
    _thread = OwnedThread("watch-settle", [this](std::stop_token st) { _run(st); });
}

EntrySettler::~EntrySettler() { stop(std::chrono::milliseconds(10000)); }

void EntrySettler::add(const fs::path& entry) {
    {
        std::lock_guard lock(_lock);
        Held& h = _held[entry.native()];
        h = Held{};
        h.epoch = _next_epoch++;
        _poke = true;
    }
    _wake.notify_all();
}

void EntrySettler::forget(const fs::path& entry) {
    std::lock_guard lock(_lock);
    _held.erase(entry.native());
}

void EntrySettler::after_pass(std::function<void()> done) {
    {
        std::lock_guard lock(_lock);
        _after.push_back(std::move(done));
        _poke = true;
    }
    _wake.notify_all();
}

std::size_t EntrySettler::held() const {
    std::lock_guard lock(_lock);
    return _held.size();
}

bool EntrySettler::stop(std::chrono::milliseconds bound) {
    if (!_thread.joinable()) return true;
    _thread.request_stop();
    _wake.notify_all();
    return _thread.join_for(bound);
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

void EntrySettler::set_pass_hook(std::function<void()> hook) {
    std::lock_guard lock(_lock);
    _hook = std::move(hook);
}

void EntrySettler::_run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(_lock);
            // Idle without entries; else a look every POLL, or at once when asked.
            if (_held.empty()) {
                _wake.wait(lock, stop, [this] { return _poke; });
            } else {
                _wake.wait_for(lock, stop, POLL, [this] { return _poke; });
            }
            if (stop.stop_requested()) return;
            _poke = false;
        }
        _pass(stop);
    }
}

void EntrySettler::_pass(const std::stop_token& stop) {
    std::function<void()> hook;
    {
        std::lock_guard lock(_lock);
        hook = _hook;
    }
    if (hook) hook();
    // What this pass looks at: the entries held now, and the callbacks asked for before.
    std::vector<std::pair<std::string, Held>> work;
    std::vector<std::function<void()>> after;
    double quiet = 0.0;
    Clocks clocks;
    {
        std::lock_guard lock(_lock);
        work.assign(_held.begin(), _held.end());
        after.swap(_after);
        quiet = std::chrono::duration<double>(_period).count();
        clocks = _clocks;
    }
    const double wall = clocks.wall();
    const double steady = clocks.steady();
    std::vector<std::pair<Settled, std::uint64_t>> settled;
    std::vector<std::pair<std::string, std::uint64_t>> gone;
    for (auto& [native, h] : work) {
        if (stop.stop_requested()) return;
        const fs::path entry(native);
        const auto now = look(entry, stop);
        if (stop.stop_requested()) return;
        if (!now) {
            log()->info("Watchdog: {} is gone before it settled; not queued.", entry.filename().string());
            gone.emplace_back(native, h.epoch);
            continue;
        }
        if (!h.last || !(*h.last == *now)) {
            h.last = now;
            h.since = steady;
        }
        // Settled: its newest change lies a settle period back, or it has looked the same
        // for that long (a stamp in the future counts as a change just now).
        if (wall - now->newest >= quiet || steady - h.since >= quiet) {
            settled.push_back({Settled{entry, now->size, now->newest}, h.epoch});
        }
    }
    // Applied only to entries still held as they were: one forgotten or added afresh
    // meanwhile is not handed on from this look.
    std::vector<Settled> ready;
    {
        std::lock_guard lock(_lock);
        auto current = [this](const std::string& native, std::uint64_t epoch) {
            auto it = _held.find(native);
            return it != _held.end() && it->second.epoch == epoch ? it : _held.end();
        };
        for (const auto& [native, h] : work) {
            if (auto it = current(native, h.epoch); it != _held.end()) {
                it->second.last = h.last;
                it->second.since = h.since;
            }
        }
        for (const auto& [native, epoch] : gone) {
            if (auto it = current(native, epoch); it != _held.end()) _held.erase(it);
        }
        for (auto& [entry, epoch] : settled) {
            if (auto it = current(entry.path.native(), epoch); it != _held.end()) {
                _held.erase(it);
                ready.push_back(std::move(entry));
            }
        }
    }
    if (!ready.empty() && _ready) _ready(std::move(ready));
    for (auto& fn : after) fn();
}

}  // namespace corvan
