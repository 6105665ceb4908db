/*
 * Splits each host's connections evenly among the modes registered on it. A request computes the
 * share, waits on _room_cv while that share is 0, records the mode in _active and then asks,
 * through callbacks, the modes that hold too much to give some back. A Grant ties such a
 * registration to an object's lifetime, and releasing it wakes waiters and tells the remaining
 * modes. _lock guards counts, registrations and callbacks and is dropped before a callback runs;
 * _event_lock guards only the release signal. The private methods expect a host already passed
 * through host_key().
 */
#include "engine/safeguards/connection_budget.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "core/settings/provider.h"
#include "core/system/logging.h"
#include "core/system/text.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.engine.connection_budget")


// ---------------------------------------------------------------------------------------
// Grant

ConnectionBudget::Grant::~Grant() { release(); }

// Clearing the source's _budget turns its later release() into a no-op, so one hold is given back
// only once.
ConnectionBudget::Grant::Grant(Grant&& other) noexcept
    : _budget(std::exchange(other._budget, nullptr)),
      _host(std::move(other._host)),
      _mode(std::move(other._mode)),
      _count(std::exchange(other._count, 0)),
      _generation(std::exchange(other._generation, 0)) {}

ConnectionBudget::Grant& ConnectionBudget::Grant::operator=(Grant&& other) noexcept {
    if (this != &other) {
        // The hold this object already has must be given back before its fields are overwritten,
        // or its holder count would never drop.
        release();
        _budget = std::exchange(other._budget, nullptr);
        _host = std::move(other._host);
        _mode = std::move(other._mode);
        _count = std::exchange(other._count, 0);
        _generation = std::exchange(other._generation, 0);
    }
    return *this;
}

void ConnectionBudget::Grant::shrink_to(int new_count) {
    if (_budget == nullptr) return;
    _budget->_shrink_holder(_host, _mode, _generation, new_count);
    // The local count never rises and a new count below 1 is taken as 1: from 8, a request for 10
    // leaves 8 and a request for 0 gives 1.
    _count = std::min(_count, std::max(1, new_count));
}

void ConnectionBudget::Grant::release() noexcept {
    if (_budget == nullptr) return;
    // _budget is cleared first, so a second release(), for instance from the destructor after an
    // explicit one, does nothing.
    auto* budget = std::exchange(_budget, nullptr);
    budget->_release_holder(_host, _mode, _generation);
    _count = 0;
}

// ---------------------------------------------------------------------------------------
// ConnectionBudget

std::string ConnectionBudget::other_mode(const std::string& mode) {
    return mode == "upload" ? "download" : "upload";
}

bool ConnectionBudget::is_shared_usage(const std::string& usage) {
    return usage == "both" || usage == "Beides";
}

int ConnectionBudget::_users(const std::string& host, const std::string& mode) const {
    // The asking mode is counted here and skipped in the loop, so the result is the same whether
    // or not it is registered yet: with one other mode on the host, both cases give 2.
    int users = 1;  // the asking mode itself
    if (auto it = _active.find(host); it != _active.end()) {
        for (const auto& [other, reg] : it->second) {
            if (other != mode) ++users;
        }
    }
    return users;
}

// Names that differ only in case or surrounding blanks share one key, and so one count.
std::string ConnectionBudget::host_key(const std::string& host) { return to_lower(trim_view(host)); }

// A count stored by set_count() wins; without one, the caller's own maximum stands for the host.
int ConnectionBudget::_count(const std::string& host, int max_conns) const {
    auto it = _counts.find(host);
    return it != _counts.end() ? it->second : max_conns;
}

int ConnectionBudget::_share_of(const std::string& host, int max_conns, int users) const {
    if (max_conns <= 0 || users <= 0) return 0;
    auto it = _counts.find(host);
    // With no stored count the caller's maximum itself is divided: 20 for two users gives 10. With
    // 30 stored, the same caller gets min(20, 15) = 15, and one that wants 8 gets all 8.
    if (it == _counts.end()) return max_conns / users;
    // The caller's count is only the most it wants (the download's own cap): never more
    // than its share of the held count.
    return std::min(max_conns, it->second / users);
}

