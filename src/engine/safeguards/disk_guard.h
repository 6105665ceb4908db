#pragma once

// Tells before packing whether the volume that receives the archives has room: a minimum of
// free gigabytes below which packing pauses, and an emergency share of used space at or
// above which packing must not start. Every check queries the volume afresh; breaches are
// reported in the status map and the log, never as errors.
//
// Both disk queries are std::function members so tests can stand in for the volume.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "constants/constants.h"
#include "core/settings/settings_keys.h"
#include "core/system/json.h"

namespace corvan {

class ConfigManager;

// Stands for a breached disk threshold. The guard itself reports breaches only through its
// status map; the type exists for callers that want to raise one.
class DiskGuardAlert : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a disk query yields for the volume holding a path; all sizes in bytes, `free` being
// the space available for new files, `percent` the used share (0 to 100).
struct DiskUsage {
    std::uint64_t total = 0;
    std::uint64_t used = 0;
    std::uint64_t free = 0;
    double percent = 0.0;
};

// A threshold as the settings hold it: an integer stays an integer (shown as "20"), a real
// stays a real (shown as "20.0").
class GuardNumber {
public:
    GuardNumber(int value) : _value(value), _is_integer(true) {}
    GuardNumber(long value) : _value(static_cast<double>(value)), _is_integer(true) {}
    GuardNumber(long long value) : _value(static_cast<double>(value)), _is_integer(true) {}
    GuardNumber(double value) : _value(value), _is_integer(false) {}
    // Takes a number from the settings; throws std::invalid_argument for anything else.
    GuardNumber(const Json& value);
    // A threshold read through its settings key (integer or real as stored).
    GuardNumber(const settings::SettingNumber& value)
        : _value(value.integer ? static_cast<double>(static_cast<long long>(value.value)) : value.value),
          _is_integer(value.integer) {}

    double value() const noexcept { return _value; }
    bool is_integer() const noexcept { return _is_integer; }
    // The number written as it is held: "20", "20.0", "12.5".
    std::string text() const;

    bool operator==(const GuardNumber& other) const noexcept {
        return _value == other._value && _is_integer == other._is_integer;
    }

private:
    double _value;
    bool _is_integer;
};

class DiskGuard {
public:
    // Asks for the usage of the volume holding `path`. Throws std::system_error (or
    // std::filesystem::filesystem_error) for an operating-system error.
    using UsageQuery = std::function<DiskUsage(const std::string& path)>;

    static constexpr double BYTES_PER_GB = 1073741824.0;

    // `primary` answers first; only when it throws an operating-system error does
    // `fallback` answer (its `percent` is ignored and recomputed from used and free).
    // Empty queries mean the system's own (statvfs based).
    explicit DiskGuard(std::filesystem::path target_path,
                       GuardNumber min_free_gb = DISK_GUARD_DEFAULT_FREE_GB,
                       GuardNumber emergency_percent = DISK_EMERGENCY_PERCENT,
                       UsageQuery primary = {}, UsageQuery fallback = {});

    // A guard with the thresholds of the settings `disk_guard_min_free_gb` (default 20) and
    // `disk_emergency_percent` (default 90), read now; without settings, the defaults.
    // Throws std::invalid_argument when a setting holds something other than a number.
    static DiskGuard from_config(std::filesystem::path target_path, const ConfigManager* config);

    GuardNumber min_free_gb() const { return _min_free_gb; }
    // Stores max(1.0, value).
    void set_min_free_gb(GuardNumber value);
    GuardNumber emergency_percent() const { return _emergency_percent; }
    // Stores max(50.0, min(99.0, value)).
    void set_emergency_percent(GuardNumber value);

    const std::filesystem::path& target_path() const noexcept { return _target_path; }

    // The status map: "free_gb", "total_gb", "used_percent", "can_pack", "emergency",
    // "status" ("ok", "low", "emergency") and "message". Errors of the disk queries pass.
    Json check() const;
    bool can_pack() const;
    bool is_emergency() const;

    static std::string _format_message(double free_gb, double used_percent, bool can_pack,
                                       bool emergency);

    // The system's queries: the primary one (with the percent rounded to one decimal) and
    // the plain file-system usage used as fallback. Every disk figure the program judges or
    // shows comes from these two; while a VolumeUsageStandIn lives, both answer with it.
    static DiskUsage system_disk_usage(const std::string& path);
    static DiskUsage system_fs_usage(const std::string& path);
    // The operating system's own answers behind them, never a stand-in.
    static DiskUsage statvfs_usage(const std::string& path);
    static DiskUsage space_usage(const std::string& path);

private:
    DiskUsage _query() const;

    std::filesystem::path _target_path;
    GuardNumber _min_free_gb;
    GuardNumber _emergency_percent;
    UsageQuery _primary;
    UsageQuery _fallback;
};

// Puts other figures in place of the system's volume figures for as long as it lives, for
// every query of the process (guards, the download engine, the pages). Tests use it so that
// their outcome never depends on how full the machine's disk happens to be. Stand-ins nest:
// the newest answers, and dropping it brings the previous one back. Any thread may query
// meanwhile; make and drop stand-ins in last-in, first-out order.
class VolumeUsageStandIn {
public:
    explicit VolumeUsageStandIn(DiskGuard::UsageQuery query);
    ~VolumeUsageStandIn();
    VolumeUsageStandIn(const VolumeUsageStandIn&) = delete;
    VolumeUsageStandIn& operator=(const VolumeUsageStandIn&) = delete;

private:
    std::shared_ptr<const DiskGuard::UsageQuery> _previous;
};

}  // namespace corvan
