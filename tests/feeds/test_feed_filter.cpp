// The feed item filter and the checks a feed record must pass before it is saved, and the
// one reading rule for stored feed records.

#include <gtest/gtest.h>

#include "app/feeds/feed_record.h"

namespace corvan::feeds {
namespace {

// The size also builds the link and the GUID, so item("a", 5) gets the GUID g5, and two items of
// equal size in one list would share both.
NewznabItem item(std::string title, std::int64_t size) {
    return NewznabItem{std::move(title), "https://x/" + std::to_string(size), "g" + std::to_string(size), size, {}, {}};
}

// Order is kept, so a comparison with the result checks the sequence as well as the membership.
std::vector<std::string> titles(const std::vector<NewznabItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.title);
    return out;
}

TEST(FeedFilter, TitleAndSizeTable) {
    const std::int64_t mb700 = 700 * MEBIBYTE;
    // The four filter values are, in order, the title pattern, the minimum size, the maximum size
    // and the limit. An empty pattern matches every title, and a zero in any of the numbers
    // switches that bound off.
    struct Case {
        const char* label;
        FeedItemFilter filter;
        std::vector<NewznabItem> items;
        std::vector<std::string> kept;
    };
    // Sizes sit one byte either side of a bound to pin it as inclusive: mb700 passes a minimum of
    // mb700 and mb700 - 1 does not. An invalid pattern drops only the title test, so the size
    // bound beside it still applies. In the limit case s1 and s2 fail the minimum of 10 and use up
    // none of the limit of 2, which leaves room for ok1 and ok2.
    const std::vector<Case> cases = {
        {"no filter keeps all", {}, {item("a", 0), item("b", 5)}, {"a", "b"}},
        {"case ignored, match anywhere", {"1080p", 0, 0, 0}, {item("Show.1080P.x", 1), item("Show.720p", 2)}, {"Show.1080P.x"}},
        {"lookaheads", {"(?=.*1080p)(?=.*2026)", 0, 0, 0}, {item("A 2026 1080p", 1), item("A 1080p", 2)}, {"A 2026 1080p"}},
        {"non-ASCII case", {"könig", 0, 0, 0}, {item("DER KÖNIG", 1)}, {"DER KÖNIG"}},
        {"invalid regex ignored", {"(", mb700, 0, 0}, {item("x", mb700), item("y", mb700 - 1)}, {"x"}},
        {"min bound inclusive", {"", mb700, 0, 0}, {item("at", mb700), item("below", mb700 - 1), item("zero", 0)}, {"at"}},
        {"max bound inclusive", {"", 0, mb700, 0}, {item("at", mb700), item("above", mb700 + 1), item("zero", 0)}, {"at", "zero"}},
        {"min above max keeps nothing", {"", 2 * MEBIBYTE, MEBIBYTE, 0}, {item("a", MEBIBYTE), item("b", 2 * MEBIBYTE)}, {}},
        {"limit counts accepted items",
         {"", 10, 0, 2},
         {item("s1", 1), item("s2", 2), item("ok1", 11), item("ok2", 12), item("ok3", 13)},
         {"ok1", "ok2"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(titles(apply_filter(c.items, c.filter).accepted), c.kept) << c.label;
    }
}

TEST(FeedFilter, ItemsAfterTheLimitAreNotExamined) {
    // With a minimum of 1 and a limit of 2, a is accepted, small is rejected for its size 0, and b
    // fills the limit. The walk stops there, so c is in neither list and examined is 3.
    const std::vector<NewznabItem> items = {item("a", 1), item("small", 0), item("b", 2), item("c", 3)};
    const FilterResult r = apply_filter(items, {"", 1, 0, 2});
    EXPECT_EQ(titles(r.accepted), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(titles(r.rejected), (std::vector<std::string>{"small"}));
    EXPECT_EQ(r.examined, 3u);
}

TEST(FeedRecordRules, ValidationMessages) {
    FeedRecord ok;
    ok.kind = FeedKind::Rss;
    ok.name = "Feed";
    ok.url = "https://idx.test/rss?r=1";
    EXPECT_EQ(validate(ok), std::nullopt);
    struct Case {
        const char* label;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(FeedRecord&);
        const char* key;
    };
    const std::vector<Case> cases = {
        {"empty name", [](FeedRecord& r) { r.name.clear(); }, "feeds.err_required"},
        {"no scheme", [](FeedRecord& r) { r.url = "idx.test/rss"; }, "feeds.err_url"},
        {"ftp", [](FeedRecord& r) { r.url = "ftp://idx.test/rss"; }, "feeds.err_url"},
        {"no host", [](FeedRecord& r) { r.url = "https:///rss"; }, "feeds.err_url"},
        {"blank inside", [](FeedRecord& r) { r.url = "https://idx test/"; }, "feeds.err_url"},
        {"broken regex", [](FeedRecord& r) { r.name_filter = "(1080p"; }, "feeds.err_regex"},
        {"min above max", [](FeedRecord& r) { r.min_size = 10; r.max_size = 5; }, "feeds.err_sizes"},
        {"newznab without key", [](FeedRecord& r) { r.kind = FeedKind::Newznab; }, "feeds.err_required"},
    };
    for (const auto& c : cases) {
        // Each case changes its own copy of the valid record, so one broken field cannot carry
        // over and decide the message of the next case.
        FeedRecord r = ok;
        c.change(r);
        EXPECT_EQ(validate(r), std::optional<std::string>(c.key)) << c.label;
    }
    // A minimum without a maximum is valid: the unset maximum means no upper bound and is not
    // compared with the 10.
    FeedRecord only_min = ok;
    only_min.min_size = 10;
    EXPECT_EQ(validate(only_min), std::nullopt);
}

TEST(FeedRecordRules, StoredRecordsReadWithOneRule) {
    const Json list = Json::parse(R"([
        {"name": " Night ", "url": "  https://a.test/rss ", "auto_dl": true},
        {"name": "Off", "url": "https://b.test", "enabled": false, "auto_dl": true, "interval": "15"},
        {"url": " https://c.test ", "enabled": "true", "auto_dl": 1, "interval": 0, "limit": "x"},
        "not a record",
        {"name": "Blank", "url": "   ", "auto_dl": true}
    ])");
    const auto feeds = feeds_from_json(list, FeedKind::Rss);
    // Five elements give four feeds because the bare string is skipped. The record named Blank
    // therefore lands at index 3, not 4.
    ASSERT_EQ(feeds.size(), 4u);
    EXPECT_TRUE(feeds[0].enabled) << "a record without enabled counts as enabled";
    EXPECT_EQ(feeds[0].name, "Night");
    EXPECT_EQ(feeds[0].url, "https://a.test/rss");
    // The first record has neither interval nor limit, so these are the defaults for an RSS feed.
    EXPECT_EQ(feeds[0].interval, 30);
    EXPECT_EQ(feeds[0].limit, 25);
    EXPECT_TRUE(feeds[0].auto_active());
    EXPECT_EQ(feeds[0].poll_key(), "rss-Night");
    // A stored enabled of false wins over auto_dl being true.
    EXPECT_FALSE(feeds[1].auto_active());
    EXPECT_EQ(feeds[1].interval, 15);
    // The text "true" and the number 1 both read as true here, just as the text "15" reads as a
    // number above.
    EXPECT_TRUE(feeds[2].auto_active());
    // Without a name the poll key falls back to the trimmed address.
    EXPECT_EQ(feeds[2].poll_key(), "rss-https://c.test");
    EXPECT_EQ(feeds[2].interval, 1) << "an interval below a minute is read as one minute";
    EXPECT_FALSE(feeds[3].auto_active()) << "an address of blanks is no address";

    FeedRecord nzn = FeedRecord::from_json(Json::parse(R"({"name":"N","url":"https://n.test","auto_dl":true,"api_key":" "})"),
                                           FeedKind::Newznab);
    EXPECT_FALSE(nzn.auto_active()) << "a Newznab feed needs its API key";
    // The default limit depends on the kind: 100 for Newznab against 25 for RSS.
    EXPECT_EQ(nzn.limit, 100);
}

}  // namespace
}  // namespace corvan::feeds
