// NZB fetch, the indexer connection test and one whole poll against a loopback HTTPS
// indexer: what is stored, under which name, and which items count as seen afterwards.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/feeds/feed_handoff.h"
#include "app/feeds/feed_history.h"
#include "app/feeds/feed_poll.h"
#include "feed_server.h"
#include "support/engine_text.h"
#include "support/log_capture.h"
#include "support/refusing_port.h"

namespace corvan::feeds {
namespace {

namespace fs = std::filesystem;
using test::FeedServer;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

NewznabItem item_at(const FeedServer& srv, const std::string& title, const std::string& path) {
    return NewznabItem{title, srv.base() + path, "guid-" + path, 2048, {}, {}};
}

TEST(FeedFetch, StoresOnlyNzbsUnderSafeNamesWithoutReplacing) {
    FeedServer srv;
    testing::ScratchDir dest("corvan-feed-dest");
    FeedNet net{{}, srv.ca};
    srv.server.set("/get/1", testing::Route(200, test::nzb_body("one")));
    srv.server.set("/get/2", testing::Route(200, test::nzb_body("two")));
    srv.server.set("/err", testing::Route(200, R"(<?xml version="1.0"?><error code="300" description="No such item"/>)"));
    srv.server.set("/html", testing::Route(200, "<html><body>login</body></html>"));
    srv.server.set("/gone", testing::Route(404, "gone"));

    const auto first = download_nzb(item_at(srv, "Show: S01/E02 *x*", "/get/1"), dest.path(), net);
    ASSERT_TRUE(first.path) << first.error;
    EXPECT_EQ(first.path->filename(), "Show_ S01_E02 _x_.nzb");
    EXPECT_EQ(read_file(*first.path), test::nzb_body("one"));
    const auto second = download_nzb(item_at(srv, "Show: S01/E02 *x*", "/get/2"), dest.path(), net);
    ASSERT_TRUE(second.path);
    EXPECT_EQ(second.path->filename(), "Show_ S01_E02 _x_ (1).nzb");
    EXPECT_EQ(read_file(*second.path), test::nzb_body("two"));
    EXPECT_EQ(read_file(*first.path), test::nzb_body("one")) << "the first file is untouched";
    // The same NZB fetched again gets a file of its own: the one already there may be held
    // by a queued task (or another entry), whose fate is not this fetch's to decide.
    const auto again = download_nzb(item_at(srv, "Show: S01/E02 *x*", "/get/1"), dest.path(), net);
    ASSERT_TRUE(again.path);
    EXPECT_EQ(again.path->filename(), "Show_ S01_E02 _x_ (2).nzb");
    EXPECT_EQ(read_file(*again.path), test::nzb_body("one"));
    EXPECT_EQ(read_file(*first.path), test::nzb_body("one"));

    const std::vector<std::pair<std::string, std::string>> refused = {
        {"/err", "No such item"}, {"/html", "not an NZB"}, {"/gone", "404"}};
    for (const auto& [path, why] : refused) {
        const auto r = download_nzb(item_at(srv, "Refused", path), dest.path(), net);
        EXPECT_FALSE(r.path) << path;
        EXPECT_NE(r.error.find(why), std::string::npos) << path << ": " << r.error;
    }
    const auto scheme = download_nzb(NewznabItem{"F", "file:///etc/passwd", "g", 0, {}, {}}, dest.path(), net);
    EXPECT_FALSE(scheme.path);
    EXPECT_FALSE(fs::exists(dest.path() / "Refused.nzb"));
}

// No archive password tag of a title survives in the NZB's name, whatever its shape: the
// password travels only with the entry, and every log line and error of the fetch masks
// it by its tag and by its text, also where the NZB's address carries it.
TEST(FeedFetch, NoPasswordTagReachesTheNameAndEveryLogLineMasksIt) {
    struct Case {
        std::string title, name;
        std::optional<std::string> password;
    };
    const std::vector<Case> cases = {
        {"Name {{s3cr#t!pw}}", "Name.nzb", "s3cr#t!pw"},
        {"Show: E1 {{ two words }} [x]", "Show_ E1 [x].nzb", "two words"},
        {"Two {{s3cr#t!pw}} tags {{s3cr#t!pw}}", "Two tags.nzb", "s3cr#t!pw"},
        {"X {{ s3cr#t!pw }} {{ s3cr#t!pw }}", "X.nzb", "s3cr#t!pw"},
        {"Sanit/ised: *text* {{s3cr#t!pw}}", "Sanit_ised_ _text_.nzb", "s3cr#t!pw"},
        {"Brace {{s3c}}r#t}} 1080p", "Brace 1080p.nzb", "s3c}}r#t"},
        {"Bad {{a/../b}}", "Bad.nzb", "a/../b"},
        {"No tag {only}", "No tag _only_.nzb", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe_nzb_name(c.title), c.name) << c.title;
        EXPECT_EQ(title_password(c.title), c.password) << c.title;
        if (c.password) EXPECT_EQ(masked_title(c.title).find(*c.password), std::string::npos) << c.title;
    }

    FeedServer srv;
    testing::ScratchDir dest("corvan-feed-dest");
    srv.server.set("/pw", testing::Route(200, test::nzb_body("pw")));
    srv.server.set("/down?pass=s3cr%23t%21pw", testing::Route(503, "busy"));
    testing::LogCapture logs;
    const auto r = download_nzb(item_at(srv, "Release {{s3cr#t!pw}} again {{s3cr#t!pw}}", "/pw"), dest.path(),
                                FeedNet{{}, srv.ca});
    ASSERT_TRUE(r.path) << r.error;
    EXPECT_EQ(r.path->filename(), "Release again.nzb");
    download_nzb(item_at(srv, "Gone {{s3cr#t!pw}}", "/missing"), dest.path(), FeedNet{{}, srv.ca});
    // The address carries the password percent-encoded; the error names the address.
    const auto addr =
        download_nzb(item_at(srv, "Addr {{s3cr#t!pw}}", "/down?pass=s3cr%23t%21pw"), dest.path(), FeedNet{{}, srv.ca});
    EXPECT_FALSE(addr.path);
    EXPECT_EQ(addr.error.find("s3cr"), std::string::npos) << addr.error;
    EXPECT_FALSE(logs.from("src.engine.newznab_poller", "NZB downloaded: Release again.nzb").empty());
    EXPECT_FALSE(logs.from("src.engine.newznab_poller", "NZB download error (Gone {{ *** }})").empty());
    EXPECT_TRUE(logs.never_contains("s3cr")) << "the archive password reached the log";
}

// Keys, tokens, passkeys, passwords and user info of the feed's and the NZBs' addresses,
// in every shape an address gives them, reach neither the errors nor the log of a poll
// whose feed and NZBs fail, nor the text the feed page shows for a feed.
TEST(FeedFetch, NoKeyOrEncodedPasswordOfAnAddressReachesTheLogOrTheFeedPage) {
    FeedServer srv;
    testing::ScratchDir data("corvan-feed-mask");
    const std::string password = "Qx7 vaultz+kumq";
    struct Shape {
        std::string path;  // on the loopback indexer, answered 503
        std::vector<std::string> secrets;
    };
    const std::vector<Shape> shapes = {
        {"/n1?pass=Qx7%20vaultz%2bkumq", {"vaultz", "Qx7"}},
        {"/n2?pass=Qx7+vaultz%2Bkumq", {"vaultz", "Qx7"}},
        {"/n3/Qx7%20vaultz%2Bkumq/get", {"vaultz", "Qx7"}},
        {"/n4?id=1&token=SECRETKEY7", {"SECRETKEY7"}},
        {"/n5?id=1&api=SECRETKEY2", {"SECRETKEY2"}},
        {"/n6?passkey=SECRETKEY3&x=1", {"SECRETKEY3"}},
        {"/n7?key=SECRETKEY4", {"SECRETKEY4"}},
        {"/n8?t=get&apikey=SECRETKEY5", {"SECRETKEY5"}},
    };
    std::vector<feeds::test::FeedItemSpec> items;
    std::vector<std::string> secrets = {"SECRETKEY1", "feeduser", "feedpw9", "SECRETKEY6"};
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        std::string in_xml = shapes[i].path;  // the feed is XML: "&" stands as "&amp;" there
        for (auto at = in_xml.find('&'); at != std::string::npos; at = in_xml.find('&', at + 1)) in_xml.insert(at + 1, "amp;");
        items.push_back({"Item " + std::to_string(i) + " {{" + password + "}}", "mask-" + std::to_string(i), in_xml,
                         1 << 20});
        srv.server.set(shapes[i].path, testing::Route(503, "busy"));
        for (const auto& s : shapes[i].secrets) secrets.push_back(s);
    }
    // The user's key and user info in an NZB address on a host that refuses.
    testing::RefusingPort refusing;
    items.push_back({"Refused", "mask-refused", "http://feeduser:feedpw9@127.0.0.1:" + std::to_string(refusing.port()) +
                                                   "/n9?r=SECRETKEY6", 1 << 20});
    srv.server.set("/rss?token=SECRETKEY1", testing::Route(200, test::rss_body(items, srv.base())));

