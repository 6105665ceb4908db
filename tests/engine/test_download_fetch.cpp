// The fetch pass of the download engine against a scripted reading server:
// pipelined requests, faults that stay local to their segment, reconnects, the
// login check, and segments written at their place in their file.

#include <gtest/gtest.h>

#include <ostream>

#include <atomic>
#include <functional>
#include <regex>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/resource.h>

#include "engine/download/rate_limiter.h"
#include "engine/download/segment_fetcher.h"
#include "engine/download/segment_writer.h"
#include "support/fake_nntp_reader.h"
#include "support/fake_nntp_server.h"
#include "support/reply_gate.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "support/engine_text.h"

namespace corvan {
namespace {

using test::FakeNntpReader;
using test::ReaderAction;
using K = test::ReaderAction::Kind;

constexpr std::size_t kPart = 50'000;

struct Served {
    std::string name;
    std::string data;
    test::NzbTestFile nzb;
};

// Fetches `files` with `settings` and returns the outcome; the files land in `dir`.
struct FetchRun {
    FetchOutcome outcome;
    FetchState state;
    std::vector<std::string> lines;
};

FetchRun run_fetch(const std::vector<Served>& files, const std::filesystem::path& dir, FetchSettings settings,
                   SegmentWriter* writer_out = nullptr, FetchControl control = {}) {
    SegmentWriter local(dir);
    SegmentWriter& writer = writer_out ? *writer_out : local;
    std::vector<FetchItem> items;
    for (const auto& f : files) {
        const auto idx = writer.add_file(f.name, f.nzb.message_ids.size());
        for (std::size_t j = 0; j < f.nzb.message_ids.size(); ++j) {
            FetchItem it;
            it.file = idx;
            it.seg = static_cast<std::uint32_t>(j);
            it.number = static_cast<std::int64_t>(j + 1);
            it.message_id = f.nzb.message_ids[j];
            items.push_back(it);
        }
    }
    FetchRun run;
    const auto total = static_cast<std::int64_t>(items.size());
    run.outcome = fetch_segments(std::move(items), writer, settings, total, run.state, control, {},
                                 [&](const std::string& l) { run.lines.push_back(testing::shown_de(l)); });
    writer.close_all();
    return run;
}

FetchSettings plain_settings(const FakeNntpReader& server, int conns) {
    FetchSettings s;
    s.host = "127.0.0.1";
    s.port = server.port();
    s.use_ssl = false;
    s.connections = conns;
    s.reconnect_delay = std::chrono::milliseconds(20);
    return s;
}

// The expected file after a fetch in which the parts in `missing` never arrived:
// every other byte in place, a hole of zeros where a part is missing.
std::string with_holes(const std::string& data, const std::set<std::size_t>& missing) {
    std::string out = data;
    for (auto part : missing) {
        const std::size_t b = part * kPart;
        for (std::size_t i = b; i < std::min(data.size(), b + kPart); ++i) out[i] = '\0';
    }
    return out;
}

TEST(DownloadFetch, FetchesEverySegmentInPlaceOverSeveralConnections) {
    testing::ScratchDir dir;
    FakeNntpReader server;
    std::vector<Served> files;
    for (int i = 0; i < 3; ++i) {
        Served f{"file" + std::to_string(i) + ".bin", test::test_bytes(kPart * 7 + 1234 * i, 10 + i), {}};
        f.nzb = test::serve_file(server, f.name, f.data, kPart);
        files.push_back(std::move(f));
    }
    // Replies arrive out of step across connections; order on disk comes from the part headers.
    // Until every connection has asked for something, replies are held back, so
    // each of the four gets its share however slowly it logs in.
    auto gate = std::make_shared<test::ReplyGate>();
    auto asking = std::make_shared<std::set<int>>();
    server.set_script([gate, asking](int session, const std::string&, int) {
        ReaderAction a;
        asking->insert(session);  // the script runs under the server's lock
        if (asking->size() >= 4) gate->open();
        a.before_reply = gate->hold();
        if (session % 2 == 0) {
            a.kind = K::Delay;
            a.delay = std::chrono::milliseconds(3);
        }
        return a;
    });
    FetchSettings settings = plain_settings(server, 4);
    settings.pipeline_depth = 5;  // 23 segments: every connection gets some
    auto run = run_fetch(files, dir.path(), settings);
    EXPECT_EQ(run.outcome.connected, 4);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0], "✅ 4/4 Verbindungen.");
    EXPECT_EQ(run.state.done, 3 * 7 + 2);
    EXPECT_EQ(run.state.errors, 0);
    for (const auto& f : files) EXPECT_EQ(testing::read_file(dir / f.name), f.data) << f.name;
    EXPECT_LE(server.max_concurrent(), 4);
}

