// Sizes, speeds and decimals the interface shows: the language's decimal mark and unit words
// through every formatter, while log lines keep the English form.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace corvan