    testing::LogCapture logs;
    FeedRecord record;
    record.kind = FeedKind::Rss;
    record.name = "Masked";
    record.url = srv.base() + "/rss?token=SECRETKEY1";
    record.limit = 100;
    PollOptions options;
    options.data_dir = data.path();
    options.net = FeedNet{{}, srv.ca};
    const PollOutcome outcome = poll_feed(record, options);
    EXPECT_EQ(outcome.failures.size(), items.size());
    // The same feed whose document fails: its error names the feed's address.
    FeedRecord broken = record;
    broken.url = "https://feeduser:feedpw9@127.0.0.1:" + std::to_string(refusing.port()) + "/rss?token=SECRETKEY1";
    const PollOutcome failed = poll_feed(broken, options);
    ASSERT_TRUE(failed.error);

    std::vector<std::string> shown = {*failed.error, mask_feed_secrets(record.url), mask_feed_secrets(broken.url)};
    for (const auto& f : outcome.failures) shown.push_back(f.reason);
    for (const auto& secret : secrets) {
        EXPECT_TRUE(logs.never_contains(secret)) << secret << " reached the log";
        for (const auto& text : shown) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
    EXPECT_EQ(mask_feed_secrets(broken.url), "https://***@127.0.0.1:" + std::to_string(refusing.port()) + "/rss?token=***");
    // The secret is found however an address spells it.
    EXPECT_EQ(mask_feed_secrets("/p/Qx7%20vaultz%2bkumq and Qx7+vaultz%2Bkumq and Qx7 vaultz+kumq", password),
              "/p/*** and *** and ***");
}

TEST(FeedFetch, NamesAreOneComponentCutToTheFileSystemLimit) {
    EXPECT_EQ(safe_nzb_name("  ../../etc/passwd  "), ".._.._etc_passwd.nzb");
    EXPECT_EQ(safe_nzb_name(""), ".nzb");
    EXPECT_EQ(safe_nzb_name("Movie (2026) [1080p].NZB"), "Movie (2026) [1080p].NZB");
    EXPECT_EQ(safe_nzb_name("K\xc3\xb6nig\tA\\B"), "K\xc3\xb6nig_A_B.nzb");

    FeedServer srv;
    testing::ScratchDir dest("corvan-feed-dest");
    srv.server.set("/long", testing::Route(200, test::nzb_body("long")));
    srv.server.set("/long2", testing::Route(200, test::nzb_body("long2")));
    const std::string title(600, 'x');
    const auto r = download_nzb(item_at(srv, "\xc3\xa4" + title, "/long"), dest.path(), FeedNet{{}, srv.ca});
    ASSERT_TRUE(r.path) << r.error;
    EXPECT_LE(r.path->filename().string().size(), 255u);
    EXPECT_EQ(r.path->extension(), ".nzb");
    const auto again = download_nzb(item_at(srv, "\xc3\xa4" + title, "/long2"), dest.path(), FeedNet{{}, srv.ca});
    ASSERT_TRUE(again.path) << again.error;
    EXPECT_NE(*again.path, *r.path);
}

TEST(FeedFetch, ConnectionTestAnswers) {
    FeedServer srv;
    FeedNet net{{}, srv.ca};
    struct Case {
        testing::Route route;
        bool ok;
        std::string message;
    };
    const std::vector<Case> cases = {
        {testing::Route(200, R"(<caps><server version="1" title="Test Indexer"/></caps>)"), true, "Verbunden mit: Test Indexer"},
        {testing::Route(200, R"(<caps><server version="1"/></caps>)"), true,
         testing::de_text("feeds.test_connected", {{"server", testing::de_text("feeds.test_unknown_server")}})},
        {testing::Route(200, R"(<caps><limits max="100"/></caps>)"), true, "Verbindung erfolgreich!"},
        {testing::Route(200, R"(<error code="100" description="Incorrect user credentials"/>)"), false,
         "API-Fehler 100: Incorrect user credentials"},
        {testing::Route(200, R"(<error/>)"), false,
         testing::de_text("feeds.test_api_error", {{"code", "?"}, {"err", testing::de_text("feeds.test_unknown_error")}})},
        {testing::Route(401, "no"), false, "HTTP-Fehler: 401"},
    };
    for (const auto& c : cases) {
        srv.server.set("/api?t=caps&apikey=K%26Y", c.route);
        const auto [ok, message] = test_connection(srv.base() + "//", "K&Y", net);
        EXPECT_EQ(ok, c.ok) << c.message;
        EXPECT_EQ(testing::shown_de(message), c.message);
    }
    srv.server.set("/api?t=caps&apikey=K%26Y", testing::Route(200, "not xml <"));
    const auto [ok, message] = test_connection(srv.base(), "K&Y", net);
    EXPECT_FALSE(ok);
    EXPECT_EQ(testing::shown_de(message).rfind("Fehler: ", 0), 0u) << message;
}

class FeedPoll : public ::testing::Test {
protected:
    FeedServer srv;
    testing::ScratchDir data{"corvan-feed-data"};

