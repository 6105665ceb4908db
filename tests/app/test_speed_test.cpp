// The speed test against a loopback server that throttles, refuses uploads and answers
// errors.

#include <gtest/gtest.h>

#include <mutex>

#include "app/net/http_client.h"
#include "app/speedtest/speed_test.h"
#include "i18n/translator.h"
#include "support/refusing_port.h"
#include "support/engine_text.h"
#include "support/eventually.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/log_file.h"
#include "support/scratch_dir.h"
#include "support/speed_server.h"

using namespace corvan;
using namespace corvan::speedtest;

namespace {

struct Recorder {
    std::mutex mu;
    std::vector<Report> reports;
    SpeedTest::Reporter fn() {
        return [this](const Report& r) {
            std::lock_guard lock(mu);
            reports.push_back(r);
        };
    }
    std::vector<std::string> phases() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& r : reports) {
            if (out.empty() || out.back() != r.phase) out.push_back(r.phase);
        }
        return out;
    }
    Report last() {
        std::lock_guard lock(mu);
        return reports.back();
    }
};

Options options(const corvan::testing::SpeedServer& s, Mode mode, int streams, int ms, std::string download = "/file",
                std::string upload = "/upload") {
    Options o;
    o.server = {"loopback", s.url(download), upload.empty() ? "" : s.url(upload), {}};
    o.mode = mode;
    o.streams = streams;
    o.duration = std::chrono::milliseconds(ms);
    o.sample_interval = std::chrono::milliseconds(50);
    o.retry_wait = std::chrono::milliseconds(50);
    return o;
}

}  // namespace

TEST(SpeedTest, MeasuresTheThrottledRate) {
    corvan::testing::SpeedServer server;
    server.throttle_bps = 4 * 1048576;
    Recorder rec;
    SpeedTest test(options(server, Mode::Download, 4, 3000), rec.fn(), format_bytes_rate);
    test.start();
    test.join();
    const PhaseResult dl = test.download_result();
    EXPECT_NEAR(dl.avg_bps, 4.0 * 1048576, 0.1 * 4 * 1048576);
    EXPECT_GE(dl.peak_bps, 0.0);
    EXPECT_EQ(rec.phases(), (std::vector<std::string>{"download", "download_done", "done"}));
    EXPECT_EQ(corvan::testing::shown_en(rec.last().status).rfind("Download: ", 0), 0u);
}

TEST(SpeedTest, OnlyTwoHundredRepliesCount) {
    corvan::testing::SpeedServer server;
    Recorder rec;
    // Downloads of a missing file and uploads answered 500: nothing is counted.
    server.upload_status = 500;
    // The first error page ends the test with its reason; no upload phase follows.
    SpeedTest test(options(server, Mode::Both, 2, 400, "/missing"), rec.fn(), format_bytes_rate);
    test.start();
    test.join();
    EXPECT_EQ(test.download_result().bytes, 0);
    EXPECT_EQ(test.upload_result().bytes, 0);
    EXPECT_FALSE(test.upload_result().ran);
    EXPECT_GE(server.requests.load(), 1);
    EXPECT_EQ(rec.last().phase, "error");
    EXPECT_EQ(plain_message(rec.last().status).rfind("@@speed.fail_http {", 0), 0u) << rec.last().status;
    EXPECT_NE(rec.last().status.find("404"), std::string::npos);
    EXPECT_NE(corvan::testing::shown_en(rec.last().status).find("HTTP error 404"), std::string::npos)
        << corvan::testing::shown_en(rec.last().status);

    SpeedTest refused_uploads(options(server, Mode::Upload, 2, 400), rec.fn(), format_bytes_rate);
    refused_uploads.start();
    refused_uploads.join();
    EXPECT_EQ(refused_uploads.upload_result().bytes, 0);
    EXPECT_EQ(plain_message(rec.last().status).rfind("@@speed.fail_http {", 0), 0u) << rec.last().status;
    EXPECT_NE(rec.last().status.find("500"), std::string::npos);

    server.upload_status = 200;
    Recorder ok_rec;  // outlives the run: its reporter is called on the test's thread
    SpeedTest ok(options(server, Mode::Upload, 2, 400), ok_rec.fn(), format_bytes_rate);
    ok.start();
    ok.join();
    EXPECT_GT(ok.upload_result().bytes, 0);
    EXPECT_EQ(ok.upload_result().bytes % static_cast<std::int64_t>(CHUNK_SIZE), 0);
    EXPECT_LE(ok.upload_result().bytes, server.received.load());
}

