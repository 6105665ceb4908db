// Whole upload runs against the fake server: posted bytes round-trip, the result
// counts, the NZB, retries and fail-fast paths, bounded failure on dead or silent
// servers, budget release and overlapping runs.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <random>
#include <set>
#include <regex>
#include <mutex>
#include <thread>

#include "engine/codec/article_encoder.h"
#include "engine/safeguards/connection_budget.h"
#include "core/settings/provider.h"
#include "engine/upload/native_uploader.h"
#include "engine/codec/yenc.h"
#include "support/fake_nntp_server.h"
#include "support/eventually.h"
#include "support/inn_fetch.h"
#include "support/log_capture.h"
#include "support/reply_gate.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using test::FakeNntpAction;
using test::FakeNntpServer;
using testing::ScratchDir;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

UploadParams params_for(const FakeNntpServer& server, std::vector<std::filesystem::path> files) {
    UploadParams p;
    p.input_files = std::move(files);
    p.host = "127.0.0.1";
    p.port = server.port();
    p.ssl = false;
    p.connections = 3;
    p.article_size = 1000;
    p.connect_options.connect_timeout = std::chrono::milliseconds(2000);
    p.connect_options.io_timeout = std::chrono::milliseconds(2000);
    p.retry_wait = std::chrono::milliseconds(10);
    p.backoff_base = std::chrono::milliseconds(1);
    p.outage_limit = std::chrono::seconds(2);
    return p;
}

ProviderRecord provider_record(const std::string& host, int kbps, ProviderUsage usage = ProviderUsage::both,
                               bool enabled = true) {
    ProviderRecord p;
    p.host = host;
    p.speed_limit_kbps = kbps;
    p.usage = usage;
    p.enabled = enabled;
    return p;
}

// Rebuilds every posted file from the articles the server accepted.
std::map<std::string, std::string> reassemble(const FakeNntpServer& server) {
    std::map<std::string, std::map<int, std::string>> parts;
    for (const auto& art : server.articles()) {
        const auto body = art.substr(art.find("\r\n\r\n") + 4);
        auto d = decode_article(body);
        EXPECT_TRUE(d.crc_ok);
        parts[d.filename][std::stoi(d.info.meta.at("part"))] = d.decoded;
    }
    std::map<std::string, std::string> files;
    for (auto& [name, p] : parts) {
        for (auto& [n, data] : p) files[name] += data;
    }
    return files;
}

TEST(NativeUploader, PostsEveryArticleAndWritesTheNzb) {
    FakeNntpServer server;
    ScratchDir dir;
    const auto a = dir.write("a.bin", random_bytes(2500, 1));  // 3 articles, last one short
    const auto b = dir.write("b.bin", random_bytes(2000, 2));  // exactly 2 articles
    const auto empty = dir.write("empty.bin", "");
    const auto missing = dir / "missing.bin";
    NativeUploader up;
    auto p = params_for(server, {a, missing, b, empty});
    p.newsgroups = {"alt.binaries.x", "alt.binaries.y"};
    p.nzb_output = dir / "out" / "up.nzb";
    p.from_email = "me@example.invalid";
    p.poster_name = "Me";
    std::vector<double> pcts;
    std::mutex mu;
    p.progress_callback = [&](double pct, double) {
        std::lock_guard lk(mu);
        pcts.push_back(pct);
    };
    const auto r = up.upload(p);
    EXPECT_EQ(r.posted, 5);
    EXPECT_EQ(r.total, 5);
    // Every article of the files that exist went out, but a file asked for was not
    // there: that is no complete upload.
    EXPECT_FALSE(r.complete());
    EXPECT_EQ(r.error, "input file missing: missing.bin");
    ASSERT_TRUE(r.nzb_path);
    EXPECT_EQ(*r.nzb_path, *p.nzb_output);

    auto files = reassemble(server);
    EXPECT_EQ(files.size(), 2u);
    EXPECT_TRUE(files["a.bin"] == testing::read_file(a));
    EXPECT_TRUE(files["b.bin"] == testing::read_file(b));
    for (const auto& art : server.articles()) {
        EXPECT_NE(art.find("From: Me <me@example.invalid>\r\nNewsgroups: alt.binaries.x,alt.binaries.y\r\n"),
                  std::string::npos);
        EXPECT_TRUE(art.find("Subject: [1/4] - \"a.bin\" yEnc (") != std::string::npos ||
                    art.find("Subject: [3/4] - \"b.bin\" yEnc (") != std::string::npos);
    }
    // Every message-id of the NZB is on the server, in part order per file.
    const std::string nzb = testing::read_file(*p.nzb_output);
    std::regex seg_re("<segment bytes=\"(\\d+)\" number=\"(\\d+)\">([^<]+)</segment>");
    int count = 0;
    for (std::sregex_iterator it(nzb.begin(), nzb.end(), seg_re), end; it != end; ++it, ++count) {
        auto art = server.article_by_id("<" + (*it)[3].str() + ">");
        ASSERT_TRUE(art) << (*it)[3].str();
    }
    EXPECT_EQ(count, 5);
    EXPECT_EQ(pcts.size(), 5u);
    EXPECT_DOUBLE_EQ(*std::max_element(pcts.begin(), pcts.end()), 100.0);
    ASSERT_TRUE(up.last_transfer_speed());
    EXPECT_EQ(up.active_uploads(), 0);
    // The last run closed the pool.
    EXPECT_EQ(up.pool().total(), 0);
    EXPECT_TRUE(server.wait_for([&] { return server.open_sessions() == 0; }));
}

// A resume of files posted in part before: the articles on the server (here parts 2 and 4
// of one file, and the whole other file) are not posted again; the rest goes out under the
// earlier poster, each part read at its own offset across the gaps, and the NZB lists the
// earlier message-ids with the new ones.
TEST(NativeUploader, AResumePostsOnlyTheArticlesNotOnTheServerAndListsAll) {
    ScratchDir dir;
    const auto a = dir.write("a.bin", random_bytes(4500, 3));  // 5 articles, last one short
    const auto b = dir.write("b.bin", random_bytes(1500, 4));  // 2 articles
    FakeNntpServer first;
    NativeUploader up;
    const auto all = up.upload(params_for(first, {a, b}));
    ASSERT_TRUE(all.complete());
    ASSERT_EQ(all.segments.size(), 7u);

    UploadParams::Resume resume;
    resume.poster = all.poster;
    std::map<std::pair<std::string, int>, std::string> earlier;
    for (const auto& seg : all.segments) {
        if (seg.filename == "b.bin" || seg.number == 2 || seg.number == 4) {
            resume.posted.push_back(seg);
            earlier[{seg.filename, seg.number}] = seg.message_id;
        }
    }
    ASSERT_EQ(resume.posted.size(), 4u);

    FakeNntpServer server;
    auto p = params_for(server, {a, b});
    p.resume = resume;
    p.nzb_output = dir / "resumed.nzb";
    std::vector<double> pcts;
    std::mutex mu;
    p.progress_callback = [&](double pct, double) {
        std::lock_guard lk(mu);
        pcts.push_back(pct);
    };
    const auto r = up.upload(p);
    EXPECT_TRUE(r.complete()) << r.error;
    EXPECT_EQ(r.posted, 7);
    EXPECT_EQ(r.total, 7);
    EXPECT_EQ(r.poster, all.poster);
    EXPECT_EQ(r.segments.size(), 7u);

    // Only parts 1, 3 and 5 of a.bin reached the server, each with its own bytes.
    ASSERT_EQ(server.articles().size(), 3u);
    const std::string bytes = testing::read_file(a);
    std::set<int> parts;
    for (const auto& art : server.articles()) {
        EXPECT_NE(art.find("From: " + all.poster + "\r\n"), std::string::npos);
        const auto d = decode_article(art.substr(art.find("\r\n\r\n") + 4));
        EXPECT_TRUE(d.crc_ok);
        EXPECT_EQ(d.filename, "a.bin");
        const int part = std::stoi(d.info.meta.at("part"));
        parts.insert(part);
        EXPECT_TRUE(d.decoded == bytes.substr(static_cast<std::size_t>(part - 1) * 1000, 1000)) << part;
    }
    EXPECT_EQ(parts, (std::set<int>{1, 3, 5}));
    {
        std::lock_guard lk(mu);
        ASSERT_EQ(pcts.size(), 3u);
        EXPECT_GT(pcts.front(), 50.0);  // four of seven were on the server already
        EXPECT_DOUBLE_EQ(pcts.back(), 100.0);
    }

    // The NZB: every part once, the earlier ones under their earlier message-ids, the
    // rest on this server.
    std::set<std::pair<std::string, int>> listed;
    for (const auto& seg : test::read_nzb(*p.nzb_output)) {
        const std::pair<std::string, int> key{seg.file, seg.number};
        EXPECT_TRUE(listed.insert(key).second) << seg.file << " " << seg.number;
        if (earlier.count(key)) {
            EXPECT_EQ(seg.message_id, earlier[key]);
        } else {
            EXPECT_TRUE(server.article_by_id("<" + seg.message_id + ">")) << seg.message_id;
        }
    }
    EXPECT_EQ(listed.size(), 7u);
}

