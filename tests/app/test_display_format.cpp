// The controller's text makers and the size text of an update record.

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "app/app_controller.h"
#include "app/display_format.h"
#include "app/update_checker.h"
#include "support/comma_locale.h"

namespace corvan {
namespace {

// Compares the texts for sizes, speeds, durations and update records with tables of expected
// results, placing values on both sides of unit borders and on rounding ties. The controller's
// makers are called on the class, so no AppController is built, and an UpdateInfo needs only its
// size_bytes set. The last test repeats some of the values under a comma-decimal locale.
TEST(DisplayFormat, SizesFollowTheUnscaledValue) {
    // The unit is chosen before rounding: 1048575 is one short of a MB, so it stays in KB and
    // 1023.999 prints as 1024.0 KB. GB is the largest unit, and negative values print as bytes.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},
        {1536, "1.5 KB"},    {1048575, "1024.0 KB"},    {1048576, "1.0 MB"},
        {1073741823, "1024.0 MB"}, {1073741824, "1.00 GB"}, {1099511627776LL, "1024.00 GB"},
        {-5, "-5 B"},        {1126, "1.1 KB"},  // 1.099609375 rounds up
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(AppController::_format_size(bytes), text) << bytes;
}

TEST(DisplayFormat, SpeedsRoundTiesToEven) {
    // 1023.5 rounds to the even 1024 but keeps B/s, since the unrounded value is below 1024.
    const std::pair<double, const char*> cases[] = {
        {0, "0 B/s"},       {1023.4, "1023 B/s"}, {1023.5, "1024 B/s"}, {1022.5, "1022 B/s"},
        {1024, "1.0 KB/s"}, {1048576, "1.0 MB/s"},
        // 0.25 KB/s steps: 1.25 and 1.75 are exact in binary and go to the even digit.
        {1280, "1.2 KB/s"}, {1792, "1.8 KB/s"}, {-2.0, "-2 B/s"},
    };
    for (const auto& [bps, text] : cases) EXPECT_EQ(AppController::_format_speed(bps), text) << bps;
    EXPECT_EQ(AppController::_format_speed(std::nan("")), "\u2014");
}

TEST(DisplayFormat, Durations) {
    // Fractions are cut off, not rounded, and only the two largest units show: 90061 is 1 d 1 h 1
    // min 1 s and prints as 1 d 1 h.
    const std::pair<double, const char*> cases[] = {
        {0, "0 s"},          {0.5, "0 s"},         {1.5, "1 s"},              {59.4, "59 s"},
        {59.5, "59 s"},       {60, "1 min 0 s"},    {61.9, "1 min 1 s"},       {3599.9, "59 min 59 s"},
        {3600, "1 h 0 min"},  {3661, "1 h 1 min"},  {90061, "1 d 1 h"},        {-75, "0 s"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(AppController::_format_duration(seconds), text) << seconds;
}

TEST(DisplayFormat, NowIsLocalTimeToTheSecond) {
    EXPECT_TRUE(std::regex_match(AppController::_now_str(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
}

TEST(DisplayFormat, UpdateSizeText) {
    // Unlike _format_size, KB has no decimals and GB has one. Ties go to the even digit: 2560 is
    // 2.5 KB and gives 2 KB, 1310720 is 1.25 MB and gives 1.2 MB.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 B"},           {1023, "1023 B"},       {1024, "1 KB"},         {1536, "2 KB"},
        {2560, "2 KB"},       {1048575, "1024 KB"},   {1048576, "1.0 MB"},    {1310720, "1.2 MB"},
        {123456789, "117.7 MB"}, {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}, {1610612736, "1.5 GB"},
        {-5, "-5 B"},
    };
    for (const auto& [bytes, text] : cases) {
        UpdateInfo info;
        info.size_bytes = bytes;
        EXPECT_EQ(info.size_str(), text) << bytes;
    }
}

// A German desktop makes the C library write decimal commas; the texts keep their point.
TEST(DisplayFormat, TextsKeepTheDecimalPointUnderACommaLocale) {
    testing::CommaDecimalLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale available";
    EXPECT_EQ(AppController::_format_size(1536), "1.5 KB");
    EXPECT_EQ(AppController::_format_speed(1048576), "1.0 MB/s");
    EXPECT_EQ(AppController::_format_duration(1.5), "1 s");
    UpdateInfo info;
    info.size_bytes = 1610612736;
    EXPECT_EQ(info.size_str(), "1.5 GB");
}

}  // namespace
}  // namespace corvan