TEST(SpeedTest, RefusedUploadsEndTheirStreams) {
    corvan::testing::SpeedServer server;
    server.refuse_uploads = true;
    Recorder rec;
    // A ten-minute phase: the first refused upload ends it, however slow the machine is.
    SpeedTest test(options(server, Mode::Upload, 3, 600000), rec.fn(), format_bytes_rate);
    test.start();
    test.join();
    EXPECT_EQ(test.upload_result().bytes, 0);
    // At most one request per stream: the first unanswered upload ends the test.
    EXPECT_GE(server.requests.load(), 1);
    EXPECT_LE(server.requests.load(), 3);
    EXPECT_EQ(rec.last().phase, "error");
    EXPECT_EQ(plain_message(rec.last().status).rfind("@@speed.fail_other {", 0), 0u) << rec.last().status;
}

// An endpoint that cannot be used ends the test as soon as the first transfer fails, with
// the reason as a message for the translator. The phases here last ten minutes: a test
// that waited them out would never end.
TEST(SpeedTest, AFailedEndpointEndsTheTestWithTheReason) {
    corvan::testing::SpeedServer server;
    const corvan::testing::RefusingPort closed;
    const std::string refused = closed.url("/file");
    // A self-signed certificate nobody here trusts: the handshake fails its check.
    corvan::testing::HttpServer untrusted{corvan::testing::HttpServer::Tls::Yes};
    untrusted.set("/file", corvan::testing::Route(200, std::string(1000, 'x')));

    struct Case {
        const char* name;
        std::string url;
        Mode mode;
        const char* key;
        const char* host;
    };
    const std::vector<Case> cases{
        {"name not resolved", "http://speedtest.invalid/file", Mode::Both, "speed.fail_resolve", "speedtest.invalid"},
        {"refused", refused, Mode::Both, "speed.fail_connect", "127.0.0.1"},
        {"refused upload", refused, Mode::Upload, "speed.fail_connect", "127.0.0.1"},
        {"TLS failure", untrusted.url("/file"), Mode::Download, "speed.fail_tls", "127.0.0.1"},
        {"HTTP error", server.url("/missing"), Mode::Download, "speed.fail_http", "127.0.0.1"},
    };
    // The program's own log file, written through all cases.
    corvan::testing::ScratchDir log_dir{"corvan-speed-log"};
    corvan::testing::LogFile log_file(log_dir / "corvan.log");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder rec;
        Options o = options(server, c.mode, 4, 600000);
        o.server.download = c.url;
        o.server.upload = c.url;
        SpeedTest test(o, rec.fn(), format_bytes_rate);
        corvan::testing::LogCapture logs;
        test.start();
        test.join();
        const Report last = rec.last();
        EXPECT_EQ(last.phase, "error");
        EXPECT_EQ(plain_message(last.status).rfind(std::string("@@") + c.key + " {", 0), 0u) << last.status;
        EXPECT_NE(last.status.find(c.host), std::string::npos) << last.status;
        // The log line gives the reason in English, as the log's other lines, not its key.
        const auto lines = logs.from("src.app.speedtest", "Speed test ended by a failed transfer: ");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].message, "Speed test ended by a failed transfer: " + corvan::testing::shown_en(last.status));
        EXPECT_EQ(lines[0].message.find("@@"), std::string::npos) << lines[0].message;
        EXPECT_FALSE(test.running());
        if (c.mode == Mode::Both) {
            EXPECT_FALSE(test.upload_result().ran);
        }
    }
    EXPECT_EQ(log_file.lines_with_keys(), std::vector<std::string>{});
}

// A server that takes the connection and never answers: the download phase runs its time
// and ends with a time-out reason instead of "Test stopped" at 0 B/s.
TEST(SpeedTest, ADownloadPhaseWithoutAByteEndsAsATimeOut) {
    corvan::testing::HttpServer::Options silent_options;
    silent_options.concurrent = true;  // every stream's connection is taken
    corvan::testing::HttpServer silent(silent_options);
    silent.set_exchange([](const corvan::testing::HttpRequest&, corvan::testing::HttpConnection& c) {
        char byte;
        while (c.read(&byte, 1) > 0) {  // reads what comes, answers nothing
        }
    });
    Options o;
    o.server = {"silent", silent.url("/file"), "", {}};
    o.mode = Mode::Both;
    o.streams = 2;
    o.duration = std::chrono::milliseconds(300);
    o.sample_interval = std::chrono::milliseconds(50);
    Recorder rec;
    SpeedTest test(o, rec.fn(), format_bytes_rate);
    test.start();
    test.join();
    EXPECT_EQ(rec.phases(), (std::vector<std::string>{"download", "download_done", "error"}));
    EXPECT_EQ(plain_message(rec.last().status).rfind("@@speed.fail_no_data {", 0), 0u) << rec.last().status;
}

