#pragma once

// The volume every disk query of a test process sees: a roomy, half-used disk. The
// program's guards judge the machine's disk, and a test must give the same answer on a
// build machine whose disk is 95 % full as on an empty one. Tests of the guards give
// their own figures (a query of the guard, or a VolumeUsageStandIn of their own, which
// nests over this one).

#include <cstdint>
#include <string>

#include "engine/safeguards/disk_guard.h"

namespace corvan::testing {

inline constexpr std::uint64_t ROOMY_VOLUME_TOTAL = 1ULL << 40;  // 1 TiB
inline constexpr std::uint64_t ROOMY_VOLUME_FREE = 1ULL << 39;   // 512 GiB

inline DiskUsage roomy_volume(const std::string&) {
    DiskUsage usage;
    usage.total = ROOMY_VOLUME_TOTAL;
    usage.free = ROOMY_VOLUME_FREE;
    usage.used = ROOMY_VOLUME_TOTAL - ROOMY_VOLUME_FREE;
    usage.percent = 50.0;
    return usage;
}

}  // namespace corvan::testing