// A small download (44 segments, fewer than two full pipelines) keeps all eight
// connections busy: no connection takes more than its share of the open work, so
// none of them is left without a request. Replies wait until every connection has
// asked for something, so how fast each logs in does not matter.
TEST(DownloadFetch, ASmallDownloadIsSpreadOverEveryConnection) {
    testing::ScratchDir dir;
    FakeNntpReader server;
    Served f{"small.bin", test::test_bytes(kPart * 43 + 777, 21), {}};
    f.nzb = test::serve_file(server, f.name, f.data, kPart);
    ASSERT_EQ(f.nzb.message_ids.size(), 44u);
    auto gate = std::make_shared<test::ReplyGate>();
    auto per_session = std::make_shared<std::map<int, int>>();
    server.set_script([gate, per_session](int session, const std::string&, int) {
        ReaderAction a;
        ++(*per_session)[session];  // the script runs under the server's lock
        if (per_session->size() >= 8) gate->open();
        a.before_reply = gate->hold();
        return a;
    });
    auto run = run_fetch({f}, dir.path(), plain_settings(server, 8));
    EXPECT_EQ(run.state.done, 44);
    EXPECT_EQ(run.state.errors, 0);
    EXPECT_EQ(testing::read_file(dir / f.name), f.data);
    EXPECT_EQ(server.connections(), 8);
    ASSERT_EQ(per_session->size(), 8u) << "a connection was left without a request";
    for (const auto& [session, n] : *per_session) EXPECT_GE(n, 1) << "session " << session;
}

TEST(DownloadFetch, LongArticlesAndShortOnesInOneStreamArriveWhole) {
    // Articles longer than a receive block (they need a larger one) interleave
    // with many short ones on few connections, so bodies are handed on while the
    // next ones are still arriving in the same block.
    testing::ScratchDir dir;
    FakeNntpReader server;
    Served big{"big.bin", test::test_bytes(3 * 3'000'000 - 1000, 7), {}};
    big.nzb = test::serve_file(server, big.name, big.data, 3'000'000);
    Served small{"small.bin", test::test_bytes(kPart * 60 + 99, 8), {}};
    small.nzb = test::serve_file(server, small.name, small.data, kPart);
    for (int conns : {1, 2}) {
        SCOPED_TRACE(conns);
        testing::ScratchDir out;
        auto run = run_fetch({big, small}, out.path(), plain_settings(server, conns));
        EXPECT_EQ(run.state.done, 3 + 61);
        EXPECT_EQ(run.state.errors, 0);
        EXPECT_EQ(run.state.bytes, static_cast<std::int64_t>(big.data.size() + small.data.size()));
        EXPECT_EQ(testing::read_file(out / big.name), big.data);
        EXPECT_EQ(testing::read_file(out / small.name), small.data);
    }
}