TEST(SpeedTest, EndpointWithoutUploadGivesNoUploadFigure) {
    corvan::testing::SpeedServer server;
    Recorder rec;
    SpeedTest test(options(server, Mode::Both, 2, 200, "/file", ""), rec.fn(), format_bytes_rate);
    test.start();
    test.join();
    EXPECT_EQ(rec.phases(), (std::vector<std::string>{"download", "download_done", "upload_na", "done"}));
    EXPECT_FALSE(test.upload_result().ran);
    EXPECT_GT(test.download_result().bytes, 0);
}

TEST(SpeedTest, StopMidPhaseEndsEveryStream) {
    corvan::testing::SpeedServer server;
    server.throttle_bps = 1048576;  // slow: the streams sit in their transfers
    Recorder rec;
    SpeedTest test(options(server, Mode::Both, 8, 600000), rec.fn(), format_bytes_rate);
    test.start();
    while (test.counted() == 0) std::this_thread::yield();
    test.stop();
    test.join();  // returns only when every stream has ended
    EXPECT_FALSE(test.running());
    EXPECT_EQ(rec.phases(), (std::vector<std::string>{"download", "download_done", "done"}));
    EXPECT_FALSE(test.upload_result().ran);
}

TEST(SpeedTest, DestroyingARunningTestJoinsIt) {
    corvan::testing::SpeedServer server;
    server.throttle_bps = 1048576;
    Recorder rec;  // outlives the test, whose streams report to it until they are joined
    auto test = std::make_unique<SpeedTest>(options(server, Mode::Download, 8, 600000), rec.fn(),
                                            format_bytes_rate);
    test->start();
    while (test->counted() == 0) std::this_thread::yield();
    test.reset();
    SUCCEED();
}

TEST(SpeedTest, RateTexts) {
    EXPECT_EQ(format_bytes_rate(0), "0 B/s");
    EXPECT_EQ(format_bytes_rate(1000000), "977 KB/s");
    EXPECT_EQ(format_bytes_rate(1048576), "1.0 MB/s");
    EXPECT_EQ(format_bytes_rate(1073741824), "1.00 GB/s");
    EXPECT_EQ(format_bytes_rate(1023.6), "1024 B/s");
    EXPECT_EQ(format_bits_rate(0), "0 bit/s");
    EXPECT_EQ(format_bits_rate(125), "1 Kbit/s");
    EXPECT_EQ(format_bits_rate(124.9), "999 bit/s");
    EXPECT_EQ(format_bits_rate(124.99), "1000 bit/s");
    EXPECT_EQ(format_bits_rate(125000000), "1.00 Gbit/s");
}

// The headers callback knows the final status before the first body byte, so a caller
// can refuse to count an error page.
TEST(HttpClientStatus, KnownBeforeTheBody) {
    corvan::testing::SpeedServer server;
    server.file_size = 1000;
    for (const auto& [path, expected] : {std::pair{"/file", 200L}, std::pair{"/missing", 404L}}) {
        net::HttpRequest req;
        req.url = server.url(path);
        req.fail_on_status = false;
        long seen = -1;
        std::size_t body = 0;
        net::HttpClient::fetch(req, [&](const net::HttpResponse& r) { seen = r.status; },
                               [&](const char*, std::size_t n) { body += n; });
        EXPECT_EQ(seen, expected) << path;
        EXPECT_GT(body, 0u);
    }
}

// The last report ("done" or "error") comes from a run that is over: its receiver sees
// running() false and may start the next run at once ("Re-run" right after "done").
TEST(SpeedTest, TheLastReportComesFromARunThatIsOver) {
    corvan::testing::SpeedServer server;
    struct Case {
        const char* name;
        Options options;
        const char* last_phase;
    };
    // The phases last ten minutes and are ended by stop() once the first bytes were counted: a
    // short phase could end before a slow machine received its first byte, which is a failure.
    const std::vector<Case> cases{
        {"download", options(server, Mode::Download, 1, 600000), "done"},
        {"both, upload not offered", options(server, Mode::Both, 1, 600000, "/file", ""), "done"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mu;
        std::vector<std::pair<std::string, bool>> seen;  // phase, running() at its report
        SpeedTest* self = nullptr;
        SpeedTest test(c.options,
                       [&](const Report& r) {
                           std::lock_guard lock(mu);
                           seen.emplace_back(r.phase, self->running());
                       },
                       format_bytes_rate);
        self = &test;
        test.start();
        ASSERT_TRUE(corvan::testing::eventually([&test] { return test.counted() > 0; }));
        test.stop();
        test.join();
        std::lock_guard lock(mu);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().first, c.last_phase);
        EXPECT_FALSE(seen.back().second);
        EXPECT_TRUE(seen.front().second);  // the earlier reports come from the running test
    }
}