TEST(NativeUploader, EmptyInputAndNoNzbWithoutArticles) {
    FakeNntpServer server;
    ScratchDir dir;
    NativeUploader up;
    auto p = params_for(server, {});
    p.nzb_output = dir / "none.nzb";
    auto r = up.upload(p);
    EXPECT_EQ(r.posted, 0);
    EXPECT_EQ(r.total, 0);
    EXPECT_FALSE(r.nzb_path);
    EXPECT_FALSE(std::filesystem::exists(*p.nzb_output));
}

TEST(NativeUploader, TemporaryRepliesAreRetriedAndNotUniqueCountsAsPosted) {
    struct Case {
        const char* name;
        std::vector<std::string> article_replies;  // replies to the first POSTed articles
        int expected_posts;                        // POST commands for one article
        int expected_stored;                       // articles the server kept
    };
    const std::vector<Case> cases{
        {"441 then success", {"441 posting failed"}, 2, 1},
        {"441 not unique on the second attempt", {"441 posting failed", "441 435 Article Not Unique"}, 2, 0},
        {"not unique on the first attempt is retried", {"441 article not unique"}, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeNntpServer server;
        for (const auto& reply : c.article_replies) server.add_rule("<article>", FakeNntpAction::reply(reply), 1);
        ScratchDir dir;
        NativeUploader up;
        auto p = params_for(server, {dir.write("one.bin", "x")});
        p.connections = 1;
        const auto r = up.upload(p);
        EXPECT_EQ(r.posted, 1);
        EXPECT_EQ(r.total, 1);
        EXPECT_EQ(server.count_commands("POST"), c.expected_posts);
        EXPECT_EQ(static_cast<int>(server.articles().size()), c.expected_stored);
    }
}

TEST(NativeUploader, PermanentRejectionIsNotRetriedAndGivenUpAfterFourPasses) {
    FakeNntpServer server;
    server.add_rule("<article>", FakeNntpAction::reply("550 rejected"));
    ScratchDir dir;
    testing::LogCapture logs;
    NativeUploader up;
    auto p = params_for(server, {dir.write("one.bin", "x")});
    p.connections = 1;
    const auto r = up.upload(p);
    EXPECT_EQ(r.posted, 0);
    EXPECT_EQ(r.total, 1);
    EXPECT_FALSE(r.complete());
    // One POST per pass, four passes, each on a fresh connection.
    EXPECT_EQ(server.count_commands("POST"), 4);
    EXPECT_EQ(logs.from("src.engine.native_uploader", "failed (requeue #").size(), 3u);
    EXPECT_EQ(logs.from("src.engine.native_uploader", "permanently failed after 4 requeues: 550 rejected").size(), 1u);
}

TEST(NativeUploader, PostingNotAllowedFailsFast) {
    FakeNntpServer server;
    server.add_rule("POST", FakeNntpAction::reply("440 posting not permitted"));
    ScratchDir dir;
    NativeUploader up;
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 5; ++i) files.push_back(dir.write("f" + std::to_string(i), random_bytes(3000, i)));
    auto p = params_for(server, files);
    p.retry_wait = std::chrono::milliseconds(1000);
    const auto r = up.upload(p);
    EXPECT_EQ(r.posted, 0);
    EXPECT_EQ(r.total, 15);
    EXPECT_NE(r.error.find("440 posting not permitted"), std::string::npos) << r.error;
    // At most one POST per worker: nobody retries a refusal.
    EXPECT_LE(server.count_commands("POST"), p.connections);
}

TEST(NativeUploader, ResetConnectionIsReplacedAndTheArticlePosted) {
    FakeNntpServer server;
    server.add_rule("POST", FakeNntpAction::reset(), 1);
    server.add_rule("<article>", FakeNntpAction::truncate("24"), 1);
    ScratchDir dir;
    const auto f = dir.write("f.bin", random_bytes(5000, 9));
    NativeUploader up;
    auto p = params_for(server, {f});
    p.connections = 2;
    const auto r = up.upload(p);
    EXPECT_EQ(r.posted, 5);
    EXPECT_TRUE(r.complete());
    EXPECT_GE(server.connections_accepted(), 4);  // two grown, two replacements
    EXPECT_TRUE(reassemble(server)["f.bin"] == testing::read_file(f));
}