TEST(DownloadFetch, RefusedWriteStopsThePassAndOnlyWrittenSegmentsCount) {
    // The file system refuses the second file (larger than the process may
    // write); what the pass reports as stored must be exactly what was written.
    testing::ScratchDir dir;
    FakeNntpReader server;
    Served fits{"fits.bin", test::test_bytes(kPart * 6, 11), {}};
    fits.nzb = test::serve_file(server, fits.name, fits.data, kPart);
    Served too_big{"too_big.bin", test::test_bytes(kPart * 40, 12), {}};
    too_big.nzb = test::serve_file(server, too_big.name, too_big.data, kPart);

    struct FileSizeLimit {
        rlimit old{};
        void (*old_handler)(int) = nullptr;
        explicit FileSizeLimit(rlim_t bytes) {
            old_handler = std::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
            ::getrlimit(RLIMIT_FSIZE, &old);
            rlimit lim = old;
            lim.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        ~FileSizeLimit() {
            ::setrlimit(RLIMIT_FSIZE, &old);
            std::signal(SIGXFSZ, old_handler);
        }
    };

    SegmentWriter writer(dir.path());
    FetchRun run;
    {
        FileSizeLimit limit(1'000'000);
        run = run_fetch({fits, too_big}, dir.path(), plain_settings(server, 3), &writer);
    }
    ASSERT_TRUE(run.outcome.write_error.has_value());
    EXPECT_NE(run.outcome.write_error->find("too_big.bin"), std::string::npos) << *run.outcome.write_error;
    EXPECT_GE(run.state.errors, 1);
    std::int64_t stored = 0;
    std::int64_t covered = 0;
    for (std::uint32_t i = 0; i < writer.file_count(); ++i) {
        stored += static_cast<std::int64_t>(writer.stored_segments(i));
        covered += static_cast<std::int64_t>(writer.covered_bytes(i));
    }
    EXPECT_EQ(writer.stored_segments(1), 0u);
    EXPECT_EQ(run.state.done, stored);
    EXPECT_EQ(run.state.bytes, covered);
}

struct FaultCase {
    const char* label;
    ReaderAction action;  // applied to part 3 of the file
    bool every_time;      // false: only the first request of that part
    bool complete;        // the file ends up whole
    int crc_fails;
    int timeout_ms = 0;   // status and body time-outs; 0: the defaults
};

// Shows the case by its name in test output.
inline void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.label; }

class DownloadFetchFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DownloadFetchFaults, NoBodyLandsUnderTheWrongSegment) {
    const FaultCase& fc = GetParam();
    testing::ScratchDir dir;
    FakeNntpReader server;
    Served f{"data.bin", test::test_bytes(kPart * 8 + 777, 42), {}};
    f.nzb = test::serve_file(server, f.name, f.data, kPart);
    Served g{"other.bin", test::test_bytes(kPart * 3, 43), {}};
    g.nzb = test::serve_file(server, g.name, g.data, kPart);
    const std::string target = f.nzb.message_ids[2];
    ReaderAction action = fc.action;
    if (action.kind == K::WrongId) action.other_id = g.nzb.message_ids[1];
    server.set_script([&, action](int, const std::string& id, int previous) {
        if (id == target && (fc.every_time || previous == 0)) return action;
        return ReaderAction{};
    });
    FetchSettings s = plain_settings(server, 2);
    if (fc.timeout_ms > 0) {
        s.status_timeout = std::chrono::milliseconds(fc.timeout_ms);
        s.body_timeout = std::chrono::milliseconds(fc.timeout_ms);
    }
    s.max_reply_bytes = 256 * 1024;
    auto run = run_fetch({f, g}, dir.path(), s);

    const std::string got = testing::read_file(dir / "data.bin");
    if (fc.complete) {
        EXPECT_EQ(got, f.data);
        EXPECT_EQ(run.state.errors, 0);
    } else {
        EXPECT_EQ(got, with_holes(f.data, {2}));
        EXPECT_EQ(run.state.errors, 1);
        // Tried again, but never more often than allowed.
        EXPECT_EQ(server.body_requests(target), s.max_attempts);
    }
    EXPECT_EQ(testing::read_file(dir / "other.bin"), g.data);
    EXPECT_EQ(run.state.crc_fail.value_or(0), fc.crc_fails);
}