void ConnectionBudget::set_count(const std::string& host_in, int count) {
    const std::string host = host_key(host_in);
    // A count of 0 is kept as a real value: requests on that host then return 0 at once instead of
    // waiting for room.
    count = std::max(0, count);
    std::vector<std::string> users;
    {
        std::lock_guard lock(_lock);
        auto [it, inserted] = _counts.try_emplace(host, count);
        // A fresh entry already equals count, so `inserted` is needed to let the first setting of
        // a host through to the log and the notifications.
        if (!inserted && it->second == count) return;
        it->second = count;
        if (auto cbs = _callbacks.find(host); cbs != _callbacks.end()) {
            for (const auto& [mode, cb] : cbs->second) users.push_back(mode);
        }
    }
    log()->info("ConnectionBudget: {} now has {} connections", host, count);
    // A larger count may make room for a waiting newcomer; every user learns its new share.
    _room_cv.notify_all();
    for (const auto& mode : users) _notify_budget_change(host, mode);
}

void ConnectionBudget::set_counts(const std::vector<ProviderRecord>& providers) {
    std::vector<std::string> seen;
    for (const auto& p : providers) {
        if (!p.has_host()) continue;
        const std::string key = host_key(p.host);
        // The first record of a host decides its count; later ones with the same key are skipped.
        // Hosts missing from the list keep the count they had.
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(key);
        set_count(key, p.connection_count(DEFAULT_COUNT));
    }
}

std::optional<int> ConnectionBudget::count(const std::string& host) const {
    std::lock_guard lock(_lock);
    auto it = _counts.find(host_key(host));
    // nullopt means no count was ever set, which differs from a stored 0.
    if (it == _counts.end()) return std::nullopt;
    return it->second;
}

int ConnectionBudget::_fair_share(const std::string& host, int max_conns, const std::string& mode,
                                  const std::string& /*usage*/) const {
    // The usage text has no influence on the share; only the modes registered at this moment do.
    // The caller holds _lock.
    return _share_of(host, max_conns, _users(host, mode));
}

int ConnectionBudget::_calculate_budget(const std::string& host, int max_conns, const std::string& mode,
                                        const std::string& usage) const {
    return _fair_share(host, max_conns, mode, usage);
}

int ConnectionBudget::request_budget(const std::string& host_in, int max_conns, const std::string& mode,
                                     const std::string& usage, std::chrono::milliseconds timeout,
                                     std::stop_token stop) {
    const std::string host = host_key(host_in);
    // Registers the mode without adding a holder, so the registration lasts until
    // release_budget(), or until the last Grant of the same mode is released.
    return _request(host, max_conns, mode, usage, false, nullptr, timeout, std::move(stop));
}

ConnectionBudget::Grant ConnectionBudget::acquire(const std::string& host_in, int max_conns,
                                                  const std::string& mode, const std::string& usage,
                                                  std::chrono::milliseconds timeout,
                                                  std::stop_token stop) {
    const std::string host = host_key(host_in);
    std::uint64_t generation = 0;
    const int count = _request(host, max_conns, mode, usage, true, &generation, timeout, std::move(stop));
    // A request that ends with 0 has registered nothing, so the empty Grant has nothing to give
    // back.
    if (count <= 0) return Grant{};
    return Grant(this, host, mode, count, generation);
}