    PollOptions options() const {
        PollOptions o;
        o.data_dir = data.path();
        o.net.ca_file = srv.ca;
        o.fallback_dl_dir = "/fallback";
        return o;
    }
    FeedRecord rss(const std::string& path) const {
        FeedRecord r;
        r.kind = FeedKind::Rss;
        r.name = "Feed";
        r.has_name = true;
        r.url = srv.base() + path;
        return r;
    }
};

TEST_F(FeedPoll, SeenOnlyAfterHandOffFilteredAtOnceFailedFetchLeftForTheNextPoll) {
    srv.feed("/rss", {{"Keep.1080p", "k1", "/nzb/k1", 1000},
                      {"Small.1080p", "s1", "/nzb/s1", 1},
                      {"Broken.1080p", "b1", "/nzb/b1", 1000},
                      {"Other.720p", "o1", "/nzb/o1", 1000}});
    srv.server.set("/nzb/b1", testing::Route(500, "oops"));
    FeedRecord r = rss("/rss");
    r.name_filter = "1080p";
    r.dl_dir = "/out/feed";
    const PollOutcome first = poll_feed(r, options());
    ASSERT_FALSE(first.error) << *first.error;
    EXPECT_EQ(first.total, 4);
    EXPECT_EQ(first.new_count, 4);
    ASSERT_EQ(first.fetched.size(), 2u);  // Keep and Small; Broken failed to fetch
    EXPECT_EQ(first.fetched[0].title, "Keep.1080p");
    EXPECT_EQ(first.fetched[0].dl_dir, "/out/feed");
    EXPECT_EQ(first.fetched[0].nzb_path.parent_path(), data.path() / "nzb_cache");

    auto history = FeedHistory::open(history_path(data.path(), FeedKind::Rss));
    EXPECT_TRUE(history->contains("o1")) << "filtered out: recorded at once";
    EXPECT_FALSE(history->contains("k1")) << "fetched but not yet handed off";
    EXPECT_FALSE(history->contains("b1"));

    std::vector<QString> queued;
    const auto taken = hand_off(
        first.fetched,
        [&queued](const PollEntry& e) {
            const QString path = QString::fromStdString(e.nzb_path.string());
            if (path.contains("Small")) throw std::runtime_error("queue refused");
            queued.push_back(path + "|" + QString::fromStdString(e.dl_dir));
            return QueueOutcome{true, {}};
        },
        data.path());
    ASSERT_EQ(taken.queued.size(), 1u) << "one failing entry does not end the batch";
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_TRUE(queued[0].endsWith("|/out/feed"));
    EXPECT_TRUE(history->contains("k1"));
    EXPECT_FALSE(history->contains("s1"));

    srv.server.set("/nzb/b1", testing::Route(200, test::nzb_body("b1")));
    const PollOutcome second = poll_feed(r, options());
    EXPECT_EQ(second.new_count, 2);
    ASSERT_EQ(second.fetched.size(), 2u);
    EXPECT_EQ(second.fetched[0].guid, "s1");
    EXPECT_EQ(second.fetched[1].guid, "b1");
    hand_off(second.fetched, [](const PollEntry&) { return QueueOutcome{true, {}}; }, data.path());
    EXPECT_EQ(srv.hits("/nzb/k1"), 1);
    const PollOutcome third = poll_feed(r, options());
    EXPECT_EQ(third.new_count, 0);
    EXPECT_TRUE(third.fetched.empty());
}

// An https feed that lists its NZBs under http:// addresses: the NZB (and the key in its
// address) goes over https all the same; the loopback server speaks TLS only, so a plain
// request would never be recorded.
TEST_F(FeedPoll, AnHttpNzbLinkOfAnHttpsFeedIsFetchedOverHttps) {
    const std::string plain_base = "http://" + srv.base().substr(std::string("https://").size());
    srv.server.set("/rss", testing::Route(200, test::rss_body({{"Clear.Link", "clear-guid", "/getnzb/1.nzb?r=APIKEY", 9}},
                                                              plain_base)));
    srv.server.set("/getnzb/1.nzb?r=APIKEY", testing::Route(200, test::nzb_body("clear")));
    const PollOutcome out = poll_feed(rss("/rss"), options());
    ASSERT_FALSE(out.error) << *out.error;
    ASSERT_EQ(out.accepted.size(), 1u);
    EXPECT_EQ(out.accepted[0].nzb_url.rfind("https://", 0), 0u) << out.accepted[0].nzb_url;
    ASSERT_EQ(out.fetched.size(), 1u) << "the NZB was not fetched over https";
    EXPECT_EQ(srv.hits("/getnzb/1.nzb?r=APIKEY"), 1);
}

// A permanently failing NZB at the head of a limited feed: each failed fetch is reported
// with the item and the reason; after a bounded number of failures the item is given up
// (recorded), and the feed's next item gets its turn.
TEST_F(FeedPoll, APermanentlyFailingNzbIsGivenUpAndNoLongerBlocksALimitedFeed) {
    srv.feed("/rss", {{"Gone.Item", "gone", "/nzb/gone", 9}, {"Next.Item", "next", "/nzb/next", 9}});
    srv.server.set("/nzb/gone", testing::Route(404, "not here"));
    FeedRecord r = rss("/rss");
    r.limit = 1;
    for (int attempt = 1; attempt <= MAX_FETCH_FAILURES; ++attempt) {
        const PollOutcome out = poll_feed(r, options());
        ASSERT_FALSE(out.error) << *out.error;
        EXPECT_TRUE(out.fetched.empty()) << attempt;
        ASSERT_EQ(out.failures.size(), 1u) << attempt;
        EXPECT_EQ(out.failures[0].title, "Gone.Item");
        EXPECT_NE(out.failures[0].reason.find("404"), std::string::npos) << out.failures[0].reason;
        EXPECT_EQ(out.failures[0].attempts, attempt);
        EXPECT_EQ(out.failures[0].given_up, attempt == MAX_FETCH_FAILURES);
    }
    EXPECT_TRUE(FeedHistory::open(history_path(data.path(), FeedKind::Rss))->contains("gone"));
    const PollOutcome next = poll_feed(r, options());
    ASSERT_EQ(next.fetched.size(), 1u) << "the failing item still blocks the feed";
    EXPECT_EQ(next.fetched[0].guid, "next");
    EXPECT_EQ(srv.hits("/nzb/gone"), MAX_FETCH_FAILURES);
}

// A seen list that exists but cannot be read is never taken for an empty one: no feed of
// its kind is fetched until the file reads again or is reset.
TEST_F(FeedPoll, AnUnreadableSeenListStopsThePollWithoutAnyRequest) {
    srv.feed("/rss", {{"Item", "i1", "/nzb/i1", 9}});
    std::ofstream(data.path() / "rss_history.json") << "{\"seen\": [\"i1\",";
    const PollOutcome out = poll_feed(rss("/rss"), options());
    EXPECT_TRUE(out.history_unreadable);
    EXPECT_TRUE(out.error);
    EXPECT_TRUE(out.fetched.empty());
    EXPECT_EQ(srv.hits("/rss"), 0);
    std::ofstream(data.path() / "rss_history.json", std::ios::trunc) << FeedHistory::serialise({"i1"});
    const PollOutcome repaired = poll_feed(rss("/rss"), options());
    EXPECT_FALSE(repaired.error);
    EXPECT_EQ(repaired.new_count, 0) << "the repaired list's items are seen";
    EXPECT_EQ(srv.hits("/nzb/i1"), 0);
}

TEST_F(FeedPoll, NewznabAddressLimitFallbackFolderAndMaskedErrors) {
    FeedRecord n;
    n.kind = FeedKind::Newznab;
    n.name = "Idx";
    n.has_name = true;
    n.url = srv.base() + "/";
    n.api_key = "SECRETKEY";
    n.categories = "2000";
    n.limit = 2;
    const std::string feed_path = "/rss?t=-2&dl=1&i=1&r=SECRETKEY&num=2&cat=2000";
    srv.feed(feed_path, {{"A", "a", "/nzb/a", 5}, {"B", "b", "/nzb/b", 5}, {"C", "c", "/nzb/c", 5}});
    const PollOutcome out = poll_feed(n, options());
    ASSERT_FALSE(out.error);
    EXPECT_EQ(out.fetched.size(), 3u) << "the limit goes to the indexer, nothing is cut locally";
    EXPECT_EQ(out.fetched[0].dl_dir, "/fallback");
    EXPECT_EQ(out.fetched[0].kind, FeedKind::Newznab);

    testing::LogCapture logs;
    srv.server.set(feed_path, testing::Route(401, "denied"));
    const PollOutcome failed = poll_feed(n, options());
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->find("SECRETKEY"), std::string::npos) << *failed.error;
    EXPECT_TRUE(logs.never_contains("SECRETKEY"));
}

TEST_F(FeedPoll, RssLimitAndPreviewRecordNothingBeyondWhatWasExamined) {
    std::vector<test::FeedItemSpec> items;
    for (int i = 0; i < 6; ++i) items.push_back({"T" + std::to_string(i), "g" + std::to_string(i), "/n/" + std::to_string(i), 1});
    srv.feed("/rss", items);
    FeedRecord r = rss("/rss");
    r.limit = 3;
    PollOptions preview = options();
    preview.fetch_nzbs = false;
    preview.record_rejected = false;
    const PollOutcome p = poll_feed(r, preview);
    EXPECT_EQ(p.accepted.size(), 3u);
    EXPECT_TRUE(p.fetched.empty());
    EXPECT_EQ(FeedHistory::open(history_path(data.path(), FeedKind::Rss))->size(), 0u);
    EXPECT_EQ(srv.hits("/n/0"), 0);

    const PollOutcome full = poll_feed(r, options());
    ASSERT_EQ(full.fetched.size(), 3u);
    hand_off(full.fetched, [](const PollEntry&) { return QueueOutcome{true, {}}; }, data.path());
    const PollOutcome next = poll_feed(r, options());
    EXPECT_EQ(next.new_count, 3) << "items beyond the limit come at the next poll";
    ASSERT_EQ(next.fetched.size(), 3u);
    EXPECT_EQ(next.fetched[0].title, "T3");
}

// Answers about the whole indexer (a request limit, a Newznab error such as a suspended
// key) never give an item up and never back the feed off: each skips its host's other
// NZBs for that poll only (the item is asked after them from the next poll on) and counts
// towards parking the item; once the indexer answers, the item arrives.
TEST_F(FeedPoll, IndexerWideAnswersSkipTheirHostForOnePollAndNeverGiveAnItemUp) {
    struct Case {
        const char* what;
        testing::Route route;
    };
    const Case cases[] = {
        {"request limit", testing::Route(429, "Request limit reached")},
        {"newznab limit", testing::Route(200, R"(<?xml version="1.0"?><error code="500" description="Request limit reached"/>)")},
        {"suspended key", testing::Route(200, R"(<?xml version="1.0"?><error code="101" description="Account suspended"/>)")},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string i = std::to_string(n++);
        srv.feed("/rss" + i, {{"Limited." + i, "lim" + i, "/nzb/lim" + i, 9}, {"After." + i, "aft" + i, "/nzb/aft" + i, 9}});
        srv.server.set("/nzb/lim" + i, c.route);
        const FeedRecord r = rss("/rss" + i);
        for (int attempt = 1; attempt <= MAX_FETCH_FAILURES + 2; ++attempt) {
            const PollOutcome out = poll_feed(r, options());
            ASSERT_FALSE(out.error) << *out.error;
            ASSERT_EQ(out.failures.size(), 1u) << attempt;
            EXPECT_EQ(out.failures[0].fault, FetchFault::Indexer);
            EXPECT_FALSE(out.failures[0].given_up) << attempt;
            EXPECT_EQ(out.failures[0].attempts, attempt) << "a failure that did not count towards parking";
            EXPECT_FALSE(out.failures[0].parked) << attempt;
            EXPECT_FALSE(out.back_off) << "an NZB's failure backed the feed off";
            if (attempt == 1) {
                EXPECT_TRUE(out.fetched.empty());
                EXPECT_EQ(srv.hits("/nzb/aft" + i), 0) << "the host was asked again in the poll that met its answer";
            } else {
                ASSERT_EQ(out.fetched.size(), 1u) << attempt;
                EXPECT_EQ(out.fetched[0].guid, "aft" + i) << "the item behind was held back longer than one poll";
            }
        }
        EXPECT_FALSE(FeedHistory::open(history_path(data.path(), FeedKind::Rss))->contains("lim" + i))
            << "a passing failure gave the item up";

        srv.server.set("/nzb/lim" + i, testing::Route(200, test::nzb_body("lim" + i)));
        const PollOutcome ok = poll_feed(r, options());
        ASSERT_EQ(ok.fetched.size(), 2u);
        EXPECT_EQ(ok.fetched[1].guid, "lim" + i) << "the item that failed before is asked after the others";
        EXPECT_FALSE(ok.back_off);
    }
}

// A feed A, P, B, C whose item P keeps failing with an answer of its own NZB (a server
// error, a redirect loop, a body over the cap): the items behind it arrive in the same
// poll, the feed is not backed off, and after PARK_AFTER_POLLS such polls P is parked:
// no poll asks for it any more until the user's retry, which fetches it again.
TEST_F(FeedPoll, OneNzbsOwnPassingFailureNeverStallsTheFeedAndParksTheItem) {
    struct Case {
        const char* what;
        testing::Route route;
        const char* reason;
    };
    const Case cases[] = {
        {"server error", testing::Route(500, "oops"), "500"},
        {"redirect loop", testing::Route(302, "", {{"Location", "/nzb/stuck1"}}), "edirect"},
        {"over the cap", testing::Route(200, "x", {}, std::size_t{65} * 1024 * 1024), "larger"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string i = std::to_string(n++);
        srv.feed("/f" + i, {{"A." + i, "a" + i, "/nzb/a" + i, 9},
                            {"P." + i, "p" + i, "/nzb/stuck" + i, 9},
                            {"B." + i, "b" + i, "/nzb/b" + i, 9},
                            {"C." + i, "c" + i, "/nzb/c" + i, 9}});
        srv.server.set("/nzb/stuck" + i, c.route);
        const FeedRecord r = rss("/f" + i);
        const auto accept = [](const PollEntry&) { return QueueOutcome{true, {}}; };

        const PollOutcome first = poll_feed(r, options());
        ASSERT_EQ(first.fetched.size(), 3u) << "the items behind the failing one were not fetched";
        EXPECT_EQ(first.fetched[1].guid, "b" + i);
        EXPECT_EQ(first.fetched[2].guid, "c" + i);
        ASSERT_EQ(first.failures.size(), 1u);
        EXPECT_EQ(first.failures[0].fault, FetchFault::Transient) << first.failures[0].reason;
        EXPECT_NE(first.failures[0].reason.find(c.reason), std::string::npos) << first.failures[0].reason;
        EXPECT_FALSE(first.back_off) << "one item's failure backed the whole feed off";
        hand_off(first.fetched, accept, data.path());

        for (int poll = 2; poll <= PARK_AFTER_POLLS; ++poll) {
            const PollOutcome out = poll_feed(r, options());
            ASSERT_EQ(out.failures.size(), 1u) << poll;
            EXPECT_FALSE(out.back_off) << poll;
            EXPECT_EQ(out.failures[0].parked, poll == PARK_AFTER_POLLS) << poll;
        }
        const int asked = srv.hits("/nzb/stuck" + i);
        const std::vector<ParkedItem> parked = parked_items::list(data.path(), FeedKind::Rss);
        ASSERT_EQ(parked.size(), 1u);
        EXPECT_EQ(parked[0].item.guid, "p" + i);
        EXPECT_EQ(parked[0].feed, "Feed");
        EXPECT_EQ(parked[0].polls, PARK_AFTER_POLLS);
        EXPECT_NE(parked[0].reason.find(c.reason), std::string::npos) << parked[0].reason;

        const PollOutcome later = poll_feed(r, options());
        EXPECT_EQ(later.new_count, 0) << "a parked item still takes a place";
        EXPECT_TRUE(later.failures.empty());
        EXPECT_EQ(srv.hits("/nzb/stuck" + i), asked) << "a parked item was asked for again";
        EXPECT_FALSE(FeedHistory::open(history_path(data.path(), FeedKind::Rss))->contains("p" + i));

        // The user's retry, once the indexer serves the NZB again: the item leaves the
        // parked list once the download queue took it, not when its NZB arrived.
        srv.server.set("/nzb/stuck" + i, testing::Route(200, test::nzb_body("p" + i)));
        const std::vector<ParkedItem> retried = parked_items::list(data.path(), FeedKind::Rss);
        ASSERT_EQ(retried.size(), 1u);
        const auto entries = fetch_items({retried[0].item}, FeedKind::Rss, retried[0].dl_dir, data.path(),
                                         options().net);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].guid, "p" + i);
        EXPECT_EQ(parked_items::list(data.path(), FeedKind::Rss).size(), 1u) << "un-parked before the queue took it";
        hand_off(entries, [](const PollEntry&) { return QueueOutcome{false, "queue full"}; }, data.path());
        EXPECT_EQ(parked_items::list(data.path(), FeedKind::Rss).size(), 1u) << "un-parked though the queue refused it";
        hand_off(entries, accept, data.path());
        EXPECT_TRUE(parked_items::list(data.path(), FeedKind::Rss).empty());
    }
}