ReaderAction act(K kind, int delay_ms = 0, std::size_t size = 0) {
    ReaderAction a;
    a.kind = kind;
    a.delay = std::chrono::milliseconds(delay_ms);
    a.size = size;
    return a;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadFetchFaults,
    ::testing::Values(FaultCase{"missing_once_is_retried", act(K::Missing), false, true, 0},
                      FaultCase{"missing_always_leaves_a_gap", act(K::Missing), true, false, 0},
                      FaultCase{"late_reply_after_timeout", act(K::Delay, 2500), false, true, 0, 500},
                      FaultCase{"end_of_stream_mid_reply", act(K::CloseMid), false, true, 0},
                      FaultCase{"connection_dropped_before_reply", act(K::Close), false, true, 0},
                      FaultCase{"oversize_body", act(K::Oversize, 0, 1024 * 1024), false, true, 0},
                      FaultCase{"reply_for_another_article", act(K::WrongId), false, true, 0},
                      FaultCase{"crc_mismatch_is_retried", act(K::Damaged), false, true, 1},
                      FaultCase{"crc_mismatch_always_is_missing", act(K::Damaged), true, false, 3}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.label); });

TEST(DownloadFetch, RefusalMidBatchTouchesOnlyItsOwnSegment) {
    testing::ScratchDir dir;
    FakeNntpReader server;
    Served f{"data.bin", test::test_bytes(kPart * 10, 5), {}};
    f.nzb = test::serve_file(server, f.name, f.data, kPart);
    // Parts 4 and 7 are refused every time; with one connection all ten requests
    // go out in one pipelined batch.
    server.set_script([&](int, const std::string& id, int) {
        if (id == f.nzb.message_ids[3] || id == f.nzb.message_ids[6]) return act(K::Missing);
        return ReaderAction{};
    });
    FetchSettings s = plain_settings(server, 1);
    s.max_attempts = 1;
    auto run = run_fetch({f}, dir.path(), s);
    EXPECT_EQ(testing::read_file(dir / "data.bin"), with_holes(f.data, {3, 6}));
    EXPECT_EQ(run.state.done, 8);
    EXPECT_EQ(run.state.errors, 2);
    EXPECT_EQ(server.connections(), 1);  // a refusal is no reason to drop the connection
}

TEST(DownloadFetch, RetryGoesToAnotherConnection) {
    testing::ScratchDir dir;
    FakeNntpReader server;
    Served f{"data.bin", test::test_bytes(kPart * 4, 6), {}};
    f.nzb = test::serve_file(server, f.name, f.data, kPart);
    std::mutex mu;
    std::vector<int> sessions;
    // Whichever session asks for the first article first does not have it; the others do.
    server.set_script([&](int session, const std::string& id, int) {
        if (id != f.nzb.message_ids[0]) return ReaderAction{};
        std::lock_guard lock(mu);
        sessions.push_back(session);
        return sessions.size() == 1 ? act(K::Missing) : ReaderAction{};
    });
    auto run = run_fetch({f}, dir.path(), plain_settings(server, 3));
    EXPECT_EQ(testing::read_file(dir / "data.bin"), f.data);
    std::lock_guard lock(mu);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_NE(sessions[1], sessions[0]);
    EXPECT_EQ(server.connections(), 3) << "no connection was dropped for a refusal";
}

