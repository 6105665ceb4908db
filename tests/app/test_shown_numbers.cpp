// Sizes, speeds and decimals the interface shows: the language's decimal mark and unit words
// through every formatter, while log lines keep the English form.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/dashboard/cache_cleanup.h"
#include "app/dashboard/queue_view.h"
#include "app/display_format.h"
#include "app/download/download_post.h"
#include "app/feeds/feed_item.h"
#include "app/remote/ftp_listing.h"
#include "app/speedtest/speed_test.h"
#include "app/stats/stats_model.h"
#include "app/update_checker.h"
#include "i18n/shown_numbers.h"
#include "i18n/translator.h"

namespace corvan {
namespace {

Translator locale_tr(const char* language) {
    return Translator(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", language);
}

// Shows numbers in `language` for the test's time, then the start-up form again.
struct ShownIn {
    explicit ShownIn(const char* language) { set_shown_numbers(NumberStyle::of(locale_tr(language))); }
    ~ShownIn() { set_shown_numbers(NumberStyle{}); }
};

TEST(ShownNumbers, EachLanguageHasItsMarkAndUnitWords) {
    const struct {
        const char* language;
        const char* size;   // 65.8 GiB at one decimal
        const char* speed;  // 1.5 MiB/s
    } cases[] = {{"en", "65.8 GB", "1.5 MB/s"}, {"de", "65,8 GB", "1,5 MB/s"}, {"fr", "65,8 Go", "1,5 Mo/s"},
                 {"ru", "65,8 ГБ", "1,5 МБ/с"}, {"nl", "65,8 GB", "1,5 MB/s"}, {"es", "65,8 GB", "1,5 MB/s"},
                 {"it", "65,8 GB", "1,5 MB/s"}};
    for (const auto& c : cases) {
        const NumberStyle style = NumberStyle::of(locale_tr(c.language));
        EXPECT_EQ(style.amount(65.8, 1, ByteUnit::GB), c.size) << c.language;
        EXPECT_EQ(style.amount(1.5, 1, ByteUnit::MB, true), c.speed) << c.language;
    }
    // Rounded correctly whatever the mark: 0.125 is exact and goes to the even digit.
    EXPECT_EQ(NumberStyle::of(locale_tr("fr")).number(0.125, 2), "0,12");
    EXPECT_EQ(NumberStyle::of(locale_tr("fr")).marked("1.25"), "1,25");
    // Before start-up sets a language, and for log lines: the English form.
    EXPECT_EQ(NumberStyle{}.amount(65.8, 1, ByteUnit::GB), "65.8 GB");
}

// Every formatter of the interface writes through the shown style.
TEST(ShownNumbers, EveryFormatterShowsTheLanguagesNumbers) {
    ShownIn french("fr");
    constexpr std::int64_t GIB = 1073741824;
    const std::int64_t big = GIB * 658 / 10;  // 65.8 GiB
    EXPECT_EQ(format_size(big), "65,80 Go");
    EXPECT_EQ(format_size(512), "512 o");
    EXPECT_EQ(format_speed(1.5 * 1048576), "1,5 Mo/s");
    EXPECT_EQ(feeds::size_text(big), "65,8 Go");
    EXPECT_EQ(remote::table_size_text(big), "65,80 Go");
    EXPECT_EQ(remote::progress_size_text(1536 * 1024), "1,5 Mo");
    EXPECT_EQ(format_dl_size(1536), "1,5 Ko");
    EXPECT_EQ(progress_speed_text(1.5 * 1048576), "1,5 Mo/s");
    EXPECT_EQ(dash::download_size_text(big), "65,80 Go");
    EXPECT_EQ(cache::format_size(big), "65,8 Go");
    EXPECT_EQ(stats::format_bytes(static_cast<double>(big)), "65,8 Go");
    EXPECT_EQ(speedtest::format_bytes_rate(2.5 * 1048576), "2,5 Mo/s");
    UpdateInfo info;
    info.size_bytes = 12 * 1048576;
    EXPECT_EQ(info.size_str(), "12,0 Mo");
    // A log line keeps the English form.
    EXPECT_EQ(format_size(big, NumberStyle{}), "65.80 GB");
    EXPECT_EQ(feeds::size_text(big, NumberStyle{}), "65.8 GB");
}

// Durations in each language: unit words from its locale file, never English letters, and
// every duration formatter (statistics cards, the webhook's {duration}, the download's
// duration) writes the same form.
TEST(ShownNumbers, DurationsWriteTheLanguagesUnitWords) {
    const double seconds[] = {0, 59, 3 * 3600 + 12 * 60, 2 * 86400 + 5 * 3600, 154};
    const struct {
        const char* language;
        std::vector<std::string> expected;  // one per value above
    } cases[] = {
        {"en", {"0 s", "59 s", "3 h 12 min", "2 d 5 h", "2 min 34 s"}},
        {"de", {"0 s", "59 s", "3 h 12 min", "2 d 5 h", "2 min 34 s"}},
        {"ru", {"0 с", "59 с", "3 ч 12 мин", "2 дн 5 ч", "2 мин 34 с"}},
        {"nl", {"0 s", "59 s", "3 u 12 min", "2 d 5 u", "2 min 34 s"}},
        {"fr", {"0 s", "59 s", "3 h 12 min", "2 j 5 h", "2 min 34 s"}},
        {"es", {"0 s", "59 s", "3 h 12 min", "2 d 5 h", "2 min 34 s"}},
        {"it", {"0 s", "59 s", "3 h 12 min", "2 g 5 h", "2 min 34 s"}},
    };
    for (const auto& c : cases) {
        ShownIn shown(c.language);
        for (std::size_t i = 0; i < std::size(seconds); ++i) {
            SCOPED_TRACE(std::string(c.language) + " " + std::to_string(seconds[i]));
            EXPECT_EQ(shown_numbers().duration(seconds[i]), c.expected[i]);
            EXPECT_EQ(stats::format_duration(seconds[i]), c.expected[i]);
            EXPECT_EQ(format_duration(seconds[i]), c.expected[i]);
            if (seconds[i] > 0) EXPECT_EQ(format_dl_duration(seconds[i]), c.expected[i]);
        }
    }
    // A log line keeps the English form.
    EXPECT_EQ(NumberStyle{}.duration(3 * 3600 + 12 * 60), "3 h 12 min");
}

// One percent form per language: the dashboard's figure and the spin boxes' suffix agree.
TEST(ShownNumbers, EachLanguageHasOnePercentForm) {
    const std::string nbsp = "\u00a0";
    const struct {
        const char* language;
        std::string shown;  // 40 at no decimal
    } cases[] = {{"en", "40%"},          {"nl", "40%"},          {"it", "40%"},          {"de", "40" + nbsp + "%"},
                 {"fr", "40" + nbsp + "%"}, {"ru", "40" + nbsp + "%"}, {"es", "40" + nbsp + "%"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        const NumberStyle style = NumberStyle::of(locale_tr(c.language));
        EXPECT_EQ(style.percent(40, 0), c.shown);
        EXPECT_EQ(style.percent_prefix + "40" + style.percent_suffix, c.shown);
        // The locale's own texts around a percentage write the same form.
        const std::string limit = locale_tr(c.language).t("dashboard.disk_limit", {{"pct", 40}});
        EXPECT_NE(limit.find(c.shown), std::string::npos) << limit;
    }
    EXPECT_EQ(NumberStyle::of(locale_tr("de")).percent(42.5, 1), "42,5" + nbsp + "%");
}

}  // namespace
}  // namespace corvan