// A parked list that cannot be read is never taken for an empty one: the next item that
// parks does not write over it. A file that does not parse is kept aside (".broken") with
// its text as it was, and the list goes on from the new item.
TEST_F(FeedPoll, AnUnreadableParkedListIsKeptAsideNeverOverwritten) {
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"cut short", R"([{"guid": "old", "title": "Old", "nzb_url": "https://h/old")"},
        {"not a list", R"({"guid": "old"})"},
        {"empty", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string i = std::to_string(n++);
        testing::ScratchDir dir("corvan-feed-parked-" + i);
        PollOptions o = options();
        o.data_dir = dir.path();
        const fs::path file = dir / "rss_parked.json";
        std::ofstream(file, std::ios::binary) << c.text;
        srv.feed("/parked" + i, {{"New." + i, "new" + i, "/nzb/new" + i, 9}});
        srv.server.set("/nzb/new" + i, testing::Route(500, "oops"));
        for (int poll = 1; poll <= PARK_AFTER_POLLS; ++poll) poll_feed(rss("/parked" + i), o);
        const std::vector<ParkedItem> parked = parked_items::list(dir.path(), FeedKind::Rss);
        ASSERT_EQ(parked.size(), 1u);
        EXPECT_EQ(parked[0].item.guid, "new" + i);
        fs::path aside = file;
        aside += ".broken";
        ASSERT_TRUE(fs::exists(aside)) << "the unreadable list was not kept";
        EXPECT_EQ(read_file(aside), c.text);
        EXPECT_NE(read_file(file).find("new" + i), std::string::npos);
    }
}

