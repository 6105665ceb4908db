// Feed titles come from outside: in the log they never carry control characters that could
// start a line of their own or drive the terminal or viewer that shows the log.

#include <gtest/gtest.h>

#include "app/feeds/feed_poll.h"
#include "feed_server.h"
#include "support/log_capture.h"

namespace corvan::feeds {
namespace {

TEST(FeedLogText, TitlesWithControlCharactersAreEscapedInEveryLogLine) {
    const std::string title = "Evil\x1b[2J\x07 Tab\there\x7f\nFAKE LINE {{s3cr#t}}";
    const std::string shown = "Evil\\x1b[2J\\x07 Tab\\there\\x7f\\nFAKE LINE {{ *** }}";
    EXPECT_EQ(masked_title(title), shown);

    test::FeedServer srv;
    testing::ScratchDir dest("corvan-feed-dest");
    testing::LogCapture logs;
    // A failed fetch logs the title (every log line of the feeds shows titles through
    // masked_title).
    const auto r = download_nzb(NewznabItem{title, srv.base() + "/missing", "g1", 10, {}, {}}, dest.path(),
                                FeedNet{{}, srv.ca});
    EXPECT_FALSE(r.path);
    EXPECT_FALSE(logs.from("src.engine.newznab_poller", "NZB download error (" + shown + ")").empty());

    for (const char c : {'\x1b', '\x07', '\t', '\x7f'})
        EXPECT_TRUE(logs.never_contains(std::string(1, c))) << "raw control character " << int(c) << " in the log";
    EXPECT_TRUE(logs.never_contains("\nFAKE LINE"));
    EXPECT_TRUE(logs.never_contains("s3cr#t"));
}

}  // namespace
}  // namespace corvan::feeds
