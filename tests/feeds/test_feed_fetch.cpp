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
    srv.server.set("/err", testing::Route(200, R"(<?xml version="1.0"?><error code="300" description="No such item"/>)"));
    srv.server.set("/html", testing::Route(200, "<html><body>login</body></html>"));
    srv.server.set("/gone", testing::Route(404, "gone"));

    const auto first = download_nzb(item_at(srv, "Show: S01/E02 *x*", "/get/1"), dest.path(), net);
    ASSERT_TRUE(first.path) << first.error;
    EXPECT_EQ(first.path->filename(), "Show_ S01_E02 _x_.nzb");
    EXPECT_EQ(read_file(*first.path), test::nzb_body("one"));
    const auto second = download_nzb(item_at(srv, "Show: S01/E02 *x*", "/get/1"), dest.path(), net);
    ASSERT_TRUE(second.path);
    EXPECT_EQ(second.path->filename(), "Show_ S01_E02 _x_ (1).nzb");
    EXPECT_EQ(read_file(*first.path), test::nzb_body("one")) << "the first file is untouched";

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

// The archive password tag of a title survives in the name (the download page reads it
// from there) unless its password cannot stand in a file name; it travels with the entry
// either way and is masked in every log line.
TEST(FeedFetch, APasswordTagStaysIntactInTheNameAndIsMaskedInTheLog) {
    struct Case {
        std::string title, name;
        std::optional<std::string> password;
    };
    const std::vector<Case> cases = {
        {"Name {{s3cr#t!pw}}", "Name {{s3cr#t!pw}}.nzb", "s3cr#t!pw"},
        {"Show: E1 {{ two words }} [x]", "Show_ E1 {{ two words }} [x].nzb", "two words"},
        {"Bad {{a/../b}}", "Bad.nzb", "a/../b"},
        {"No tag {only}", "No tag _only_.nzb", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safe_nzb_name(c.title), c.name) << c.title;
        EXPECT_EQ(title_password(c.title), c.password) << c.title;
    }

    FeedServer srv;
    testing::ScratchDir dest("corvan-feed-dest");
    srv.server.set("/pw", testing::Route(200, test::nzb_body("pw")));
    testing::LogCapture logs;
    const auto r = download_nzb(item_at(srv, "Release {{s3cr#t!pw}}", "/pw"), dest.path(), FeedNet{{}, srv.ca});
    ASSERT_TRUE(r.path) << r.error;
    EXPECT_EQ(r.path->filename(), "Release {{s3cr#t!pw}}.nzb");
    download_nzb(item_at(srv, "Gone {{s3cr#t!pw}}", "/missing"), dest.path(), FeedNet{{}, srv.ca});
    EXPECT_FALSE(logs.from("src.engine.newznab_poller", "NZB downloaded: Release {{ *** }}.nzb").empty());
    EXPECT_FALSE(logs.from("src.engine.newznab_poller", "NZB download error (Gone {{ *** }})").empty());
    EXPECT_TRUE(logs.never_contains("s3cr#t")) << "the archive password reached the log";
}

TEST(FeedFetch, NamesAreOneComponentCutToTheFileSystemLimit) {
    EXPECT_EQ(safe_nzb_name("  ../../etc/passwd  "), ".._.._etc_passwd.nzb");
    EXPECT_EQ(safe_nzb_name(""), ".nzb");
    EXPECT_EQ(safe_nzb_name("Movie (2026) [1080p].NZB"), "Movie (2026) [1080p].NZB");
    EXPECT_EQ(safe_nzb_name("K\xc3\xb6nig\tA\\B"), "K\xc3\xb6nig_A_B.nzb");

    FeedServer srv;
    testing::ScratchDir dest("corvan-feed-dest");
    srv.server.set("/long", testing::Route(200, test::nzb_body("long")));
    const std::string title(600, 'x');
    const auto r = download_nzb(item_at(srv, "\xc3\xa4" + title, "/long"), dest.path(), FeedNet{{}, srv.ca});
    ASSERT_TRUE(r.path) << r.error;
    EXPECT_LE(r.path->filename().string().size(), 255u);
    EXPECT_EQ(r.path->extension(), ".nzb");
    const auto again = download_nzb(item_at(srv, "\xc3\xa4" + title, "/long"), dest.path(), FeedNet{{}, srv.ca});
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

// Passing failures of the indexer (a request limit, a server error, a refused connection)
// never give an item up, however often they come: each ends the poll's fetches (the next
// item is not asked for) and asks the scheduler to back off; once the indexer answers,
// the item arrives.
TEST_F(FeedPoll, PassingFailuresNeverGiveAnItemUpAndEndThePollsFetches) {
    struct Case {
        const char* what;
        testing::Route route;
    };
    const Case cases[] = {
        {"request limit", testing::Route(429, "Request limit reached")},
        {"server error", testing::Route(503, "busy")},
        {"bad gateway", testing::Route(502, "proxy")},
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
            EXPECT_TRUE(out.fetched.empty()) << attempt;
            ASSERT_EQ(out.failures.size(), 1u) << attempt;
            EXPECT_EQ(out.failures[0].fault, FetchFault::Transient);
            EXPECT_FALSE(out.failures[0].given_up) << attempt;
            EXPECT_TRUE(out.back_off);
        }
        EXPECT_FALSE(FeedHistory::open(history_path(data.path(), FeedKind::Rss))->contains("lim" + i))
            << "a passing failure gave the item up";
        EXPECT_EQ(srv.hits("/nzb/aft" + i), 0) << "the indexer was asked again in a poll that met a passing failure";

        srv.server.set("/nzb/lim" + i, testing::Route(200, test::nzb_body("lim" + i)));
        const PollOutcome ok = poll_feed(r, options());
        ASSERT_EQ(ok.fetched.size(), 2u);
        EXPECT_EQ(ok.fetched[0].guid, "lim" + i);
        EXPECT_FALSE(ok.back_off);
    }
}

TEST_F(FeedPoll, ARefusedConnectionNeverGivesAnItemUp) {
    // A port bound for the whole test but never listening: the NZB request is refused, and no
    // other test's server can take the port meanwhile.
    const testing::RefusingPort refusing;
    srv.server.set("/rss", testing::Route(200, test::rss_body({{"Unreachable", "unreach", "/nzb/u", 9}},
                                                              "https://127.0.0.1:" + std::to_string(refusing.port()))));
    for (int attempt = 1; attempt <= MAX_FETCH_FAILURES + 1; ++attempt) {
        const PollOutcome out = poll_feed(rss("/rss"), options());
        ASSERT_EQ(out.failures.size(), 1u) << attempt;
        EXPECT_EQ(out.failures[0].fault, FetchFault::Transient) << out.failures[0].reason;
        EXPECT_FALSE(out.failures[0].given_up) << attempt;
    }
    EXPECT_FALSE(FeedHistory::open(history_path(data.path(), FeedKind::Rss))->contains("unreach"));
}

// The NZB cache cannot be made (a full disk, an unmounted data folder): the item is not
// charged for it and the indexer is not asked for an NZB that could not be kept.
TEST_F(FeedPoll, AnUnusableNzbCacheCountsNothingAndAsksTheIndexerNothing) {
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
        EXPECT_EQ(out.failures[0].fault, FetchFault::Permanent);
        EXPECT_TRUE(out.failures[0].given_up);
        EXPECT_TRUE(FeedHistory::open(history_path(data.path(), FeedKind::Rss))->contains("perm" + i));
    }
}

}  // namespace
}  // namespace corvan::feeds
