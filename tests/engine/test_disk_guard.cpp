#include "engine/safeguards/disk_guard.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <system_error>

#include "app/download/nzb_intake.h"
#include "core/settings/config_manager.h"
#include "engine/download/usenet_downloader.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using testing::LogCapture;
using testing::ScratchDir;

constexpr const char* LOGGER = "src.engine.disk_guard";
constexpr double GB = 1073741824.0;

std::uint64_t gb(double value) { return static_cast<std::uint64_t>(std::llround(value * GB)); }

// A volume of `total_gb` with `free_gb` available and the given used share.
DiskGuard::UsageQuery volume(double total_gb, double free_gb, double percent) {
    return [=](const std::string&) {
        DiskUsage u;
        u.total = gb(total_gb);
        u.free = gb(free_gb);
        u.used = u.total - u.free;
        u.percent = percent;
        return u;
    };
}

struct BoundaryCase {
    const char* name;
    double free_gb;
    double percent;
    GuardNumber min_free;
    GuardNumber emergency_at;
    const char* status;
    const char* message;
    const char* log_line;  // the single expected line, "" for none
};

// Shows the case by its name in test output.
inline void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.name; }

class DiskGuardBoundaries : public ::testing::TestWithParam<BoundaryCase> {};

TEST_P(DiskGuardBoundaries, StatusMessageAndLogLine) {
    const BoundaryCase& c = GetParam();
    LogCapture logs;
    DiskGuard guard("/volume", c.min_free, c.emergency_at, volume(100, c.free_gb, c.percent));
    const Json map = guard.check();

    const std::string status = c.status;
    EXPECT_EQ(map["status"], status);
    EXPECT_EQ(map["can_pack"], status == "ok");
    EXPECT_EQ(map["emergency"], status == "emergency");
    EXPECT_EQ(map["message"], c.message);
    const auto lines = logs.from(LOGGER);
    if (std::string(c.log_line).empty()) {
        EXPECT_TRUE(lines.empty());
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, c.log_line);
        EXPECT_EQ(lines[0].level, status == "emergency" ? spdlog::level::critical : spdlog::level::warn);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiskGuardBoundaries,
    ::testing::Values(
        BoundaryCase{"free_equal_to_minimum_packs", 20.0, 80.0, 20, 90, "ok",
                     "\xE2\x9C\x93 Disk OK: 20.0 GB free (80.0% used)", ""},
        BoundaryCase{"just_below_minimum_is_low", 19.96, 80.04, 20, 90, "low",
                     "\xE2\x9A\xA0 Low space: 20.0 GB free. Packing paused.",
                     "Disk Guard: Packing paused. Free: 20.0 GB < 20 GB minimum."},
        BoundaryCase{"used_equal_to_threshold_is_emergency", 50.0, 90.0, 20, 90, "emergency",
                     "\xE2\x9B\x94 EMERGENCY: Disk 90.0% full! Free: 50.0 GB",
                     "DISK EMERGENCY: 90.0% used (threshold: 90%). Free: 50.0 GB"},
        BoundaryCase{"just_below_threshold_is_not", 50.0, 89.99, 20, 90, "ok",
                     "\xE2\x9C\x93 Disk OK: 50.0 GB free (90.0% used)", ""},
        BoundaryCase{"low_and_emergency_logs_only_critical", 5.0, 95.0, 20, 90, "emergency",
                     "\xE2\x9B\x94 EMERGENCY: Disk 95.0% full! Free: 5.0 GB",
                     "DISK EMERGENCY: 95.0% used (threshold: 90%). Free: 5.0 GB"},
        BoundaryCase{"real_thresholds_keep_their_decimal", 12.0, 88.0, 12.5, 92.0, "low",
                     "\xE2\x9A\xA0 Low space: 12.0 GB free. Packing paused.",
                     "Disk Guard: Packing paused. Free: 12.0 GB < 12.5 GB minimum."},
        BoundaryCase{"real_threshold_shows_point_zero", 1.0, 95.5, 20.0, 95.0, "emergency",
                     "\xE2\x9B\x94 EMERGENCY: Disk 95.5% full! Free: 1.0 GB",
                     "DISK EMERGENCY: 95.5% used (threshold: 95.0%). Free: 1.0 GB"},
        BoundaryCase{"threshold_zero_is_always_emergency", 90.0, 0.0, 20, 0, "emergency",
                     "\xE2\x9B\x94 EMERGENCY: Disk 0.0% full! Free: 90.0 GB",
                     "DISK EMERGENCY: 0.0% used (threshold: 0%). Free: 90.0 GB"},
        BoundaryCase{"minimum_zero_refuses_only_emergencies", 0.0, 89.0, 0, 90, "ok",
                     "\xE2\x9C\x93 Disk OK: 0.0 GB free (89.0% used)", ""}),
    [](const ::testing::TestParamInfo<BoundaryCase>& info) { return std::string(info.param.name); });