// A parked item the user retries is never given up, whatever its answers: it stays parked
// with its newest reason (never recorded as seen) until the download queue takes it.
TEST_F(FeedPoll, ARetriedParkedItemStaysParkedUntilTheQueueTakesIt) {
    srv.feed("/f", {{"P", "p", "/nzb/p", 9}});
    srv.server.set("/nzb/p", testing::Route(500, "oops"));
    for (int poll = 1; poll <= PARK_AFTER_POLLS; ++poll) poll_feed(rss("/f"), options());
    ASSERT_EQ(parked_items::list(data.path(), FeedKind::Rss).size(), 1u);
    struct Case {
        const char* what;
        testing::Route route;
        const char* reason;
    };
    const Case cases[] = {
        {"not found", testing::Route(404, "gone"), "404"},
        {"not an NZB", testing::Route(200, "<html>login</html>"), "not an NZB"},
        {"server error", testing::Route(500, "oops"), "500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        srv.server.set("/nzb/p", c.route);
        for (int retry = 1; retry <= MAX_FETCH_FAILURES + 1; ++retry) {
            const std::vector<ParkedItem> parked = parked_items::list(data.path(), FeedKind::Rss);
            ASSERT_EQ(parked.size(), 1u) << retry;
            std::vector<FetchFailure> failures;
            const auto entries = fetch_items({parked[0].item}, FeedKind::Rss, parked[0].dl_dir, data.path(),
                                             options().net, &failures, parked[0].feed);
            EXPECT_TRUE(entries.empty());
            ASSERT_EQ(failures.size(), 1u);
            EXPECT_FALSE(failures[0].given_up) << retry;
            EXPECT_TRUE(failures[0].parked) << retry;
        }
        const std::vector<ParkedItem> parked = parked_items::list(data.path(), FeedKind::Rss);
        ASSERT_EQ(parked.size(), 1u) << "the item left the parked list without the queue";
        EXPECT_NE(parked[0].reason.find(c.reason), std::string::npos) << parked[0].reason;
        EXPECT_FALSE(FeedHistory::open(history_path(data.path(), FeedKind::Rss))->contains("p"));
    }
    srv.server.set("/nzb/p", testing::Route(200, test::nzb_body("p")));
    const auto entries = fetch_items({parked_items::list(data.path(), FeedKind::Rss)[0].item}, FeedKind::Rss, "",
                                     data.path(), options().net);
    ASSERT_EQ(entries.size(), 1u);
    hand_off(entries, [](const PollEntry&) { return QueueOutcome{true, {}}; }, data.path());
    EXPECT_TRUE(parked_items::list(data.path(), FeedKind::Rss).empty());
}

// A fetched NZB the download queue took in place is its task's: a duplicate entry of the
// same release never removes it. Once the task renamed its file away, the free name is
// another fetch's file, which its own duplicate entry removes again.
TEST_F(FeedPoll, ATaskFileIsNeverRemovedButItsFreedNameIs) {
    const fs::path cache = data / NZB_CACHE_DIR;
    fs::create_directories(cache);
    const auto accept = [](const PollEntry&) { return QueueOutcome{true, {}}; };
    struct Case {
        const char* what;
        bool renamed;
    };
    int n = 0;
    for (const Case c : {Case{"the task still holds the file", false}, Case{"the task renamed its file", true}}) {
        SCOPED_TRACE(c.what);
        const std::string guid = "task-file-" + std::to_string(n++);
        const fs::path nzb = cache / (guid + ".nzb");
        std::ofstream(nzb) << test::nzb_body(guid);
        const PollEntry entry{nzb, "", guid, "1 MB", guid, FeedKind::Rss, ""};
        ASSERT_EQ(hand_off({entry}, accept, data.path()).queued.size(), 1u);
        const fs::path renamed = cache / (guid + " done.nzb");
        if (c.renamed) {
            fs::rename(nzb, renamed);
            std::ofstream(nzb) << test::nzb_body(guid);  // a later fetch of the release, at the free name
        }
        const HandoffResult again = hand_off({entry}, accept, data.path());
        EXPECT_EQ(again.already_seen.size(), 1u);
        EXPECT_EQ(fs::exists(nzb), !c.renamed) << "the duplicate's file at " << nzb;
        if (c.renamed) EXPECT_TRUE(fs::exists(renamed)) << "the task's renamed file was removed";
    }
}

TEST_F(FeedPoll, ARefusedConnectionNeverGivesAnItemUp) {
    // A port bound for the whole test but never listening: the NZB request is refused, and no
    // other test's server can take the port meanwhile.
    const testing::RefusingPort refusing;
    srv.server.set("/rss", testing::Route(200, test::rss_body({{"Unreachable", "unreach", "/nzb/u", 9}},
                                                              "https://127.0.0.1:" + std::to_string(refusing.port()))));
    // Another host than the feed's: its failure is the item's own passing one, counted
    // towards parking it, and the feed is not backed off for it.
    for (int attempt = 1; attempt <= MAX_FETCH_FAILURES + 1; ++attempt) {
        const PollOutcome out = poll_feed(rss("/rss"), options());
        ASSERT_EQ(out.failures.size(), 1u) << attempt;
        EXPECT_EQ(out.failures[0].fault, FetchFault::Host) << out.failures[0].reason;
        EXPECT_FALSE(out.failures[0].given_up) << attempt;
        EXPECT_EQ(out.failures[0].attempts, attempt);
        EXPECT_FALSE(out.back_off) << attempt;
    }
    EXPECT_FALSE(FeedHistory::open(history_path(data.path(), FeedKind::Rss))->contains("unreach"));
}

// The NZB cache cannot be made (a full disk, an unmounted data folder): the item is never
// given up for it and the indexer is not asked for an NZB that could not be kept.
TEST_F(FeedPoll, AnUnusableNzbCacheGivesNothingUpAndAsksTheIndexerNothing) {
    srv.feed("/rss", {{"Local.Item", "local", "/nzb/local", 9}});
    std::ofstream(data.path() / "nzb_cache") << "a file where the cache folder belongs";
    for (int attempt = 1; attempt <= MAX_FETCH_FAILURES + 2; ++attempt) {
        const PollOutcome out = poll_feed(rss("/rss"), options());
        ASSERT_EQ(out.failures.size(), 1u) << attempt;
        EXPECT_EQ(out.failures[0].fault, FetchFault::Local);
        EXPECT_FALSE(out.failures[0].given_up) << attempt;
        EXPECT_FALSE(out.back_off);
    }
    EXPECT_FALSE(FeedHistory::open(history_path(data.path(), FeedKind::Rss))->contains("local"));
    EXPECT_EQ(srv.hits("/nzb/local"), 0);

    fs::remove(data.path() / "nzb_cache");
    const PollOutcome ok = poll_feed(rss("/rss"), options());
    ASSERT_EQ(ok.fetched.size(), 1u);
    EXPECT_EQ(srv.hits("/nzb/local"), 1);
}

// Permanent answers give the item up after MAX_FETCH_FAILURES polls: 404, 410, and an
// answer that is not an NZB.
TEST_F(FeedPoll, PermanentAnswersGiveTheItemUp) {
    const std::pair<const char*, testing::Route> cases[] = {
        {"gone", testing::Route(410, "gone")},
        {"not an nzb", testing::Route(200, "<html>login first</html>")},
        // An NZB whose files list no article has nothing to fetch.
        {"an nzb without articles",
         testing::Route(200, "<?xml version=\"1.0\"?><nzb xmlns=\"http://www.newzbin.com/DTD/2003/nzb\"><file "
                             "poster=\"p\" date=\"1\" subject=\"a.bin (1/1)\"><groups><group>alt.test</group>"
                             "</groups><segments/></file></nzb>")},
    };
    int n = 0;
    for (const auto& [what, route] : cases) {
        SCOPED_TRACE(what);
        const std::string i = std::to_string(n++);
        srv.feed("/p" + i, {{"Perm." + i, "perm" + i, "/nzb/perm" + i, 9}});
        srv.server.set("/nzb/perm" + i, route);
        PollOutcome out;
        for (int attempt = 1; attempt <= MAX_FETCH_FAILURES; ++attempt) out = poll_feed(rss("/p" + i), options());
        ASSERT_EQ(out.failures.size(), 1u);
        EXPECT_TRUE(out.fetched.empty());
        EXPECT_EQ(out.failures[0].fault, FetchFault::Permanent);
        EXPECT_TRUE(out.failures[0].given_up);
        EXPECT_TRUE(FeedHistory::open(history_path(data.path(), FeedKind::Rss))->contains("perm" + i));
    }
}

}  // namespace
}  // namespace corvan::feeds