int ConnectionBudget::_request(const std::string& host, int max_conns, const std::string& mode,
                               const std::string& usage, bool as_holder, std::uint64_t* generation,
                               std::chrono::milliseconds timeout, std::stop_token stop) {
    std::vector<std::string> must_give_back;
    std::unique_lock lock(_lock);
    int budget = _calculate_budget(host, max_conns, mode, usage);
    // One connection and one other user give 1 / 2 = 0, which leads here. While it waits, this
    // mode is not in _active and so does not reduce anyone's share.
    if (budget == 0 && _count(host, max_conns) > 0) {
        // More users than connections: this one waits until another leaves the host.
        log()->info("ConnectionBudget: {} waits for a connection on {} ({} in use by others)", mode, host,
                    _count(host, max_conns));
        const auto wait = std::chrono::steady_clock::now() + std::max(timeout, std::chrono::milliseconds(0));
        // The wait gives up _lock and ends on room, time-out or stop. Its result is ignored
        // because the share is computed afresh below, and a 0 there means no grant.
        _room_cv.wait_until(lock, stop, wait, [&] { return _calculate_budget(host, max_conns, mode, usage) > 0; });
        budget = _calculate_budget(host, max_conns, mode, usage);
    }
    if (budget > 0) {
        auto& modes = _active[host];
        auto [it, inserted] = modes.try_emplace(mode);
        Registration& reg = it->second;
        // Only a new registration gets a new generation. A mode that asks again keeps its old one,
        // so Grants it already holds still match.
        if (inserted) reg.generation = _next_generation++;
        reg.requested = max_conns;
        // A refresh never lowers what the mode is taken to hold: connections it opened on an
        // earlier grant count until it gives them back (shrink) or releases.
        reg.granted = inserted ? budget : std::max(reg.granted, budget);
        if (as_holder) ++reg.holders;
        if (generation) *generation = reg.generation;
        // Every other user may hold more than its share now: each is asked to give back.
        for (const auto& [other, reg] : modes) {
            if (other == mode) continue;
            // Say a download holds all 30 connections and an upload joins: the share is now 15, so
            // the download is asked. The floor of 1 spares a mode that holds a single connection,
            // since shrinking stops there.
            if (reg.granted > std::max(1, _share_of(host, reg.requested, static_cast<int>(modes.size())))) {
                must_give_back.push_back(other);
            }
        }
    }
    // _notify_budget_change() takes _lock itself, so the names are collected above and the calls
    // made after unlocking.
    lock.unlock();
    log()->info("ConnectionBudget: {} requested {} conns on {} (usage={}) \xE2\x86\x92 granted {}", mode,
                       max_conns, host, usage, budget);
    for (const auto& other : must_give_back) _notify_budget_change(host, other);
    return std::max(0, budget);
}

void ConnectionBudget::release_budget(const std::string& host_in, const std::string& mode) {
    const std::string host = host_key(host_in);
    std::vector<std::string> others;
    {
        std::lock_guard lock(_lock);
        if (auto it = _active.find(host); it != _active.end()) {
            // Ends the registration however many Grants still refer to it; their generation no
            // longer matches, so their own release does nothing. The mode's callback goes too and
            // must be registered again for a later use.
            it->second.erase(mode);
            if (it->second.empty()) _active.erase(it);
        }
        if (auto it = _callbacks.find(host); it != _callbacks.end()) {
            it->second.erase(mode);
            for (const auto& [other, cb] : it->second) others.push_back(other);
        }
    }
    _room_cv.notify_all();
    // With one user fewer, each remaining mode may have a larger share and is told to look again.
    for (const auto& other : others) _notify_budget_change(host, other);
    {
        std::lock_guard lock(_event_lock);
        _budget_released = true;
        // The serial changes under _event_lock, so a waiter cannot miss it between testing its
        // condition and going to sleep.
        ++_release_serial;
    }
    _event_cv.notify_all();
    log()->info("ConnectionBudget: {} released budget on {}", mode, host);
}

void ConnectionBudget::_release_holder(const std::string& host, const std::string& mode,
                                       std::uint64_t generation) noexcept {
    // Reached from Grant's destructor, where an escaping exception would end the program, so
    // failures are only logged.
    try {
        {
            std::lock_guard lock(_lock);
            auto it = _active.find(host);
            if (it == _active.end()) return;
            auto reg = it->second.find(mode);
            // Already released by release_budget (and maybe registered anew since).
            if (reg == it->second.end() || reg->second.generation != generation) return;
            // With two holders the first release leaves one and stops here; the second brings the
            // number to 0 and frees the host for this mode.
            if (--reg->second.holders > 0) return;
        }
        release_budget(host, mode);
    } catch (const std::exception& e) {
        log()->error("ConnectionBudget: release failed on {}: {}", host, e.what());
    } catch (...) {
        log()->error("ConnectionBudget: release failed on {}", host);
    }
}

void ConnectionBudget::shrink_budget(const std::string& host_in, const std::string& mode, int new_count) {
    const std::string host = host_key(host_in);
    int now = 0;
    {
        std::lock_guard lock(_lock);
        auto it = _active.find(host);
        if (it == _active.end()) return;
        auto reg = it->second.find(mode);
        if (reg == it->second.end()) return;
        // Lowers but never raises, with 1 as the floor: from 10, a new count of 4 gives 4, 15
        // leaves 10, and 0 gives 1. Waiters are not woken, because shares depend on the number of
        // users and not on what they hold.
        reg->second.granted = std::max(1, std::min(reg->second.granted, new_count));
        now = reg->second.granted;
    }
    log()->info("ConnectionBudget: {} now uses {} conns on {}", mode, now, host);
}