TEST(DiskGuard, MapValuesAreRoundedAndInOrder) {
    DiskGuard guard("/volume", 20, 90, volume(100, 15.36, 84.64));
    const Json map = guard.check();
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"free_gb", "total_gb", "used_percent", "can_pack", "emergency", "status",
                                              "message"}));
    EXPECT_DOUBLE_EQ(map["free_gb"].get<double>(), 15.36);
    EXPECT_DOUBLE_EQ(map["total_gb"].get<double>(), 100.0);
    EXPECT_DOUBLE_EQ(map["used_percent"].get<double>(), 84.6);
    EXPECT_EQ(map["message"], "\xE2\x9A\xA0 Low space: 15.4 GB free. Packing paused.");
    // can_pack and is_emergency are full checks of their own.
    LogCapture logs;
    EXPECT_FALSE(guard.can_pack());
    EXPECT_FALSE(guard.can_pack());
    EXPECT_FALSE(guard.is_emergency());
    EXPECT_EQ(logs.from(LOGGER, "Packing paused").size(), 3u);
}

TEST(DiskGuard, FallbackAnswersOnlyOperatingSystemErrors) {
    int fallback_calls = 0;
    auto os_failure = [](const std::string& path) -> DiskUsage {
        throw std::system_error(std::make_error_code(std::errc::permission_denied), path);
    };
    auto empty_volume = [&](const std::string&) {
        ++fallback_calls;
        return DiskUsage{0, 0, 0, 42.0};  // the fallback's own percent is not used
    };
    DiskGuard empty("/volume", 20, 100, os_failure, empty_volume);
    const Json map = empty.check();
    EXPECT_EQ(fallback_calls, 1);
    EXPECT_DOUBLE_EQ(map["used_percent"].get<double>(), 100.0);  // nothing used and nothing free
    EXPECT_EQ(map["status"], "emergency");

    // The share counts used + available only; space the volume holds back is left out.
    auto reserved = [](const std::string&) { return DiskUsage{gb(100), gb(30), gb(60), 0.0}; };
    DiskGuard guard("/volume", 20, 90, os_failure, reserved);
    EXPECT_DOUBLE_EQ(guard.check()["used_percent"].get<double>(), 33.3);

    // Any other kind of failure passes straight out, without the fallback.
    fallback_calls = 0;
    auto broken = [](const std::string&) -> DiskUsage { throw std::runtime_error("facility broken"); };
    DiskGuard no_fallback("/volume", 20, 90, broken, empty_volume);
    EXPECT_THROW(no_fallback.check(), std::runtime_error);
    EXPECT_EQ(fallback_calls, 0);
}

TEST(DiskGuard, RealVolume) {
    ScratchDir dir("disk-guard");
    DiskGuard guard(dir.path(), 0, 100, &DiskGuard::statvfs_usage, &DiskGuard::space_usage);
    const Json map = guard.check();
    EXPECT_GT(map["total_gb"].get<double>(), 0.0);
    EXPECT_GE(map["free_gb"].get<double>(), 0.0);
    EXPECT_LE(map["free_gb"].get<double>(), map["total_gb"].get<double>());
    EXPECT_GE(map["used_percent"].get<double>(), 0.0);
    EXPECT_LE(map["used_percent"].get<double>(), 100.0);

    // A path that does not exist: the system error passes out and nothing is logged.
    LogCapture logs;
    DiskGuard missing(dir / "no" / "such" / "folder", 20, 90, &DiskGuard::statvfs_usage, &DiskGuard::space_usage);
    EXPECT_THROW(missing.check(), std::system_error);
    EXPECT_THROW(missing.can_pack(), std::system_error);
    EXPECT_THROW(missing.is_emergency(), std::system_error);
    EXPECT_TRUE(logs.from(LOGGER).empty());
}