TEST(NativeUploader, DeadOrSilentServerEndsTheRunWithAFailure) {
    ScratchDir dir;
    const auto f = dir.write("f.bin", random_bytes(20000, 3));  // 20 articles
    {
        SCOPED_TRACE("nothing listens");
        int port;
        {
            FakeNntpServer gone;
            port = gone.port();
        }
        NativeUploader up;
        FakeNntpServer placeholder;
        auto p = params_for(placeholder, {f});
        p.port = port;
        try {
            up.upload(p);
            ADD_FAILURE() << "upload without a server succeeded";
        } catch (const UploadConnectError& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("Could not establish any connections to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
                << text;
            EXPECT_NE(text.find("refused"), std::string::npos) << text;
        }
        EXPECT_EQ(up.active_uploads(), 0);
    }
    {
        SCOPED_TRACE("server goes silent after the login");
        FakeNntpServer server;
        server.add_rule("POST", FakeNntpAction::silent());
        NativeUploader up;
        auto p = params_for(server, {f});
        p.connect_options.io_timeout = std::chrono::milliseconds(200);
        p.connect_options.connect_timeout = std::chrono::milliseconds(200);
        const auto r = up.upload(p);
        EXPECT_EQ(r.posted, 0);
        EXPECT_EQ(r.total, 20);
        EXPECT_FALSE(r.error.empty());
        EXPECT_FALSE(r.complete());
    }
    {
        SCOPED_TRACE("server stops after the first articles");
        auto server = std::make_unique<FakeNntpServer>();
        auto* raw = server.get();
        NativeUploader up;
        auto p = params_for(*server, {f});
        p.connections = 1;
        std::atomic<int> seen{0};
        p.progress_callback = [&](double, double) {
            if (++seen == 3) raw->stop();
        };
        const auto r = up.upload(p);
        EXPECT_GE(r.posted, 3);
        EXPECT_LT(r.posted, 20);
        EXPECT_EQ(r.total, 20);
        EXPECT_FALSE(r.complete());
    }
}

TEST(NativeUploader, HostileHeaderValuesAreRefusedBeforeConnecting) {
    FakeNntpServer server;
    ScratchDir dir;
    NativeUploader up;
    struct Case {
        const char* name;
        std::function<void(UploadParams&)> change;
    };
    const std::vector<Case> cases{
        {"file name", [&](UploadParams& p) { p.input_files = {dir.write("evil\nname.bin", "x")}; }},
        {"group", [](UploadParams& p) { p.newsgroups = {"alt.ok", "alt.bad\r\nControl: cancel"}; }},
        {"from address", [](UploadParams& p) { p.from_email = std::string("a@b\0c", 5); }},
        {"poster name", [](UploadParams& p) {
             p.from_email = "a@b.invalid";
             p.poster_name = "Me\rX";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = params_for(server, {dir.write("fine.bin", "x")});
        c.change(p);
        EXPECT_THROW(up.upload(p), HeaderValueError);
    }
    EXPECT_EQ(server.connections_accepted(), 0);
}

TEST(NativeUploader, PosterChoice) {
    FakeNntpServer server;
    ScratchDir dir;
    const auto f = dir.write("f.bin", "x");
    NativeUploader up;
    auto from_of = [&](std::optional<std::string> email, std::optional<std::string> name, bool random) {
        server.wait_for([] { return true; });
        auto p = params_for(server, {f});
        p.from_email = email;
        p.poster_name = name;
        p.random_email = random;
        up.upload(p);
        const auto art = server.articles().back();
        const auto start = art.find("From: ") + 6;
        return art.substr(start, art.find("\r\n") - start);
    };
    EXPECT_EQ(from_of("me@x.invalid", "Me", true), "Me <me@x.invalid>");
    EXPECT_EQ(from_of("me@x.invalid", std::nullopt, true), "me@x.invalid");
    EXPECT_EQ(from_of(std::nullopt, "Me", false), ANONYMOUS_POSTER);
    EXPECT_TRUE(std::regex_match(from_of("", std::nullopt, true), std::regex("[a-z0-9]{12}@.+\\.invalid")));
}

TEST(NativeUploader, BudgetIsReleasedOnEveryExit) {
    ConnectionBudget budget;
    ScratchDir dir;
    const auto f = dir.write("f.bin", random_bytes(3000, 5));
    {
        FakeNntpServer server;
        NativeUploader up(&budget);
        // A download holds the host: the upload gets half.
        auto download = budget.acquire("127.0.0.1", 2, "download", "both");
        testing::LogCapture logs;
        auto p = params_for(server, {f});
        p.connections = 4;
        const auto r = up.upload(p);
        EXPECT_TRUE(r.complete());
        EXPECT_EQ(logs.from("src.engine.native_uploader", "Upload budget: 2/4 connections (usage=both)").size(), 1u);
        EXPECT_EQ(server.connections_accepted(), 2);
        EXPECT_EQ(budget.granted("127.0.0.1", "upload"), 0);
    }
    {
        // No connection: the error leaves the run and the registration is gone.
        int port;
        {
            FakeNntpServer gone;
            port = gone.port();
        }
        FakeNntpServer placeholder;
        NativeUploader up(&budget);
        auto p = params_for(placeholder, {f});
        p.port = port;
        EXPECT_THROW(up.upload(p), std::runtime_error);
        EXPECT_EQ(budget.granted("127.0.0.1", "upload"), 0);
        EXPECT_FALSE(budget.is_other_mode_active("127.0.0.1", "download"));
    }
}

// A download holds every connection of a shared provider: the upload still gets its half
// at once and posts everything.
TEST(NativeUploader, AnUploadWhileADownloadRunsGetsHalfTheConnections) {
    ConnectionBudget budget;
    FakeNntpServer server;
    ScratchDir dir;
    auto download = budget.acquire("127.0.0.1", 4, "download", "both");
    ASSERT_EQ(download.count(), 4);
    testing::LogCapture logs;
    NativeUploader up(&budget);
    const auto f = dir.write("f.bin", random_bytes(3000, 6));
    auto p = params_for(server, {f});
    p.connections = 4;
    const auto r = up.upload(p);
    EXPECT_TRUE(r.complete()) << r.error;
    EXPECT_EQ(logs.from("src.engine.native_uploader", "Upload budget: 2/4 connections (usage=both)").size(), 1u);
    EXPECT_EQ(server.connections_accepted(), 2);
    EXPECT_TRUE(reassemble(server)["f.bin"] == testing::read_file(f));
    EXPECT_EQ(budget.granted("127.0.0.1", "upload"), 0);
    EXPECT_EQ(up.active_uploads(), 0);
}

// A wrong password ends the run at once with the server's own reply.
TEST(NativeUploader, LoginRefusalCarriesTheServersReply) {
    FakeNntpServer::Options opts;
    opts.username = "user";
    opts.password = "right";
    FakeNntpServer server(opts);
    ScratchDir dir;
    NativeUploader up;
    auto p = params_for(server, {dir.write("f.bin", "x")});
    p.username = "user";
    p.password = "wrong";
    try {
        up.upload(p);
        ADD_FAILURE() << "upload with a wrong password succeeded";
    } catch (const UploadConnectError& e) {
        EXPECT_NE(std::string(e.what()).find("481 authentication failed"), std::string::npos) << e.what();
    }
    EXPECT_EQ(server.count_commands("POST"), 0);
}

// The server goes away in the middle of a run and refuses the next dozen connections
// (more than any fixed count of failed passes would allow): the run backs off, goes on
// when the server is back and posts everything.
TEST(NativeUploader, AShortOutageCostsTimeNotTheUpload) {
    FakeNntpServer server;
    std::atomic<int> articles{0};
    std::atomic<int> refused{0};
    server.set_handler([&](int, const std::string& line) -> std::optional<FakeNntpAction> {
        if (line == "<article>" && ++articles == 4) return FakeNntpAction::reset();
        if (line == "<greeting>" && articles >= 4 && refused < 12) {
            ++refused;
            return FakeNntpAction::reply("400 service temporarily unavailable");
        }
        return std::nullopt;
    });
    ScratchDir dir;
    const auto f = dir.write("f.bin", random_bytes(20000, 4));  // 20 articles
    NativeUploader up;
    auto p = params_for(server, {f});
    p.connections = 1;
    p.outage_limit = std::chrono::minutes(5);  // a guard; the outage ends by the count above
    p.backoff_cap = std::chrono::milliseconds(20);
    const auto r = up.upload(p);
    EXPECT_TRUE(r.complete()) << r.error;
    EXPECT_EQ(r.posted, 20);
    EXPECT_EQ(refused.load(), 12);
    EXPECT_TRUE(reassemble(server)["f.bin"] == testing::read_file(f));
}

// An outage longer than the limit fails the run truthfully, with the last error.
TEST(NativeUploader, AnOutageLongerThanTheLimitFailsWithTheLastError) {
    FakeNntpServer server;
    std::atomic<int> articles{0};
    server.set_handler([&](int, const std::string& line) -> std::optional<FakeNntpAction> {
        if (line == "<article>" && ++articles == 4) return FakeNntpAction::reset();
        if (line == "<greeting>" && articles >= 4) return FakeNntpAction::reply("400 service temporarily unavailable");
        return std::nullopt;
    });
    ScratchDir dir;
    NativeUploader up;
    auto p = params_for(server, {dir.write("f.bin", random_bytes(20000, 5))});
    p.connections = 1;
    p.outage_limit = std::chrono::milliseconds(100);
    const auto r = up.upload(p);
    EXPECT_EQ(r.posted, 3);
    EXPECT_FALSE(r.complete());
    EXPECT_NE(r.error.find("no article posted for"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("400 service temporarily unavailable"), std::string::npos) << r.error;
}

TEST(NativeUploader, ADownloadOnTheSameHostGetsConnectionsGivenBack) {
    ConnectionBudget budget;
    FakeNntpServer server;
    // From the third article on, articles wait at a door: the upload is surely still
    // running while the download asks for its share.
    std::mutex door_mu;
    std::condition_variable door_cv;
    bool door_open = false;
    std::atomic<int> seen{0};
    server.set_handler([&](int, const std::string& line) -> std::optional<FakeNntpAction> {
        if (line == "<article>" && ++seen > 2) {
            std::unique_lock lk(door_mu);
            door_cv.wait_for(lk, std::chrono::seconds(60), [&] { return door_open; });
        }
        return std::nullopt;
    });
    ScratchDir dir;
    const auto f = dir.write("f.bin", random_bytes(200000, 7));  // 200 articles
    testing::LogCapture logs;
    NativeUploader up(&budget);
    auto p = params_for(server, {f});
    p.connections = 4;
    UploadResult r;
    std::jthread uploading([&] { r = up.upload(p); });
    ASSERT_TRUE(server.wait_for([&] { return server.articles().size() >= 2; }));
    EXPECT_EQ(budget.granted("127.0.0.1", "upload"), 4);
    // The download asks while the upload holds all four: it gets its half without
    // running into its time-out, and the upload's server connections drop to two.
    const auto asked = std::chrono::steady_clock::now();
    auto download = budget.acquire("127.0.0.1", 4, "download", "both", std::chrono::seconds(60));
    EXPECT_EQ(download.count(), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(30));
    EXPECT_EQ(budget.granted("127.0.0.1", "upload"), 2);
    {
        std::lock_guard lk(door_mu);
        door_open = true;
    }
    door_cv.notify_all();
    EXPECT_TRUE(server.wait_for([&] { return server.open_sessions() <= 2; }, std::chrono::seconds(30)));
    uploading.join();
    EXPECT_TRUE(r.complete()) << r.error;
    EXPECT_EQ(r.posted, 200);
    EXPECT_EQ(logs.from("src.engine.native_uploader", "giving connections back on 127.0.0.1, now 2/4").size(), 1u);
    EXPECT_TRUE(reassemble(server)["f.bin"] == testing::read_file(f));
    EXPECT_EQ(up.pool().total(), 0);
}

// One connection count per provider holds for every user that posts to it: the upload
// queue and a backup (each its own uploader, as the program runs them) started while the
// other holds both of a provider's two connections get one each; the first gives its
// second connection back, so the server sees three logins in all, not four.
TEST(NativeUploader, UsersOfOneProviderShareItsConnectionCount) {
    struct Case {
        const char* first;
        const char* second;
    };
    for (const Case c : {Case{"upload", "backup"}, Case{"backup", "upload"}}) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        ConnectionBudget budget;
        FakeNntpServer server;
        // From the third article on, articles wait at a gate that opens once both users hold
        // their share: both surely run at once.
        std::atomic<int> seen{0};
        auto both = std::make_shared<test::ReplyGate>();
        server.set_handler([&seen, both](int, const std::string& line) -> std::optional<FakeNntpAction> {
            if (line == "<article>" && ++seen > 2) both->wait();
            return std::nullopt;
        });
        ScratchDir dir;
        const auto a = dir.write("a.bin", random_bytes(60000, 3));
        const auto b = dir.write("b.bin", random_bytes(60000, 4));
        NativeUploader first(&budget);
        NativeUploader second(&budget);
        auto pa = params_for(server, {a});
        pa.connections = 2;
        pa.budget_user = c.first;
        auto pb = params_for(server, {b});
        pb.connections = 2;
        pb.budget_user = c.second;
        UploadResult ra;
        UploadResult rb;
        {
            std::jthread one([&] { ra = first.upload(pa); });
            std::jthread two;
            // Opens the gate on every way out of this block, before the uploads are joined.
            test::GateOpener opener(both);
            ASSERT_TRUE(server.wait_for([&] { return server.connections_accepted() >= 2 && seen.load() >= 2; }));
            two = std::jthread([&] { rb = second.upload(pb); });
            ASSERT_TRUE(server.wait_for([&] { return budget.users("127.0.0.1") == 2; }));
            EXPECT_EQ(budget.granted("127.0.0.1", c.first), 1);
            EXPECT_EQ(budget.granted("127.0.0.1", c.second), 1);
            both->open();
        }
        EXPECT_TRUE(ra.complete()) << ra.error;
        EXPECT_TRUE(rb.complete()) << rb.error;
        EXPECT_EQ(ra.posted + rb.posted, 120);
        EXPECT_EQ(server.connections_accepted(), 3);
        EXPECT_EQ(budget.users("127.0.0.1"), 0);
    }
}

TEST(NativeUploader, StopEndsTheRunEarlyWithoutHanging) {
    ScratchDir dir;
    const auto f = dir.write("f.bin", random_bytes(200000, 8));  // 200 articles
    {
        SCOPED_TRACE("stop while posting");
        FakeNntpServer server;
        // The first three articles are taken; every later one is held unanswered until
        // the gate opens (after the run), so nothing can be posted after the stop.
        auto gate = std::make_shared<test::ReplyGate>();
        auto arrived = std::make_shared<std::atomic<int>>(0);
        server.set_handler([gate, arrived](int, const std::string& line) -> std::optional<FakeNntpAction> {
            if (line == "<article>" && ++*arrived > 3) gate->wait();
            return std::nullopt;
        });
        test::GateOpener opener(gate);
        ConnectionBudget budget;
        NativeUploader up(&budget);
        std::stop_source stop;
        auto p = params_for(server, {f});
        p.stop = stop.get_token();
        std::atomic<int> seen{0};
        p.progress_callback = [&](double, double) {
            if (++seen == 3) stop.request_stop();
        };
        testing::LogCapture logs;
        const auto r = up.upload(p);
        opener.open();  // the held sessions may end now
        EXPECT_EQ(r.posted, 3);
        EXPECT_EQ(r.total, 200);
        EXPECT_EQ(r.error, "stop requested");
        // A stop asked for (a quit, a pause) is no error in the log.
        const auto said = logs.from("src.engine.native_uploader", "Upload stopped");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said[0].level, spdlog::level::info);
        EXPECT_EQ(said[0].message, "Upload stopped on request.");
        EXPECT_FALSE(r.complete());
        EXPECT_EQ(up.active_uploads(), 0);
        EXPECT_EQ(up.pool().total(), 0);
        EXPECT_EQ(budget.granted("127.0.0.1", "upload"), 0);
        EXPECT_TRUE(server.wait_for([&] { return server.open_sessions() == 0; }));
    }
    {
        SCOPED_TRACE("stopped before the start");
        FakeNntpServer server;
        ConnectionBudget budget;
        NativeUploader up(&budget);
        std::stop_source stop;
        stop.request_stop();
        auto p = params_for(server, {f});
        p.stop = stop.get_token();
        const auto r = up.upload(p);
        EXPECT_EQ(r.posted, 0);
        EXPECT_EQ(r.error, "stop requested");
        EXPECT_EQ(server.connections_accepted(), 0);
        EXPECT_EQ(budget.granted("127.0.0.1", "upload"), 0);
    }
}

// Two uploads to one server share its pooled connections: the second posts over the
// connections the first opened. A cut of the second (the kill switch's) must reach the
// replies its workers wait for on those borrowed connections, also once the first upload
// has ended; otherwise the run lasts until the socket time-out.
TEST(NativeUploader, ACutReachesAnUploadPostingOverConnectionsOfAnEarlierUpload) {
    ScratchDir dir;
    const auto first_file = dir.write("first.bin", random_bytes(800, 21));     // 1 article
    const auto second_file = dir.write("second.bin", random_bytes(10000, 22)); // 10 articles
    FakeNntpServer server;
    // The first article (the first upload's) waits for gate one; every later one (the
    // second upload's) is never answered before the cut.
    auto one = std::make_shared<test::ReplyGate>();
    auto two = std::make_shared<test::ReplyGate>();
    auto arrived = std::make_shared<std::atomic<int>>(0);
    server.set_handler([one, two, arrived](int, const std::string& line) -> std::optional<FakeNntpAction> {
        if (line != "<article>") return std::nullopt;
        if (++*arrived == 1) {
            one->wait();
        } else {
            two->wait();
        }
        return std::nullopt;
    });
    test::GateOpener open_one(one);
    test::GateOpener open_two(two);
    NativeUploader up;
    // Long socket waits (the program's are 120 s): only the cut can end the second run soon.
    const auto with_long_waits = [&](const std::filesystem::path& f) {
        auto p = params_for(server, {f});
        p.connections = 2;
        p.connect_options.io_timeout = std::chrono::seconds(60);
        p.outage_limit = std::chrono::seconds(120);
        return p;
    };
    UploadResult first;
    std::jthread first_run([&] { first = up.upload(with_long_waits(first_file)); });
    ASSERT_TRUE(one->wait_until_holding(1, std::chrono::seconds(30)));

    // The second upload, cut the way the processor cuts a run: one token for the run and
    // for every connection it opens.
    std::stop_source cut;
    auto second_params = with_long_waits(second_file);
    second_params.stop = cut.get_token();
    second_params.connect_options.stop = cut.get_token();
    std::promise<UploadResult> second_promise;
    auto second_result = second_promise.get_future();
    std::jthread second_run([&] {
        try {
            second_promise.set_value(up.upload(second_params));
        } catch (...) {
            second_promise.set_exception(std::current_exception());
        }
    });
    // It posts over the idle connection the first upload opened ...
    ASSERT_TRUE(two->wait_until_holding(1, std::chrono::seconds(30)));
    EXPECT_EQ(server.connections_accepted(), 2);
    // ... and, once the first upload has ended, over the first's other one too.
    open_one.open();
    first_run.join();
    ASSERT_TRUE(first.complete()) << first.error;
    ASSERT_TRUE(two->wait_until_holding(2, std::chrono::seconds(30)));
    EXPECT_EQ(server.connections_accepted(), 2) << "the second upload opened connections of its own";

    const auto cut_at = std::chrono::steady_clock::now();
    cut.request_stop();
    // A safety net far below the 60 s socket wait: the run ends on the cut itself.
    ASSERT_EQ(second_result.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the cut did not reach the borrowed connections";
    const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - cut_at);
    std::printf("cut of an upload on borrowed connections took %lld ms\n", static_cast<long long>(latency.count()));
    const UploadResult second = second_result.get();
    EXPECT_EQ(second.error, "stop requested");
    EXPECT_EQ(second.posted, 0);
    second_run.join();
    EXPECT_EQ(up.active_uploads(), 0);
}

// A halt (its task paused or removed) ends the run at the next article: the articles
// already taken are finished, no worker takes another, no NZB is written, and the result
// lists exactly what the server holds, for a later resume. The hold keeps both workers in
// the report of their article, so the halt finds nothing in flight.
TEST(NativeUploader, AHaltEndsTheRunAtTheNextArticle) {
    FakeNntpServer server;
    ScratchDir dir;
    const auto file = dir.write("halt.bin", random_bytes(20000, 31));  // 20 articles
    auto gate = std::make_shared<test::ReplyGate>();
    test::GateOpener opener(gate);
    NativeUploader up;
    auto p = params_for(server, {file});
    p.connections = 2;
    p.nzb_output = dir / "halt.nzb";
    std::stop_source halt;
    p.halt = halt.get_token();
    auto reported = std::make_shared<std::atomic<int>>(0);
    p.progress_callback = [gate, reported](double, double) {
        if (++*reported >= 5) gate->wait();
    };
    std::promise<UploadResult> done;
    auto result = done.get_future();
    std::jthread run([&] { done.set_value(up.upload(p)); });
    ASSERT_TRUE(gate->wait_until_holding(2));
    halt.request_stop();
    opener.open();
    const UploadResult r = result.get();
    EXPECT_EQ(r.error, UPLOAD_HALTED);
    EXPECT_EQ(r.posted, 6);  // the fifth and the one the other worker finished
    EXPECT_EQ(r.total, 20);
    EXPECT_EQ(r.segments.size(), 6u);
    EXPECT_EQ(server.articles_received(), 6);
    EXPECT_FALSE(r.nzb_path);
    EXPECT_FALSE(std::filesystem::exists(dir / "halt.nzb"));
}

// The progress goes by the files' bytes, not by articles: ten full articles of one file and
// the single ten-byte article of another are 99.9 % of the bytes, not ten elevenths. What
// is still to post (the queue's Remaining and ETA) is worked out from it.
TEST(NativeUploader, ProgressCountsTheBytesOfTheArticlesPosted) {
    FakeNntpServer server;
    ScratchDir dir;
    const auto big = dir.write("big.bin", random_bytes(10000, 34));  // 10 articles
    const auto tiny = dir.write("tiny.par2", random_bytes(10, 35));  // 1 article
    NativeUploader up;
    auto p = params_for(server, {big, tiny});
    p.connections = 1;  // in file order
    std::vector<double> reported;
    p.progress_callback = [&reported](double pct, double) { reported.push_back(pct); };
    ASSERT_TRUE(up.upload(p).complete());
    ASSERT_EQ(reported.size(), 11u);
    EXPECT_NEAR(reported.front(), 1000.0 / 10010.0 * 100.0, 1e-9);
    EXPECT_NEAR(reported[9], 10000.0 / 10010.0 * 100.0, 1e-9);
    EXPECT_EQ(reported.back(), 100.0);
}

// A halt that comes once the last article is posted cuts nothing: the run is complete, its
// NZB is written and the log says it completed, not that it was incomplete.
TEST(NativeUploader, AHaltAfterTheLastArticleLeavesTheUploadComplete) {
    FakeNntpServer server;
    ScratchDir dir;
    const auto file = dir.write("late.bin", random_bytes(5000, 33));  // 5 articles
    NativeUploader up;
    auto p = params_for(server, {file});
    p.nzb_output = dir / "late.nzb";
    std::stop_source halt;
    p.halt = halt.get_token();
    p.progress_callback = [&halt](double pct, double) {
        if (pct >= 100.0) halt.request_stop();
    };
    testing::LogCapture logs;
    const UploadResult r = up.upload(p);
    EXPECT_TRUE(r.complete()) << r.error;
    EXPECT_EQ(r.posted, 5);
    ASSERT_TRUE(r.nzb_path);
    EXPECT_TRUE(std::filesystem::exists(dir / "late.nzb"));
    EXPECT_EQ(logs.from("src.engine.native_uploader", "Upload completed successfully").size(), 1u);
    EXPECT_TRUE(logs.never_contains("incomplete"));
}

// The provider's speed limit holds the run as a whole: its bucket starts empty and every
// worker draws from it, so no matter how many connections post, the payload cannot be on
// the server sooner than its size divided by the limit (a bound a slow machine only keeps
// further from). Four connections with a limit each would get there in a quarter of it.
TEST(NativeUploader, TheSpeedLimitHoldsAllConnectionsOfTheRunTogether) {
    FakeNntpServer server;
    ScratchDir dir;
    constexpr std::size_t PAYLOAD = 150000;
    const auto file = dir.write("limited.bin", random_bytes(PAYLOAD, 32));
    NativeUploader up;
    auto p = params_for(server, {file});
    p.connections = 4;
    p.article_size = 10000;
    p.pacer = std::make_shared<UploadPacer>(100 * 1024.0);  // 100 KB/s
    testing::LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    const UploadResult r = up.upload(p);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(r.complete()) << r.error;
    EXPECT_GE(elapsed, static_cast<double>(PAYLOAD) / (100 * 1024.0));
    EXPECT_EQ(logs.from("src.engine.native_uploader", "Upload speed limit: 100 KB/s over all 4 connections").size(), 1u);
    EXPECT_EQ(reassemble(server).at("limited.bin"), random_bytes(PAYLOAD, 32));
}

// However a limited run ends while its articles are in flight, the limit holds for every
// byte it sends: a pause (halt) finishes them still drawing from the pacer, a removal
// (drop) or a stop gives them up at their next slice and closes their connections. The
// pacer's bucket starts empty, so over the whole run the server cannot have read more
// than the limit times the run's time (plus the commands, which are not paced); a slow
// machine only stretches the time. The run ends at its first slice, when every connection
// has most of an article still to send.
TEST(NativeUploader, ThePauseOrRemovalOfALimitedRunKeepsItsArticlesInFlightWithinTheLimit) {
    enum class End { Halt, Drop, Stop };
    constexpr double RATE = 400 * 1024.0;
    constexpr std::size_t ARTICLE = 160000;  // three slices on the wire
    constexpr int CONNECTIONS = 6;
    ScratchDir dir;
    const auto file = dir.write("inflight.bin", random_bytes(ARTICLE * 2 * CONNECTIONS, 51));
    for (const End end : {End::Halt, End::Drop, End::Stop}) {
        SCOPED_TRACE(static_cast<int>(end));
        FakeNntpServer server;
        NativeUploader up;
        auto p = params_for(server, {file});
        p.connections = CONNECTIONS;
        p.article_size = ARTICLE;
        p.pacer = std::make_shared<UploadPacer>(RATE);
        std::stop_source halt;
        std::stop_source drop;
        std::stop_source stop;
        p.halt = halt.get_token();
        p.drop = drop.get_token();
        p.stop = stop.get_token();
        p.progress_callback = [&, ended = false](double, double) mutable {
            if (std::exchange(ended, true)) return;
            switch (end) {
                case End::Halt: halt.request_stop(); break;
                case End::Drop: drop.request_stop(); break;
                case End::Stop: stop.request_stop(); break;
            }
        };
        const auto started = std::chrono::steady_clock::now();
        const UploadResult r = up.upload(p);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_TRUE(server.wait_for([&] { return server.open_sessions() == 0; }));
        const auto on_wire = static_cast<double>(server.bytes_received());
        constexpr double COMMANDS = 16 * 1024.0;
        std::printf("[%s] %.0f KB on the wire in %.2f s (%.0f KB/s; limit %.0f KB/s), %d articles posted\n",
                    end == End::Halt ? "pause" : end == End::Drop ? "removal" : "stop", on_wire / 1024.0, elapsed,
                    on_wire / elapsed / 1024.0, RATE / 1024.0, r.posted);
        EXPECT_LE(on_wire, RATE * elapsed + COMMANDS) << on_wire / elapsed / 1024.0 << " KB/s over " << elapsed << " s";
        EXPECT_LT(r.posted, r.total);
        if (end == End::Halt) {
            // The articles in flight were finished (under the limit) and are on the server.
            EXPECT_EQ(r.error, UPLOAD_HALTED);
            EXPECT_GE(r.posted, 1);
            EXPECT_EQ(server.articles_received(), r.posted);
        } else {
            // Given up at their next slice: none was finished.
            EXPECT_EQ(r.posted, 0);
            EXPECT_EQ(server.articles_received(), 0);
        }
        EXPECT_EQ(up.pool().total(), 0);
    }
}

// Runs posting to one server draw from its one pacer: together they cannot be on the
// server sooner than their sum over the limit (less the one burst the bucket holds), where
// a bucket of each run's own would let them finish in half of it. And a new limit reaches
// runs that are posting: set at 4 KB/s (a minute for this payload), both runs end soon
// after the limit is lifted.
TEST(NativeUploader, RunsToOneServerShareItsPacerAndANewLimitReachesThemWhilePosting) {
    FakeNntpServer server;
    ScratchDir dir;
    constexpr std::size_t PAYLOAD = 120000;
    const auto one = dir.write("one.bin", random_bytes(PAYLOAD, 41));
    const auto two = dir.write("two.bin", random_bytes(PAYLOAD, 42));
    UploadPacers pacers;
    auto both = [&](int kbps, const std::function<void()>& meanwhile) {
        NativeUploader up;
        std::vector<std::future<UploadResult>> runs;
        for (const auto& file : {one, two}) {
            auto p = params_for(server, {file});
            p.article_size = 10000;
            p.pacer = pacers.for_host("127.0.0.1", kbps);
            runs.push_back(std::async(std::launch::async, [&up, p] { return up.upload(p); }));
        }
        meanwhile();
        for (auto& r : runs) {
            ASSERT_EQ(r.wait_for(std::chrono::seconds(60)), std::future_status::ready);
            const UploadResult result = r.get();
            EXPECT_TRUE(result.complete()) << result.error;
        }
    };
    const auto started = std::chrono::steady_clock::now();
    both(100, [] {});
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(elapsed, (2.0 * PAYLOAD - 65536.0) / (100 * 1024.0));
    EXPECT_EQ(pacers.find("127.0.0.1"), pacers.for_host("127.0.0.1", 100));

    const std::size_t before = server.articles().size();
    both(4, [&] {
        ASSERT_TRUE(testing::eventually([&] { return server.articles().size() > before; }));
        pacers.apply({provider_record("127.0.0.1", 0)});
    });
    EXPECT_EQ(pacers.find("127.0.0.1")->rate(), 0.0);
    EXPECT_EQ(reassemble(server).at("two.bin"), random_bytes(PAYLOAD, 42));
}

// The pacer's grant: a slice at once without a limit, nothing for a run that was cut, the
// part the bucket holds otherwise; a grant waiting for tokens returns once the limit is
// lifted or its run is released. Hosts differ in letter case only share one pacer; the provider list
// sets each host's rate from its first record that may upload.
TEST(UploadPacer, GrantsRatesAndOnePacerPerHost) {
    UploadPacer open;
    EXPECT_EQ(open.grant(UploadPacer::SLICE), UploadPacer::SLICE);
    for (const bool lift : {true, false}) {
        UploadPacer slow(1024.0);  // 64 s for a slice
        std::atomic<bool> released{false};
        auto waiting = std::async(std::launch::async, [&] { return slow.grant(UploadPacer::SLICE, &released); });
        if (lift) {
            slow.set_rate(0);
        } else {
            released = true;
            slow.wake();
        }
        ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << lift;
        // Lifted: the slice goes out at once; released: nothing more of it goes out.
        EXPECT_EQ(waiting.get(), lift ? UploadPacer::SLICE : 0u);
    }

    UploadPacers pacers;
    const auto news = pacers.for_host("News.Example", 100);
    EXPECT_EQ(pacers.for_host(" news.example", 100), news);
    EXPECT_EQ(news->rate(), 100 * 1024.0);
    EXPECT_EQ(pacers.find("other.example"), nullptr);
    pacers.apply({provider_record("news.example", 7, ProviderUsage::download),
                  provider_record("news.example", 0, ProviderUsage::both, false),
                  provider_record("NEWS.example", 500), provider_record("news.example", 9)});
    EXPECT_EQ(news->rate(), 500 * 1024.0);
    pacers.apply({});  // a host no record names keeps its limit
    EXPECT_EQ(news->rate(), 500 * 1024.0);
}

// Connections waiting their turn each get a whole slice, never the crumbs that accrued in
// the moment since the grant before: a speed read at such a crumb counts the time before
// the next slice without its bytes (four connections at 100 KB/s read 77 KB/s for a
// second at a time).
TEST(UploadPacer, EveryWaitingConnectionGetsAWholeSliceOnItsTurn) {
    UploadPacer pacer(4.0 * 1024 * 1024);  // a slice every 16 ms
    constexpr int CONNECTIONS = 4;
    constexpr int SLICES = 8;
    std::mutex mu;
    std::vector<std::size_t> grants;
    {
        std::vector<std::jthread> connections;
        for (int c = 0; c < CONNECTIONS; ++c) {
            connections.emplace_back([&] {
                for (int i = 0; i < SLICES; ++i) {
                    const std::size_t n = pacer.grant(UploadPacer::SLICE);
                    std::lock_guard lk(mu);
                    grants.push_back(n);
                }
            });
        }
    }
    ASSERT_EQ(grants.size(), static_cast<std::size_t>(CONNECTIONS * SLICES));
    for (const std::size_t n : grants) EXPECT_EQ(n, UploadPacer::SLICE);
}

TEST(NativeUploader, OverlappingRunsToDifferentServersKeepTheirConnections) {
    FakeNntpServer one;
    FakeNntpServer two;
    // Slow the first server down so the runs overlap.
    one.set_handler([](int, const std::string& line) -> std::optional<FakeNntpAction> {
        if (line == "<article>") std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return std::nullopt;
    });
    ScratchDir dir;
    const auto f1 = dir.write("one.bin", random_bytes(20000, 11));
    const auto f2 = dir.write("two.bin", random_bytes(15000, 12));
    NativeUploader up;
    UploadResult r1;
    UploadResult r2;
    {
        auto run = [&](UploadResult& r, const UploadParams& params) {
            try {
                r = up.upload(params);
            } catch (const std::exception& e) {
                r.error = e.what();
            }
        };
        std::jthread t1([&] { run(r1, params_for(one, {f1})); });
        std::jthread t2([&] { run(r2, params_for(two, {f2})); });
    }
    ASSERT_TRUE(r1.complete()) << r1.error;
    ASSERT_TRUE(r2.complete()) << r2.error;
    EXPECT_EQ(r1.posted, 20);
    EXPECT_EQ(r2.posted, 15);
    auto files1 = reassemble(one);
    auto files2 = reassemble(two);
    EXPECT_EQ(files1.size(), 1u);
    EXPECT_EQ(files2.size(), 1u);
    EXPECT_TRUE(files1["one.bin"] == testing::read_file(f1));
    EXPECT_TRUE(files2["two.bin"] == testing::read_file(f2));
    EXPECT_EQ(up.active_uploads(), 0);
    EXPECT_EQ(up.pool().total(), 0);
}

TEST(NativeUploader, ThrowingProgressCallbackDoesNotRepostArticles) {
    FakeNntpServer server;
    ScratchDir dir;
    NativeUploader up;
    auto p = params_for(server, {dir.write("f.bin", random_bytes(3000, 4))});
    p.progress_callback = [](double, double) { throw std::runtime_error("receiver broke"); };
    const auto r = up.upload(p);
    EXPECT_EQ(r.posted, 3);
    EXPECT_EQ(server.count_commands("POST"), 3);
}

TEST(NativeUploader, PlainLoginIsWarnedAndPasswordsNeverLogged) {
    FakeNntpServer::Options opt;
    opt.username = "bob";
    opt.password = "s3cret-pass";
    FakeNntpServer server(opt);
    ScratchDir dir;
    testing::LogCapture logs;
    NativeUploader up;
    auto p = params_for(server, {dir.write("f.bin", "x")});
    p.username = "bob";
    p.password = "s3cret-pass";
    EXPECT_TRUE(up.upload(p).complete());
    EXPECT_EQ(logs.from("src.engine.native_uploader", "unencrypted").size(), 1u);
    EXPECT_TRUE(logs.never_contains("s3cret-pass"));
}

// The speed is the bytes of the last three seconds' samples over the time they really
// cover: since the completion before the oldest of them, or since the start. Each row adds
// one sample to the case's window and gives the speed it must read (a fake clock).
TEST(SpeedWindow, MeasuresOverTheTimeItsSamplesCover) {
    struct Step {
        double at;
        std::int64_t bytes;
        double speed;
    };
    struct Case {
        const char* name;
        std::optional<double> start;
        std::vector<Step> steps;
        std::size_t keep = 1;  // connections
    };
    const std::vector<Case> cases = {
        // Without a start the first sample only begins the measurement.
        {"no start", std::nullopt,
         {{10.0, 1000, 0.0}, {11.0, 1000, 1000.0}, {12.5, 1000, 2000 / 2.5}, {13.6, 1000, 3000 / 3.6},
          {14.5, 1000, 3000 / 3.5}}},
        {"close samples", std::nullopt, {{1.0, 1000, 0.0}, {1.05, 1000, 1000 / 0.1}}},
        // From the start the first seconds count their own time.
        {"from the start", 10.0,
         {{10.5, 1000, 1000 / 0.5}, {11.0, 1000, 2000 / 1.0}, {13.0, 1000, 3000 / 3.0}, {14.0, 1000, 3000 / 3.5}}},
        // 100 KB/s with 768,000-byte articles: one every 7.5 s, each alone in the window,
        // is still 100 KB/s, never an article per window (250 KB/s).
        {"slower than one article per window", 0.0,
         {{7.5, 768000, 102400.0}, {15.0, 768000, 102400.0}, {22.5, 768000, 102400.0}}},
        // Eight connections at 100 KB/s finish their articles together once a minute.
        {"articles finishing together", 0.0,
         {{60.0, 768000, 12800.0}, {60.2, 768000, 2 * 768000 / 60.2}, {61.0, 768000, 3 * 768000 / 61.0},
          {120.0, 768000, 768000 / 59.0}, {120.1, 768000, 2 * 768000 / 59.1}}},
        // Two connections at 100 KB/s, 15 s an article each, the second five seconds behind:
        // the last two completions span one article's time on both, so every reading is the
        // rate, however unevenly the completions fall.
        {"two connections out of step", 0.0,
         {{15.0, 768000, 768000 / 15.0}, {20.0, 768000, 2 * 768000 / 20.0}, {30.0, 768000, 102400.0},
          {35.0, 768000, 102400.0}, {45.0, 768000, 102400.0}, {50.0, 768000, 102400.0}},
         2},
        // Two connections whose articles finish 0.4 s apart: whole rounds of completions
        // count, never one connection's article twice.
        {"two connections a little apart", 0.0,
         {{1.6, 100000, 100000 / 1.6}, {2.0, 100000, 200000 / 2.0}, {3.6, 100000, 200000 / 2.0},
          {4.0, 100000, 400000 / 4.0}, {5.6, 100000, 200000 / 2.0}, {6.0, 100000, 400000 / 4.0}},
         2},
        {"eight connections finishing together", 0.0,
         {{60.0, 768000, 12800.0}, {60.1, 768000, 2 * 768000 / 60.1}, {60.2, 768000, 3 * 768000 / 60.2},
          {60.3, 768000, 4 * 768000 / 60.3}, {60.4, 768000, 5 * 768000 / 60.4}, {60.5, 768000, 6 * 768000 / 60.5},
          {60.6, 768000, 7 * 768000 / 60.6}, {60.7, 768000, 8 * 768000 / 60.7}, {120.0, 768000, 8 * 768000 / 60.0},
          {120.1, 768000, 8 * 768000 / 60.0}, {120.2, 768000, 8 * 768000 / 60.0}, {120.3, 768000, 8 * 768000 / 60.0},
          {120.4, 768000, 8 * 768000 / 60.0}, {120.5, 768000, 8 * 768000 / 60.0}, {120.6, 768000, 8 * 768000 / 60.0},
          {120.7, 768000, 8 * 768000 / 60.0}},
         8},
    };
    for (const auto& c : cases) {
        SpeedWindow w(3.0, c.start, c.keep);
        for (const auto& step : c.steps) EXPECT_NEAR(w.add(step.at, step.bytes), step.speed, 1e-6) << c.name << " at " << step.at;
    }
    // 2,000 KB/s: an article every 0.375 s reads 2,000 KB/s throughout.
    SpeedWindow fast(3.0, 0.0);
    for (int k = 1; k <= 40; ++k) EXPECT_NEAR(fast.add(k * 0.375, 768000), 2048000.0, 2048000.0 * 0.02) << k;
}

// Under a 100 KB/s limit the connections take turns at the pacer's grants, and their
// articles differ in size (a file's last article, the PAR2 files), so they complete
// unevenly: close together, far apart, one connection's twice between two of another's.
// Every completion after the first window must still read the limit (90-110 %). Each case
// is one pattern: the article sizes (file bytes) each connection posts in turn, and the size
// of a grant (a fake clock advances by its time at the limit).
TEST(PostingMeter, ReadsTheLimitHoweverUnevenlyArticlesComplete) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::int64_t>> articles;  // per connection
        std::size_t grant = 16384;
    };
    constexpr std::int64_t A = 768000;  // a whole article
    const std::vector<Case> cases = {
        {"two connections, even articles", {{A, A, A, A}, {A, A, A, A}}},
        {"two connections, uneven pairs", {{A, 40000, A, A, 120000}, {A, A, 300000, A, A}}},
        {"two connections, short first article", {{200000, A, A, A}, {A, A, A, A}}},
        {"two connections, PAR2 tail", {{A, A, 40000, 8000, 40000, 200000}, {A, 12000, A, 60000, 300000}}},
        {"two connections, grants of a whole slice", {{A, 40000, A, A}, {A, A, 120000, A}}, 65536},
        {"four connections, uneven", {{A, 40000, A, A}, {A, A, 120000, A}, {300000, A, A, A}, {A, A, A, 8000, A}}},
        {"four connections, grants of a whole slice", {{A, 40000, A}, {A, A, 12000}, {100000, A, A}, {A, 500000, A}}, 65536},
    };
    constexpr double rate = 102400.0;  // wire bytes per second
    auto wire_of = [](std::int64_t raw) { return static_cast<std::size_t>(raw + raw / 50 + 600); };
    for (const auto& c : cases) {
        PostingMeter meter(3.0, 0.0, c.articles.size());
        struct Conn {
            std::size_t next = 0;      // the next article of its list
            std::size_t left = 0;      // wire bytes of the current one still to send
            std::int64_t counted = 0;  // file bytes its slices counted
        };
        std::vector<Conn> conns(c.articles.size());
        for (std::size_t k = 0; k < conns.size(); ++k) conns[k].left = wire_of(c.articles[k][0]);
        double now = 0.0;
        std::size_t turn = 0;
        int readings = 0;
        for (;;) {
            // The next connection that still has an article takes its grant.
            std::size_t tried = 0;
            while (tried < conns.size() && conns[turn].next >= c.articles[turn].size()) {
                turn = (turn + 1) % conns.size();
                ++tried;
            }
            if (tried == conns.size()) break;
            Conn& conn = conns[turn];
            const std::int64_t raw = c.articles[turn][conn.next];
            const std::size_t wire = wire_of(raw);
            const std::size_t n = std::min(c.grant, conn.left);
            now += static_cast<double>(n) / rate;
            meter.sent(now, n, wire, raw, conn.counted);
            conn.left -= n;
            if (conn.left == 0) {
                const double speed = meter.posted(now, raw, conn.counted);
                if (now >= 3.0) {
                    EXPECT_GE(speed, 0.9 * rate) << c.name << ": connection " << turn << " at " << now;
                    EXPECT_LE(speed, 1.1 * rate) << c.name << ": connection " << turn << " at " << now;
                    ++readings;
                }
                conn.counted = 0;
                if (++conn.next < c.articles[turn].size()) conn.left = wire_of(c.articles[turn][conn.next]);
            }
            turn = (turn + 1) % conns.size();
        }
        EXPECT_GT(readings, 0) << c.name;
    }
    // Without a limit an article goes out whole: its completion counts all of it.
    PostingMeter whole(3.0, 0.0, 1);
    for (int k = 1; k <= 8; ++k) EXPECT_NEAR(whole.posted(k * 0.375, A, 0), 2048000.0, 2048000.0 * 0.02) << k;
}

TEST(SpeedWindow, EncoderMemoryThresholds) {
    using Pair = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(encoder_memory_thresholds(1ULL << 30), Pair(524288000ULL, 838860800ULL));
    const std::uint64_t big = 64ULL << 30;
    EXPECT_EQ(encoder_memory_thresholds(big),
              Pair(static_cast<std::uint64_t>(big * 0.08), static_cast<std::uint64_t>(big * 0.12)));
}

}  // namespace
}  // namespace corvan