TEST(DownloadFetch, MessageIdsThatCouldInjectCommandsAreNeverSent) {
    testing::ScratchDir dir;
    FakeNntpReader server;
    Served f{"data.bin", test::test_bytes(kPart * 2, 7), {}};
    f.nzb = test::serve_file(server, f.name, f.data, kPart);
    Served bad = f;
    bad.name = "bad.bin";
    bad.nzb.message_ids = {"x@y>\r\nPOST", "a b@c", "<already@bracketed>", std::string(300, 'a') + "@x",
                           std::string("nul\0id@x", 8)};
    auto run = run_fetch({f, bad}, dir.path(), plain_settings(server, 1));
    EXPECT_EQ(run.state.errors, 5);
    for (const auto& c : server.commands()) {
        EXPECT_EQ(c.find("POST"), std::string::npos);
        EXPECT_TRUE(c.rfind("BODY <data.bin", 0) == 0 || c.rfind("BODY", 0) != 0) << c;
    }
    EXPECT_EQ(testing::read_file(dir / "data.bin"), f.data);
    EXPECT_FALSE(std::filesystem::exists(dir / "bad.bin"));
}

struct LoginCase {
    const char* label;
    std::string greeting;
    std::string user;
    std::string password;
    bool connects;
    std::string error;  // expected "Conn 0: ..." text
};

// Shows the case by its name in test output.
inline void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.label; }

class DownloadLogin : public ::testing::TestWithParam<LoginCase> {};

