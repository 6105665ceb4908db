// The disk guard's texts and rounded values keep "." as the decimal point under a
// desktop locale that writes a comma (the GUI lets the C library follow it).

#include <gtest/gtest.h>

#include <cmath>

#include "engine/safeguards/disk_guard.h"
#include "support/comma_locale.h"
#include "support/log_capture.h"

namespace corvan {
namespace {

// The query ignores the path and always reports the same figures. `percent` is passed in, not
// derived from the sizes, so callers must keep them consistent: 100 total with 15.36 free goes
// with 84.64.
DiskGuard::UsageQuery fixed_volume(double total_gb, double free_gb, double percent) {
    return [=](const std::string&) {
        constexpr double GB = 1073741824.0;
        DiskUsage u;
        u.total = static_cast<std::uint64_t>(std::llround(total_gb * GB));
        u.free = static_cast<std::uint64_t>(std::llround(free_gb * GB));
        u.used = u.total - u.free;
        u.percent = percent;
        return u;
    };
}

TEST(DiskGuardUnderCommaLocale, MessagesAndRoundedValuesKeepTheDecimalPoint) {
    testing::CommaDecimalLocale locale;
    // The skip leaves the test here, so a machine without such a locale doesn't count as a pass.
    if (!locale.active()) GTEST_SKIP() << "no comma-decimal locale could be compiled here";

    testing::LogCapture logs;
    // 15.36 is below the 20 GB minimum while 84.64 stays under 90, so this gives the pause
    // warning, not the emergency.
    const DiskGuard low("/volume", 20, 90, fixed_volume(100, 15.36, 84.64));
    const Json map = low.check();
    EXPECT_DOUBLE_EQ(map["free_gb"].get<double>(), 15.36);
    EXPECT_DOUBLE_EQ(map["used_percent"].get<double>(), 84.6);
    EXPECT_EQ(map["message"], "\xE2\x9A\xA0 Low space: 15.4 GB free. Packing paused.");
    const auto warned = logs.from("src.engine.disk_guard");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].message, "Disk Guard: Packing paused. Free: 15.4 GB < 20 GB minimum.");

    // Both limits are crossed and the emergency text wins. 4.25 and 95.75 are exact binary ties,
    // which round to the even digit: 4.2 and 95.8.
    const DiskGuard full("/volume", 20, 90, fixed_volume(100, 4.25, 95.75));
    EXPECT_EQ(full.check()["message"], "\xE2\x9B\x94 EMERGENCY: Disk 95.8% full! Free: 4.2 GB");

    const DiskGuard fine("/volume", 20, 90, fixed_volume(100, 50.5, 49.5));
    EXPECT_EQ(fine.check()["message"], "\xE2\x9C\x93 Disk OK: 50.5 GB free (49.5% used)");
}

}  // namespace
}  // namespace corvan
