#include "engine/safeguards/disk_guard.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/settings/config_manager.h"
#include "core/system/logging.h"

namespace corvan {

CORVAN_MODULE_LOGGER("src.engine.disk_guard")


namespace {

// Fixed-point text with `digits` decimals, rounded from the exact binary value with ties
// to even, as the rest of the program's number texts are. std::to_chars and
// std::from_chars always use "." as the decimal point: printf and strtod would follow the
// C library's locale, which the GUI sets from the desktop ("12,3 GB" on a German one).
std::string fixed(double value, int digits) {
    if (!std::isfinite(value)) return fmt::format("{}", value);
    char buffer[400];  // room for every finite double with a few decimals
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    // Reached when so many decimals are asked for that the buffer overflows; fmt also writes "."
    // here, whatever the locale.
    if (ec != std::errc()) return fmt::format("{:.{}f}", value, digits);
    return std::string(buffer, end);
}

// Rounds by way of the decimal text, so a reported number agrees with the printed one: 12.25 to
// one decimal is a tie, becomes "12.2" and is read back as 12.2.
double round_to(double value, int digits) {
    if (!std::isfinite(value)) return value;
    const std::string text = fixed(value, digits);
    double rounded = value;
    std::from_chars(text.data(), text.data() + text.size(), rounded);
    return rounded;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// GuardNumber

GuardNumber::GuardNumber(const Json& value) {
    if (value.is_number_integer()) {
        // Unsigned values are read as unsigned, so one beyond the signed range does not turn
        // negative.
        _value = value.is_number_unsigned() ? static_cast<double>(value.get<unsigned long long>())
                                            : static_cast<double>(value.get<long long>());
        _is_integer = true;
    } else if (value.is_number_float()) {
        _value = value.get<double>();
        _is_integer = false;
    } else {
        throw std::invalid_argument("disk guard threshold is not a number: " + value.dump());
    }
}

std::string GuardNumber::text() const {
    if (_is_integer) return fmt::format("{}", static_cast<long long>(_value));
    std::string s = fmt::format("{}", _value);
    // fmt may write the real 20.0 as "20", which would look like an integer threshold. The "n" in
    // the set leaves "inf" and "nan" alone, the "e" exponent forms.
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

// ---------------------------------------------------------------------------------------
// DiskGuard

DiskGuard::DiskGuard(std::filesystem::path target_path, GuardNumber min_free_gb, GuardNumber emergency_percent,
                     UsageQuery primary, UsageQuery fallback)
    : _target_path(std::move(target_path)),
      _min_free_gb(min_free_gb),
      _emergency_percent(emergency_percent),
      _primary(primary ? std::move(primary) : UsageQuery(&DiskGuard::system_disk_usage)),
      _fallback(fallback ? std::move(fallback) : UsageQuery(&DiskGuard::system_fs_usage)) {}

DiskGuard DiskGuard::from_config(std::filesystem::path target_path, const ConfigManager* config) {
    if (config == nullptr) return DiskGuard(std::move(target_path));
    return DiskGuard(std::move(target_path), GuardNumber(settings::get(*config, settings::DISK_GUARD_MIN_FREE_GB)),
                     GuardNumber(settings::get(*config, settings::as_number(settings::DISK_EMERGENCY_PERCENT))));
}

void DiskGuard::set_min_free_gb(GuardNumber value) {
    // A value at or below the bound is replaced by the real 1.0, so even an integer 1 is shown as
    // "1.0" afterwards.
    _min_free_gb = value.value() <= 1.0 ? GuardNumber(1.0) : value;
}

void DiskGuard::set_emergency_percent(GuardNumber value) {
    if (value.value() >= 99.0)
        _emergency_percent = GuardNumber(99.0);
    else if (value.value() <= 50.0)
        _emergency_percent = GuardNumber(50.0);
    else
        _emergency_percent = value;
}

namespace {

std::mutex g_stand_in_mutex;
std::shared_ptr<const DiskGuard::UsageQuery> g_stand_in;

std::shared_ptr<const DiskGuard::UsageQuery> current_stand_in() {
    std::lock_guard lock(g_stand_in_mutex);
    return g_stand_in;
}

}  // namespace

VolumeUsageStandIn::VolumeUsageStandIn(DiskGuard::UsageQuery query) {
    auto next = std::make_shared<const DiskGuard::UsageQuery>(std::move(query));
    std::lock_guard lock(g_stand_in_mutex);
    _previous = std::exchange(g_stand_in, std::move(next));
}

VolumeUsageStandIn::~VolumeUsageStandIn() {
    std::lock_guard lock(g_stand_in_mutex);
    // Restores whatever was current at construction, which is why the order matters: with A then B
    // made, dropping A first would silence B, and dropping B would then bring A's query back for
    // good.
    g_stand_in = std::move(_previous);
}

DiskUsage DiskGuard::system_disk_usage(const std::string& path) {
    if (const auto stand_in = current_stand_in()) return (*stand_in)(path);
    return statvfs_usage(path);
}

DiskUsage DiskGuard::statvfs_usage(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path);
    // statvfs counts its blocks in units of f_frsize, not f_bsize.
    const std::uint64_t frsize = st.f_frsize;
    DiskUsage usage;
    usage.total = static_cast<std::uint64_t>(st.f_blocks) * frsize;
    // Includes blocks reserved for root, while `free` leaves them out. With 100 units in total, 10
    // free and 5 of them available, used is 90 and the share is 90 / 95, or 94.7 percent.
    const std::uint64_t free_for_root = static_cast<std::uint64_t>(st.f_bfree) * frsize;
    usage.free = static_cast<std::uint64_t>(st.f_bavail) * frsize;
    usage.used = usage.total - free_for_root;
    // The share counts only what ordinary users can reach: used + available.
    const std::uint64_t total_user = usage.used + usage.free;
    usage.percent = total_user > 0 ? round_to(static_cast<double>(usage.used) / total_user * 100.0, 1) : 0.0;
    return usage;
}

DiskUsage DiskGuard::system_fs_usage(const std::string& path) {
    if (const auto stand_in = current_stand_in()) return (*stand_in)(path);
    return space_usage(path);
}

DiskUsage DiskGuard::space_usage(const std::string& path) {
    const auto info = std::filesystem::space(path);  // throws filesystem_error
    DiskUsage usage;
    usage.total = info.capacity;
    usage.free = info.available;
    usage.used = info.capacity - info.free;
    // `percent` stays 0 here; _query works it out from used and free.
    return usage;
}

DiskUsage DiskGuard::_query() const {
    const std::string path = _target_path.string();
    try {
        // filesystem_error derives from system_error and is caught too; any other exception
        // reaches the caller.
        return _primary(path);
    } catch (const std::system_error&) {
        // Operating-system errors only: the plain file-system query answers instead.
    }
    DiskUsage usage = _fallback(path);
    const double effective_total = static_cast<double>(usage.used) + static_cast<double>(usage.free);
    // A volume with nothing used and nothing available counts as full, not as empty.
    usage.percent = effective_total > 0 ? static_cast<double>(usage.used) / effective_total * 100.0 : 100.0;
    return usage;
}

Json DiskGuard::check() const {
    const DiskUsage usage = _query();
    const double free_gb = static_cast<double>(usage.free) / BYTES_PER_GB;
    const double total_gb = static_cast<double>(usage.total) / BYTES_PER_GB;
    const double used_percent = usage.percent;

    // The system's primary query has already rounded to one decimal, so 89.96 arrives as 90.0 and
    // meets a threshold of 90; the fallback's share is unrounded and would not.
    const bool emergency = used_percent >= _emergency_percent.value();
    if (emergency) {
        log()->critical("DISK EMERGENCY: {}% used (threshold: {}%). Free: {} GB", fixed(used_percent, 1),
                              _emergency_percent.text(), fixed(free_gb, 1));
    }
    // Exactly the minimum is enough, but an emergency overrules any amount of free space: 100 GB
    // free on a volume past its threshold still blocks packing.
    const bool can_pack = free_gb >= _min_free_gb.value() && !emergency;
    if (!can_pack && !emergency) {
        log()->warn("Disk Guard: Packing paused. Free: {} GB < {} GB minimum.", fixed(free_gb, 1),
                          _min_free_gb.text());
    }
    const char* status = can_pack ? "ok" : (emergency ? "emergency" : "low");

    Json result = Json::object();
    // Rounding is for the report only. With 19.996 GB free and a minimum of 20, the map shows 20.0
    // yet can_pack is false.
    result["free_gb"] = round_to(free_gb, 2);
    result["total_gb"] = round_to(total_gb, 2);
    result["used_percent"] = round_to(used_percent, 1);
    result["can_pack"] = can_pack;
    result["emergency"] = emergency;
    result["status"] = status;
    result["message"] = _format_message(free_gb, used_percent, can_pack, emergency);
    return result;
}

// Runs a whole check, log entry included. A caller that needs several answers should take them
// from one check() map, since separate calls may see different disk states.
bool DiskGuard::can_pack() const { return check()["can_pack"].get<bool>(); }

bool DiskGuard::is_emergency() const { return check()["emergency"].get<bool>(); }

std::string DiskGuard::_format_message(double free_gb, double used_percent, bool can_pack, bool emergency) {
    // Tested first because can_pack is false in an emergency as well, and the low-space text would
    // hide it.
    if (emergency)
        return "\xE2\x9B\x94 EMERGENCY: Disk " + fixed(used_percent, 1) + "% full! Free: " + fixed(free_gb, 1) + " GB";
    if (!can_pack) return "\xE2\x9A\xA0 Low space: " + fixed(free_gb, 1) + " GB free. Packing paused.";
    return "\xE2\x9C\x93 Disk OK: " + fixed(free_gb, 1) + " GB free (" + fixed(used_percent, 1) + "% used)";
}

}  // namespace corvan