TEST_P(DownloadLogin, LoginIsChecked) {
    const LoginCase& lc = GetParam();
    testing::ScratchDir dir;
    FakeNntpReader::Options opts;
    opts.greeting = lc.greeting;
    opts.username = "reader";
    opts.password = "s3cret-pass";
    FakeNntpReader server(opts);
    Served f{"data.bin", test::test_bytes(kPart, 8), {}};
    f.nzb = test::serve_file(server, f.name, f.data, kPart);
    FetchSettings s = plain_settings(server, 1);
    s.username = lc.user;
    s.password = lc.password;
    testing::LogCapture logs;
    auto run = run_fetch({f}, dir.path(), s);
    EXPECT_EQ(run.outcome.connected, lc.connects ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(dir / "data.bin"), lc.connects);
    if (!lc.error.empty()) {
        EXPECT_EQ(logs.from("src.engine.usenet_downloader", "Conn 0: " + lc.error).size(), 1u);
    }
    EXPECT_TRUE(logs.never_contains("s3cret-pass"));
    EXPECT_TRUE(logs.never_contains("wrong-pass"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadLogin,
    ::testing::Values(
        LoginCase{"accepted", "200 ready", "reader", "s3cret-pass", true, ""},
        LoginCase{"no_posting_greeting", "201 ready, no posting", "reader", "s3cret-pass", true, ""},
        LoginCase{"wrong_password", "200 ready", "reader", "wrong-pass", false,
                  "Auth failed: b'481 Authentication failed\\r\\n'"},
        LoginCase{"refused_greeting", "400 too many connections", "reader", "s3cret-pass", false,
                  "Server refused: b'400 too many connections\\r\\n'"},
        LoginCase{"service_unavailable", "502 no permission", "", "", false,
                  "Server refused: b'502 no permission\\r\\n'"}),
    [](const ::testing::TestParamInfo<LoginCase>& info) { return std::string(info.param.label); });

TEST(DownloadFetch, TlsWithHostNameCheck) {
    testing::ScratchDir dir;
    auto cert = test::make_test_certificate("localhost", {"localhost"});
    cert.write_cert((dir / "ca.pem").string());
    SSL_CTX* server_ctx = cert.make_server_ctx();
    FakeNntpReader::Options opts;
    opts.tls = server_ctx;
    {
        FakeNntpReader server(opts);
        Served f{"data.bin", test::test_bytes(kPart * 5 + 3, 9), {}};
        f.nzb = test::serve_file(server, f.name, f.data, kPart);
        // Replies wait until every connection has asked for something (each holds
        // at most its share, two of the six segments), so all three count as
        // connected however slowly each finishes its handshake.
        auto gate = std::make_shared<test::ReplyGate>();
        auto asking = std::make_shared<std::set<int>>();
        server.set_script([gate, asking](int session, const std::string&, int) {
            ReaderAction a;
            asking->insert(session);  // the script runs under the server's lock
            if (asking->size() >= 3) gate->open();
            a.before_reply = gate->hold();
            return a;
        });
        FetchSettings s = plain_settings(server, 3);
        s.use_ssl = true;
        s.host = "localhost";
        s.extra_ca_file = dir / "ca.pem";
        std::filesystem::create_directories(dir / "ok");
        auto run = run_fetch({f}, dir / "ok", s);
        EXPECT_EQ(run.outcome.connected, 3);
        EXPECT_EQ(testing::read_file(dir / "ok" / "data.bin"), f.data);

        // A trusted certificate for another name is refused, and so is a
        // certificate of an authority nobody trusts.
        s.host = "127.0.0.1";
        std::filesystem::create_directories(dir / "bad");
        auto wrong_name = run_fetch({f}, dir / "bad", s);
        EXPECT_EQ(wrong_name.outcome.connected, 0);
        EXPECT_FALSE(std::filesystem::exists(dir / "bad" / "data.bin"));

        auto other = test::make_test_certificate("localhost", {"localhost"});
        other.write_cert((dir / "other.pem").string());
        s.host = "localhost";
        s.extra_ca_file = dir / "other.pem";
        auto untrusted = run_fetch({f}, dir / "bad", s);
        EXPECT_EQ(untrusted.outcome.connected, 0);
        EXPECT_FALSE(std::filesystem::exists(dir / "bad" / "data.bin"));
    }
    SSL_CTX_free(server_ctx);
}

TEST(DownloadFetch, CancelStopsAtOnceAndPauseHoldsNewRequests) {
    testing::ScratchDir dir;
    FakeNntpReader server;
    Served f{"data.bin", test::test_bytes(kPart * 40, 11), {}};
    f.nzb = test::serve_file(server, f.name, f.data, kPart);
    server.set_script([](int, const std::string&, int) { return act(K::Delay, 20); });
    std::atomic<bool> cancel{false};
    std::atomic<bool> permission{false};  // paused from the start
    testing::LogCapture logs;
    FetchRun run;
    std::jthread worker([&] {
        FetchSettings s = plain_settings(server, 2);
        run = run_fetch({f}, dir.path(), s, nullptr, {.cancelled = &cancel, .run_permission = &permission});
    });
    // Paused: the connections open and log in, but no article is requested.
    ASSERT_TRUE(test::wait_until([&] { return !logs.from("src.engine.usenet_downloader", "Download paused").empty(); }));
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.total_body_requests(), 0);
    permission = true;
    ASSERT_TRUE(test::wait_until([&] { return server.total_body_requests() >= 5; }));
    cancel = true;
    worker.join();
    EXPECT_TRUE(run.outcome.cancelled);
    EXPECT_LT(run.state.done, 40);
}

TEST(DownloadFetch, ALoweredConnectionLimitClosesConnectionsOnceTheyDrain) {
    testing::ScratchDir dir;
    FakeNntpReader server;
    Served f{"data.bin", test::test_bytes(kPart * 200, 12), {}};
    f.nzb = test::serve_file(server, f.name, f.data, kPart);
    auto gate = std::make_shared<test::ReplyGate>();
    server.set_script([gate](int, const std::string&, int) {
        ReaderAction a;
        a.before_reply = gate->hold();
        return a;
    });
    std::atomic<int> limit{4};
    FetchRun run;
    std::jthread worker([&] {
        run = run_fetch({f}, dir.path(), plain_settings(server, 4), nullptr, {.connection_limit = &limit});
    });
    // All four are logged in, each with a batch of requests whose replies are held.
    ASSERT_TRUE(test::wait_until([&] { return server.total_body_requests() >= 4; }));
    limit = 2;
    gate->open();
    EXPECT_TRUE(test::wait_until([&] { return server.open_connections() <= 2; }));
    worker.join();
    EXPECT_EQ(server.max_concurrent(), 4);
    EXPECT_EQ(run.outcome.connected, 4);
    EXPECT_EQ(run.state.done, 200);
    EXPECT_EQ(run.state.errors, 0);
    EXPECT_EQ(testing::read_file(dir / "data.bin"), f.data);
}

// ---------------------------------------------------------- part headers

struct PartCase {
    const char* label;
    std::function<std::string(std::string)> edit;  // applied to the article of part 3
    bool complete;
    int crc_fails;
};

inline void PrintTo(const PartCase& c, std::ostream* os) { *os << c.label; }

std::string replace_re(const std::string& s, const char* re, const char* with) {
    return std::regex_replace(s, std::regex(re), with, std::regex_constants::format_first_only);
}

class DownloadPartHeaders : public ::testing::TestWithParam<PartCase> {};

TEST_P(DownloadPartHeaders, APartIsPlacedWhenItsDataAndCrcAgree) {
    const PartCase& pc = GetParam();
    testing::ScratchDir dir;
    FakeNntpReader server;
    Served f{"data.bin", test::test_bytes(kPart * 5, 31), {}};
    f.nzb = test::serve_file(server, f.name, f.data, kPart);
    const auto articles = test::make_yenc_articles(f.name, f.data, kPart);
    server.add_article(f.nzb.message_ids[2], pc.edit(articles[2]));
    auto run = run_fetch({f}, dir.path(), plain_settings(server, 1));
    EXPECT_EQ(testing::read_file(dir / "data.bin"), pc.complete ? f.data : with_holes(f.data, {2}));
    EXPECT_EQ(run.state.errors, pc.complete ? 0 : 1);
    EXPECT_EQ(run.state.crc_fail.value_or(0), pc.crc_fails);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadPartHeaders,
    ::testing::Values(
        PartCase{"as_posted", [](std::string b) { return b; }, true, 0},
        PartCase{"yend_size_disagrees_crc_matches",
                 [](std::string b) { return replace_re(b, "=yend size=\\d+", "=yend size=12345"); }, true, 0},
        PartCase{"ypart_end_disagrees_crc_matches",
                 [](std::string b) { return replace_re(b, "end=\\d+\r\n", "end=99999\r\n"); }, true, 0},
        PartCase{"size_and_crc_disagree",
                 [](std::string b) {
                     return replace_re(replace_re(b, "=yend size=\\d+", "=yend size=12345"), "pcrc32=[0-9a-f]+",
                                       "pcrc32=00000000");
                 },
                 false, 3},
        PartCase{"size_disagrees_without_crc",
                 [](std::string b) {
                     return replace_re(replace_re(b, "=yend size=\\d+", "=yend size=12345"), " pcrc32=[0-9a-f]+", "");
                 },
                 false, 3},
        PartCase{"range_beyond_the_file_crc_matches",
                 [](std::string b) { return replace_re(b, "begin=\\d+", "begin=230001"); }, false, 0}),
    [](const ::testing::TestParamInfo<PartCase>& info) { return std::string(info.param.label); });

// ------------------------------------------------------- progress reports

TEST(FetchProgress, ReportsAreThrottledAndSpeedComesFromTheWindow) {
    FetchState st;
    note_stored(st, 100.0, 300);
    EXPECT_EQ(st.done, 1);
    EXPECT_EQ(st.bytes, 300);
    // The first segment reports at once; a single sample is spread over three seconds.
    ASSERT_TRUE(due_speed(st, 100.0));
    EXPECT_DOUBLE_EQ(*due_speed(st, 100.0), 100.0);
    st.last_cb = 100.0;
    // Two samples 0.0625 s apart: the time divides by at least 0.1 s.
    note_stored(st, 100.0625, 100);
    EXPECT_FALSE(due_speed(st, 100.0625)) << "no report within 0.15 s";
    st.last_cb = 0.0;
    EXPECT_DOUBLE_EQ(*due_speed(st, 100.0625), 4000.0);
    // A report is due only when strictly more than 0.15 s passed.
    FetchState edge;
    note_stored(edge, PROGRESS_INTERVAL_SECONDS, 1);
    EXPECT_FALSE(due_speed(edge, PROGRESS_INTERVAL_SECONDS));
    EXPECT_TRUE(due_speed(edge, 0.25));
}

TEST(FetchProgress, ASampleExactlyThreeSecondsOldStaysInTheWindow) {
    FetchState st;
    note_stored(st, 10.0, 1000);
    note_stored(st, 13.0, 500);
    ASSERT_EQ(st.samples.size(), 2u);
    EXPECT_DOUBLE_EQ(*due_speed(st, 13.0), 1500.0 / 3.0);
    note_stored(st, 13.5, 500);
    ASSERT_EQ(st.samples.size(), 2u);
    EXPECT_DOUBLE_EQ(st.samples.front().first, 13.0);
    EXPECT_DOUBLE_EQ(*due_speed(st, 13.5), 1000.0 / 0.5);
    EXPECT_EQ(st.done, 3);
    EXPECT_EQ(st.bytes, 2000);
}

// ------------------------------------------------------------ speed cap

TEST(FetchSpeedCap, TheBucketGrantsWhatAccruedUpToItsBurst) {
    RateLimiter b = receive_limiter(1, 100.0);  // 1 MiB/s from t = 100 s
    EXPECT_DOUBLE_EQ(b.rate(), 1048576.0);
    EXPECT_DOUBLE_EQ(b.burst(), 262144.0) << "a quarter second, at least 256 KiB";
    EXPECT_DOUBLE_EQ(receive_limiter(400, 0.0).burst(), 100.0 * 1048576.0);
    EXPECT_EQ(b.available(100.0), 0u) << "the bucket starts empty";
    EXPECT_DOUBLE_EQ(b.seconds_until(65536, 100.0), 0.0625);
    EXPECT_EQ(b.available(100.125), 131072u);
    b.take(131072);
    EXPECT_EQ(b.available(100.125), 0u);
    EXPECT_DOUBLE_EQ(b.seconds_until(65536, 100.125), 0.0625);
    // Idle time fills the bucket only up to its burst, and a wish beyond the burst
    // waits only for the burst.
    EXPECT_EQ(b.available(110.0), 262144u);
    EXPECT_DOUBLE_EQ(b.seconds_until(10'000'000, 110.0), 0.0);
    b.take(262144);
    EXPECT_DOUBLE_EQ(b.seconds_until(10'000'000, 110.0), 0.25);
    // A clock that steps back adds nothing.
    EXPECT_EQ(b.available(109.0), 0u);
    EXPECT_EQ(b.available(110.0), 0u);
}

TEST(FetchSpeedCap, AGreedyReaderNeverBeatsTheRateAndIsNotHeldBelowIt) {
    // Reads of every size at uneven times, each taking what the bucket grants
    // (as the fetch loop does, only once 64 KiB are there).
    const double t0 = 50.0, rate = 3.0 * 1048576.0;
    RateLimiter b = receive_limiter(3, t0);
    std::uint32_t x = 12345;
    double now = t0;
    double taken = 0.0;
    for (int i = 0; i < 20000; ++i) {
        x = x * 1664525u + 1013904223u;
        now += static_cast<double>(x % 4000u) / 1e6;  // 0 .. 4 ms later
        const std::size_t want = 1024u + (x >> 8) % (3u * 1024u * 1024u);
        const std::size_t got = b.available(now);
        if (got < 65536) continue;
        const std::size_t take = std::min(got, want);
        b.take(take);
        taken += static_cast<double>(take);
        ASSERT_LE(taken, rate * (now - t0) + 1e-6) << "read " << i;
    }
    EXPECT_GE(taken, rate * (now - t0) - 3.0 * 1048576.0) << "held back by more than one second's worth";
}

}  // namespace
}  // namespace corvan
