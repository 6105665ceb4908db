// The feed parser, the size text, the indexer addresses and the masking of their secrets.

#include <gtest/gtest.h>

#include "app/feeds/feed_item.h"

namespace corvan::feeds {
namespace {

// Feeds literal text to the parser, the size formatter, the address builders and the secret mask
// and compares the results; no server, file or clock takes part. The helper at the top wraps item
// fragments in a channel whose root binds the newznab prefix, so a case spells out just the items
// it is about. Cases that need another root, namespace or encoding write the whole document
// themselves. The tests share no state and can run in any order.
std::string feed(const std::string& items, const std::string& extra_ns = {}) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           R"(<rss version="2.0" xmlns:newznab="http://www.newznab.com/DTD/2010/feeds/attributes/")" +
           extra_ns + "><channel><title>Indexer</title>" + items + "</channel></rss>";
}

TEST(FeedParse, ItemFieldsFromEnclosureAttributesAndFallbacks) {
    const std::string xml = feed(
        // enclosure url and length win; last category attribute wins; pubDate kept as written
        R"(<item><title>Alpha 1080p</title><link>https://x/link</link><guid>g-1</guid>)"
        R"(<pubDate>Mon, 01 Jan 2026 10:00:00 +0000</pubDate>)"
        R"(<enclosure url="https://x/get/1.nzb" length="1536" type="application/x-nzb"/>)"
        R"(<newznab:attr name="size" value="99"/><newznab:attr name="category" value="2000"/>)"
        R"(<newznab:attr name="category" value="2040"/></item>)"
        // no enclosure: link is the address; size from the attribute; no guid: MD5 of title+address
        R"(<item><title>Beta</title><link>https://x/get/2.nzb</link>)"
        R"(<newznab:attr name="size" value="abc"/><newznab:attr name="size" value="2048"/></item>)"
        // enclosure length 0: the attribute gives the size; another prefix for the same namespace
        R"(<item><title>Gamma</title><guid>g-3</guid><enclosure url="https://x/3.nzb" length="0"/>)"
        R"(<nn:attr xmlns:nn="http://www.newznab.com/DTD/2010/feeds/attributes/" name="size" value=" 77 "/></item>)"
        // attr in another namespace is ignored
        R"(<item><title>Delta</title><guid>g-4</guid><enclosure url="https://x/4.nzb" length="-5"/>)"
        R"(<o:attr xmlns:o="urn:other" name="category" value="9"/></item>)"
        // dropped: no title; no address
        R"(<item><title></title><link>https://x/5.nzb</link></item>)"
        R"(<item><title>No address</title><guid>g-6</guid></item>)"
        // repeated guid kept by the parser
        R"(<item><title>  Spaced  </title><guid>g-1</guid><link>https://x/7.nzb</link></item>)");
    // Seven items go in and two are dropped, so the indexes below count the survivors in document
    // order. An item added in the middle shifts every index after it.
    const ParsedFeed parsed = parse_rss(xml);
    ASSERT_TRUE(parsed.well_formed) << parsed.error;
    // ASSERT rather than EXPECT, because the lines below index into the vector and a shorter one
    // would be read past its end.
    ASSERT_EQ(parsed.items.size(), 5u);
    const auto& a = parsed.items[0];
    EXPECT_EQ(a.title, "Alpha 1080p");
    EXPECT_EQ(a.nzb_url, "https://x/get/1.nzb");
    EXPECT_EQ(a.guid, "g-1");
    // The enclosure's length of 1536 beats the size attribute of 99.
    EXPECT_EQ(a.size, 1536);
    EXPECT_EQ(a.category, "2040");
    EXPECT_EQ(a.pub_date, "Mon, 01 Jan 2026 10:00:00 +0000");
    // 1536 / 1024 = 1.5, which rounds to 2.
    EXPECT_EQ(a.size_str(), "2 KB");
    const auto& b = parsed.items[1];
    EXPECT_EQ(b.nzb_url, "https://x/get/2.nzb");
    // The first size attribute, "abc", is no number and is passed over; the second gives 2048.
    EXPECT_EQ(b.size, 2048);
    // An MD5 digest written as hex has 32 digits. It must come out the same on each parse, or the
    // same item would look new every time the feed is read.
    EXPECT_EQ(b.guid.size(), 32u);
    EXPECT_EQ(parse_rss(xml).items[1].guid, b.guid) << "a derived guid is stable";
    // Blanks around the number are accepted, and an enclosure length of 0 counts as no size given.
    EXPECT_EQ(parsed.items[2].size, 77);
    // A negative length is passed on as written, not clamped to 0, so users of the size have to
    // cope with values below zero.
    EXPECT_EQ(parsed.items[3].size, -5);
    EXPECT_EQ(parsed.items[3].category, "");
    EXPECT_EQ(parsed.items[4].title, "  Spaced  ");
    // The same guid as items[0]: the parser does not remove duplicates, that is left to its
    // callers.
    EXPECT_EQ(parsed.items[4].guid, "g-1");
}

// Separates two results that both carry no items: a readable document that is no usable feed, and
// text refused with an error.
TEST(FeedParse, DocumentsWithoutItemsAndBrokenOrHostileXml) {
    struct Case {
        const char* label;
        std::string xml;
        bool well_formed;
    };
    // The "default namespace" item is complete but its elements belong to urn:x, so it is not
    // taken for RSS. The truncated text is cut at 120 characters, inside the root's start tag.
    // Both entity documents are refused even though their item has a title and a link.
    const std::vector<Case> cases = {
        {"no channel", R"(<?xml version="1.0"?><error code="100" description="Incorrect user credentials"/>)", true},
        {"default namespace", R"(<rss xmlns="urn:x"><channel><item><title>A</title><link>https://x</link></item></channel></rss>)", true},
        {"atom feed", R"(<feed xmlns="http://www.w3.org/2005/Atom"><entry><title>A</title></entry></feed>)", true},
        {"empty body", "", false},
        {"html error page", "<html><body><p>502 Bad Gateway<br></body></html>", false},
        {"truncated", feed("<item><title>A</title>").substr(0, 120), false},
        {"entity expansion", R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]><rss><channel><item><title>&b;</title><link>https://x</link></item></channel></rss>)", false},
        {"external entity", R"(<?xml version="1.0"?><!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><rss><channel><item><title>&x;</title><link>https://x</link></item></channel></rss>)", false},
    };
    for (const auto& c : cases) {
        const ParsedFeed parsed = parse_rss(c.xml);
        EXPECT_EQ(parsed.well_formed, c.well_formed) << c.label;
        // Holds for the refused documents too: a failed parse hands over no partial list.
        EXPECT_TRUE(parsed.items.empty()) << c.label;
        if (!c.well_formed) {
            EXPECT_FALSE(parsed.error.empty()) << c.label;
        }
    }
}

TEST(FeedParse, EncodingFromTheDeclarationAndNonAsciiTitles) {
    const std::string latin1 = std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><item><title>K") +
                               "\xf6" + "nig</title><link>https://x/1.nzb</link></item></channel></rss>";
    // The byte F6 followed by "n" is not valid UTF-8, so the parse succeeds only if the declared
    // ISO-8859-1 is honoured. Titles come out as UTF-8, where the same letter is C3 B6.
    const ParsedFeed parsed = parse_rss(latin1);
    ASSERT_EQ(parsed.items.size(), 1u);
    EXPECT_EQ(parsed.items[0].title, "K\xc3\xb6nig");
}

// Halves round to the even neighbour: 2560 bytes are 2.5 KB and give "2 KB", 3584 are 3.5 KB and
// give "4 KB". The unit is chosen from the bytes before rounding, so 1048575 stays "1024 KB". GB
// is the largest unit and the one with a decimal; negative sizes stay in bytes.
TEST(FeedParse, SizeTexts) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0 B"},          {1023, "1023 B"},         {1024, "1 KB"},          {1536, "2 KB"},
        {2560, "2 KB"},      {3584, "4 KB"},           {1048575, "1024 KB"},    {1048576, "1 MB"},
        {1572864, "2 MB"},   {2621440, "2 MB"},        {1073741823, "1024 MB"}, {1073741824, "1.0 GB"},
        {1127428916, "1.1 GB"}, {2684354560, "2.5 GB"}, {1099511627776, "1024.0 GB"}, {-1, "-1 B"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(FeedParse, IndexerAddressesEncodeTheirValues) {
    // All trailing slashes go before the path is added. Without further arguments num is 100 and
    // cat is left out.
    EXPECT_EQ(build_rss_feed_url("https://idx.test//", "k"), "https://idx.test/rss?t=-2&dl=1&i=1&r=k&num=100");
    // The key is percent-encoded, else its "&" would start a new parameter. The comma between
    // categories stays as it is.
    EXPECT_EQ(build_rss_feed_url("https://idx.test/api", "a&b=c", "2000,5040", 50),
              "https://idx.test/api/rss?t=-2&dl=1&i=1&r=a%26b%3Dc&num=50&cat=2000,5040");
    EXPECT_EQ(build_rss_url("https://idx.test/", "k", "2000", 10),
              "https://idx.test/api?t=search&apikey=k&limit=10&o=json&cat=2000");
    // A blank in the key becomes %20, not "+".
    EXPECT_EQ(build_caps_url("https://idx.test///", "k y"), "https://idx.test/api?t=caps&apikey=k%20y");
}

TEST(FeedParse, SecretsAreMaskedInAddressesAndTexts) {
    // Every query value of an address is masked: a key may stand under any name.
    EXPECT_EQ(mask_feed_secrets("https://x/rss?t=-2&dl=1&i=42&r=SECRET&num=5"),
              "https://x/rss?t=***&dl=***&i=***&r=***&num=***");
    // The value ends at the blank, so the words after the address stay readable.
    EXPECT_EQ(mask_feed_secrets("GET https://x/api?APIKEY=abc&t=caps failed"), "GET https://x/api?APIKEY=***&t=*** failed");
    // The second argument is a known key, masked wherever it stands, even outside an address.
    EXPECT_EQ(mask_feed_secrets("error: key topsecret refused", "topsecret"), "error: key *** refused");
    EXPECT_EQ(mask_feed_secrets("https://x/get?id=5&guid=r2"), "https://x/get?id=***&guid=***");
    // User and password go while host and port stay. A value runs up to the next blank, so the
    // comma after "c" is masked with it; "a=b" at the end belongs to no address and is kept.
    EXPECT_EQ(mask_feed_secrets("https://u:p@x:8443/a?b=c, then why? a=b"), "https://***@x:8443/a?b=*** then why? a=b");
}

}  // namespace
}  // namespace corvan::feeds