void ConnectionBudget::_shrink_holder(const std::string& host, const std::string& mode,
                                      std::uint64_t generation, int new_count) {
    {
        std::lock_guard lock(_lock);
        auto it = _active.find(host);
        if (it == _active.end()) return;
        auto reg = it->second.find(mode);
        // A Grant from an earlier registration must not shrink what the mode was granted since.
        if (reg == it->second.end() || reg->second.generation != generation) return;
    }
    shrink_budget(host, mode, new_count);
}

int ConnectionBudget::get_current_budget(const std::string& host_in, int max_conns, const std::string& mode,
                                         const std::string& usage) const {
    const std::string host = host_key(host_in);
    std::lock_guard lock(_lock);
    // Gives the share as of now without registering or waiting; it can be below granted() until
    // the mode has given connections back.
    return _fair_share(host, max_conns, mode, usage);
}

bool ConnectionBudget::is_other_mode_active(const std::string& host_in, const std::string& mode) const {
    const std::string host = host_key(host_in);
    std::lock_guard lock(_lock);
    auto it = _active.find(host);
    if (it == _active.end()) return false;
    for (const auto& [other, reg] : it->second) {
        if (other != mode) return true;
    }
    return false;
}

int ConnectionBudget::users(const std::string& host_in) const {
    const std::string host = host_key(host_in);
    std::lock_guard lock(_lock);
    auto it = _active.find(host);
    return it == _active.end() ? 0 : static_cast<int>(it->second.size());
}

int ConnectionBudget::granted(const std::string& host_in, const std::string& mode) const {
    const std::string host = host_key(host_in);
    std::lock_guard lock(_lock);
    auto it = _active.find(host);
    if (it == _active.end()) return 0;
    auto reg = it->second.find(mode);
    return reg == it->second.end() ? 0 : reg->second.granted;
}

int ConnectionBudget::granted_total(const std::string& host_in) const {
    const std::string host = host_key(host_in);
    std::lock_guard lock(_lock);
    auto it = _active.find(host);
    if (it == _active.end()) return 0;
    int total = 0;
    // The sum can exceed the host's count for a time: after a download holding 30 is joined by an
    // upload granted 15, it is 45 until the download shrinks.
    for (const auto& [mode, reg] : it->second) total += reg.granted;
    return total;
}

void ConnectionBudget::register_callback(const std::string& host_in, const std::string& mode, Callback callback) {
    const std::string host = host_key(host_in);
    std::lock_guard lock(_lock);
    // One callback per host and mode: a second registration replaces the first.
    _callbacks[host][mode] = std::move(callback);
}

bool ConnectionBudget::wait_for_budget_release(double timeout, std::stop_token stop) {
    std::unique_lock lock(_event_lock);
    _budget_released = false;
    // Only releases after this point count; an earlier one does not end the wait. The result is
    // true for a release and false for a time-out or stop.
    const std::uint64_t serial = _release_serial;
    // The clamp turns a negative timeout into 0 and keeps a huge one from overflowing the clock's
    // integer ticks.
    const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::clamp(timeout, 0.0, 3.15e8)));
    return _event_cv.wait_until(lock, stop, std::chrono::steady_clock::now() + wait,
                                [&] { return _release_serial != serial; });
}

void ConnectionBudget::_notify_budget_change(const std::string& host, const std::string& mode) {
    Callback callback;
    {
        std::lock_guard lock(_lock);
        auto it = _callbacks.find(host);
        if (it == _callbacks.end()) return;
        auto cb = it->second.find(mode);
        if (cb == it->second.end()) return;
        // The copy lets the callback run without _lock, so it may call back into the budget. It
        // may also still run just after release_budget() erased the entry, so what it captures
        // must live that long.
        callback = cb->second;
    }
    if (!callback) return;
    // A throwing callback is logged and dropped, so the callers' loops still reach the other
    // modes.
    try {
        callback();
    } catch (const std::exception& e) {
        log()->warn("Budget change callback error: {}", e.what());
    } catch (...) {
        log()->warn("Budget change callback error: unknown error");
    }
}

}  // namespace corvan