// Every disk figure the program judges or shows comes from the system's volume figures, so
// one stand-in decides them all: the guards of the upload and the download, the download
// page's own check and the RAM folder's room.
TEST(DiskGuard, EveryDiskQueryOfTheProgramAsksTheSystemsVolumeFigures) {
    ScratchDir dir("disk-guard-stand-in");
    const VolumeUsageStandIn full(volume(100, 0.5, 99.5));

    EXPECT_TRUE(DiskGuard(dir.path()).is_emergency());
    EXPECT_EQ(DiskGuard::system_fs_usage(dir.path().string()).free, gb(0.5));

    const auto engine = query_disk_usage(dir.path());
    ASSERT_TRUE(engine.has_value());
    EXPECT_EQ(engine->free, static_cast<double>(gb(0.5)));
    EXPECT_EQ(engine->used, static_cast<double>(gb(99.5)));

    const auto page = system_disk_figures(dir.path());
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->free, static_cast<double>(gb(0.5)));

    {
        // Stand-ins nest; dropping one brings the previous back.
        const VolumeUsageStandIn roomy(volume(100, 60, 40));
        EXPECT_FALSE(DiskGuard(dir.path()).is_emergency());
    }
    EXPECT_TRUE(DiskGuard(dir.path()).is_emergency());
}

TEST(DiskGuard, AccessorsClampWhileTheConstructorDoesNot) {
    DiskGuard guard("/volume", 0, 0, volume(100, 50, 50));
    EXPECT_EQ(guard.min_free_gb(), GuardNumber(0));
    EXPECT_EQ(guard.emergency_percent(), GuardNumber(0));

    struct Case {
        GuardNumber in;
        GuardNumber min_free;
        GuardNumber emergency;
    };
    const Case cases[] = {
        {0.5, 1.0, 50.0}, {1, 1.0, 50.0}, {30, 30, 50.0}, {10, 10, 50.0},
        {50, 50, 50.0},   {75, 75, 75},   {99, 99, 99.0}, {120, 120, 99.0},
    };
    for (const Case& c : cases) {
        guard.set_min_free_gb(c.in);
        guard.set_emergency_percent(c.in);
        EXPECT_EQ(guard.min_free_gb(), c.min_free) << c.in.text();
        EXPECT_EQ(guard.emergency_percent(), c.emergency) << c.in.text();
    }
}

TEST(DiskGuard, ThresholdsFromSettingsKeepTheirNumberKind) {
    EXPECT_EQ(GuardNumber(Json(20)).text(), "20");
    EXPECT_EQ(GuardNumber(Json(20.0)).text(), "20.0");
    EXPECT_EQ(GuardNumber(Json(12.5)).text(), "12.5");
    EXPECT_THROW(GuardNumber(Json("20")), std::invalid_argument);
}

TEST(DiskGuard, ThresholdsReadFromTheSettings) {
    ScratchDir dir("disk-guard");
    ConfigManager config(dir.path());
    config.load();
    const DiskGuard defaults = DiskGuard::from_config(dir.path(), &config);
    EXPECT_EQ(defaults.min_free_gb(), GuardNumber(20));
    EXPECT_EQ(defaults.emergency_percent(), GuardNumber(90));

    config.set("disk_guard_min_free_gb", 12.5);
    config.set("disk_emergency_percent", 95);
    const DiskGuard guard = DiskGuard::from_config(dir.path(), &config);
    EXPECT_EQ(guard.min_free_gb().text(), "12.5");
    EXPECT_EQ(guard.emergency_percent().text(), "95");
    // Read through the typed keys: a threshold kept as text counts (it used to end the
    // controller's construction with an error).
    config.set("disk_guard_min_free_gb", "25");
    config.set("disk_emergency_percent", " 92.5 ");
    const DiskGuard text = DiskGuard::from_config(dir.path(), &config);
    EXPECT_EQ(text.min_free_gb(), GuardNumber(25));
    EXPECT_EQ(text.emergency_percent().text(), "92.5");

    EXPECT_EQ(DiskGuard::from_config(dir.path(), nullptr).min_free_gb(), GuardNumber(20));
}

}  // namespace
}  // namespace corvan
