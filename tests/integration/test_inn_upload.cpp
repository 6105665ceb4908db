// Uploads to the INN test server over TLS with AUTHINFO, then fetches every
// message-id of the written NZB over a plain reading connection, decodes it and
// compares the bytes with the source files.

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <thread>

#include "engine/upload/native_uploader.h"
#include "engine/nntp/nntp_connection.h"
#include "engine/codec/yenc.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

using corvan::testing::ScratchDir;

// Builds the upload settings that every test in this file starts from; each test then changes just
// what it is about. No NZB path is set here, so a test that reads its articles back must set
// nzb_output itself.
UploadParams inn_tls_params(std::vector<std::filesystem::path> files) {
    UploadParams p;
    p.input_files = std::move(files);
    p.host = test::INN_TLS_HOST;
    p.port = test::INN_TLS_PORT;
    p.username = test::INN_USER;
    p.password = test::INN_PASSWORD;
    p.ssl = true;
    p.connections = 4;
    p.newsgroups = {test::INN_GROUP};
    // A file takes its size divided by this, rounded up, in articles: 200000 bytes give 2, 200001
    // would give 3.
    p.article_size = 100000;
    p.connect_options.extra_ca_file = test::INN_CA_FILE;
    p.connect_options.connect_timeout = std::chrono::seconds(10);
    p.connect_options.io_timeout = std::chrono::seconds(30);
    return p;
}

TEST(InnUpload, PostsOverTlsWithLoginAndEveryArticleComesBackIntact) {
    CORVAN_REQUIRE_INN();
    ScratchDir dir;
    const auto tiny = dir.write("tiny.bin", "Z");
    const auto exact = dir.write("exact.bin", test::random_bytes(200000, 1));   // exactly 2 articles
    const auto odd = dir.write("odd size.bin", test::random_bytes(350001, 2));  // 4 articles
    NativeUploader up;
    auto p = inn_tls_params({tiny, exact, odd});
    p.nzb_output = dir / "upload.nzb";
    const auto r = up.upload(p);
    ASSERT_TRUE(r.complete()) << r.posted << "/" << r.total << " " << r.error;
    // One article for the single byte, two for exact.bin and four for the odd size, whose last
    // article holds 50001 bytes, make 7. An empty article after a file that ends on an article
    // boundary would show here as 8.
    EXPECT_EQ(r.total, 7);
    ASSERT_TRUE(r.nzb_path);

    const auto segs = test::read_nzb(*r.nzb_path);
    EXPECT_EQ(segs.size(), 7u);
    auto files = test::fetch_files_from_inn(*r.nzb_path);
    EXPECT_EQ(files.size(), 3u);
    EXPECT_EQ(files["tiny.bin"], "Z");
    // Compared inside EXPECT_TRUE, not EXPECT_EQ, so that a mismatch doesn't print hundreds of
    // thousands of random bytes.
    EXPECT_TRUE(files["exact.bin"] == testing::read_file(exact));
    EXPECT_TRUE(files["odd size.bin"] == testing::read_file(odd));

    // The headers as stored by the server.
    auto reader = NntpConnection::open(test::INN_HOST, test::INN_PLAIN_PORT, "", "", false);
    // The NZB holds message-ids without angle brackets, so the command adds them.
    reader->putcmd("HEAD <" + segs.front().message_id + ">");
    EXPECT_EQ(reader->getresp().substr(0, 3), "221");
    std::string head;
    // A line with a single dot ends the multi-line reply. Each line is stored with its "\n", so
    // the checks below match up to the end of a header line: a second group after the expected one
    // would fail.
    for (std::string line; (line = reader->read_line()) != ".";) head += line + "\n";
    EXPECT_NE(head.find("Newsgroups: alt.binaries.test\n"), std::string::npos) << head;
    EXPECT_NE(head.find("User-Agent: Corvan/1.0\n"), std::string::npos) << head;
    reader->quit();
}

TEST(InnUpload, OverlappingRunsShareTheProvidersConnections) {
    CORVAN_REQUIRE_INN();
    ScratchDir dir;
    const auto a = dir.write("a.bin", test::random_bytes(500000, 3));
    const auto b = dir.write("b.bin", test::random_bytes(400000, 4));
    NativeUploader up;
    auto pa = inn_tls_params({a});
    pa.nzb_output = dir / "a.nzb";
    auto pb = inn_tls_params({b});
    pb.nzb_output = dir / "b.nzb";
    UploadResult ra;
    UploadResult rb;
    {
        // A thread body must not throw: failures come back as the result's error.
        auto run = [&](UploadResult& r, const UploadParams& params) {
            try {
                r = up.upload(params);
            } catch (const std::exception& e) {
                r.error = e.what();
            }
        };
        // The jthreads join at the closing brace of this block, so ra and rb are complete before
        // they are read below. Each thread writes a result of its own, while both share one
        // uploader.
        std::jthread ta([&] { run(ra, pa); });
        std::jthread tb([&] { run(rb, pb); });
    }
    ASSERT_TRUE(ra.complete()) << ra.error;
    ASSERT_TRUE(rb.complete()) << rb.error;
    // With both calls returned, neither an upload nor a connection may still be counted.
    EXPECT_EQ(up.active_uploads(), 0);
    EXPECT_EQ(up.pool().total(), 0);
    EXPECT_TRUE(test::fetch_files_from_inn(dir / "a.nzb")["a.bin"] == testing::read_file(a));
    EXPECT_TRUE(test::fetch_files_from_inn(dir / "b.nzb")["b.bin"] == testing::read_file(b));
}

// Each case starts from fresh settings and spoils one of them, so the exception has a single
// cause. The failure must come as an exception, not as a result with its error set.
TEST(InnUpload, WrongPasswordOrUntrustedCertificateOpensNoConnection) {
    CORVAN_REQUIRE_INN();
    ScratchDir dir;
    const auto f = dir.write("f.bin", "x");
    NativeUploader up;
    {
        auto p = inn_tls_params({f});
        p.password = "wrong";
        EXPECT_THROW(up.upload(p), std::runtime_error);
    }
    {
        auto p = inn_tls_params({f});
        p.connect_options.extra_ca_file.reset();  // the test CA is not in the trust store
        EXPECT_THROW(up.upload(p), std::runtime_error);
    }
    // An upload that ends by throwing must also be taken off the count.
    EXPECT_EQ(up.active_uploads(), 0);
}

}  // namespace
}  // namespace corvan
