// Round trip through the INN test server: a password-protected split 7z archive
// with PAR2 files is posted, some of its articles are never available (their
// NZB entries point at message-ids nobody posted), and the download engine
// fetches over TLS with AUTHINFO, repairs, extracts and delivers the original
// files byte for byte.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "engine/download/usenet_downloader.h"
#include "support/inn.h"
#include "support/engine_text.h"
#include "support/inn_fetch.h"
#include "support/inn_release.h"
#include "support/scratch_dir.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;

// The provider record of INN's TLS port with `connections` connections.
Json inn_tls_provider(int connections) {
    return {{"host", test::INN_TLS_HOST}, {"port", test::INN_TLS_PORT}, {"ssl", true},
            {"username", test::INN_USER}, {"password", test::INN_PASSWORD}, {"connections", connections}};
}

TEST(InnDownload, RepairsExtractsAndDeliversByteIdenticalFiles) {
    CORVAN_REQUIRE_INN();
    const fs::path seven_zip = find_executable("7zz");
    if (seven_zip.empty() || find_executable("par2").empty()) GTEST_SKIP() << "7zz or par2 missing";
    testing::ScratchDir dir("corvan-inn-dl");
    const std::string pw = "Inn-Test pw!";

    // The content (a payload, a nested archive, a hidden file) packed and posted to INN
    // over TLS with login.
    const test::PostedRelease release = test::post_protected_release(dir.path(), pw);
    const fs::path src = release.content.parent_path();

    // Two articles were never posted: the second segment of the first volume and
    // the first segment of the second volume point at message-ids nobody posted.
    const std::string nzb =
        test::with_missing_articles(testing::read_file(release.nzb), {{"Release.7z.001", 2}, {"Release.7z.002", 1}});
    const fs::path nzb_path = dir / "Release {{Inn-Test pw!}}.nzb";
    std::ofstream(nzb_path, std::ios::binary) << nzb;

    UsenetDownloader dl({.binary_7z = seven_zip, .extra_ca_file = fs::path(test::INN_CA_FILE)});
    std::vector<std::string> lines;
    const auto res = dl.download(nzb_path, dir / "out", inn_tls_provider(4),
                                 {.temp_base_dir = dir / "tmp", .log_cb = [&](const std::string& l) { lines.push_back(testing::shown_de(l)); }});
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_TRUE(res.ok) << all;
    EXPECT_EQ(res.content_name, "Release") << all;
    EXPECT_NE(all.find("PAR2 wird heruntergeladen"), std::string::npos) << all;
    EXPECT_NE(all.find(testing::de_text("dl.run_par2_ok")), std::string::npos) << all;
    EXPECT_EQ(all.find(test::INN_PASSWORD), std::string::npos);
    for (const auto& e : fs::recursive_directory_iterator(src / "Release")) {
        const fs::path rel = fs::relative(e.path(), src / "Release");
        const fs::path got = dir / "out" / "Release" / rel;
        ASSERT_TRUE(fs::exists(got)) << rel << "\n" << all;
        if (e.is_regular_file()) {
            EXPECT_TRUE(testing::read_file(got) == testing::read_file(e.path())) << rel;
        }
    }
    // The delivery's line counts the files it delivered, those below the release's folder.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(src / "Release")) files += e.is_directory() ? 0 : 1;
    ASSERT_GT(files, 1u);
    const std::string moved = testing::de_text("dl.run_moved", {{"count", files}, {"path", (dir / "out").string()}});
    EXPECT_NE(all.find(moved), std::string::npos) << moved << "\n" << all;
    // No volume or PAR2 file is left in the output.
    for (const auto& e : fs::recursive_directory_iterator(dir / "out")) {
        const std::string n = e.path().filename().string();
        EXPECT_TRUE(n.find(".7z.") == std::string::npos && e.path().extension() != ".par2") << n;
    }
}

TEST(InnDownload, ACappedDownloadOverFewerConnectionsDeliversTheFileWhole) {
    CORVAN_REQUIRE_INN();
    testing::ScratchDir dir("corvan-inn-cap");
    const std::string data = test::random_bytes(1'500'000, 7);
    fs::create_directories(dir / "src");
    std::ofstream(dir / "src" / "capped.bin", std::ios::binary) << data;
    const fs::path nzb = test::post_to_inn({dir / "src" / "capped.bin"}, dir / "Capped.nzb");

    // TLS keeps data of its own between reads; the cap must hold back and let go
    // of it as of the socket's, and two of the provider's four connections do.
    UsenetDownloader dl({.extra_ca_file = fs::path(test::INN_CA_FILE)});
    std::vector<std::string> lines;
    const auto res =
        dl.download(nzb, dir / "out", inn_tls_provider(4),
                    {.temp_base_dir = dir / "tmp",
                     .log_cb = [&](const std::string& l) { lines.push_back(testing::shown_de(l)); },
                     .max_connections = 2,
                     .speed_limit_mbps = 1});
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    ASSERT_TRUE(res.ok) << all;
    EXPECT_NE(all.find(testing::de_text("dl.run_connecting",
                                        {{"server", std::string(test::INN_TLS_HOST) + ":" + std::to_string(test::INN_TLS_PORT)},
                                         {"n", 2}})),
              std::string::npos)
        << all;
    // The cap allows two; one may still be logging in when the last segment arrives.
    EXPECT_TRUE(std::regex_search(all, std::regex("✅ [12]/2 Verbindungen\\."))) << all;
    const fs::path got = dir / "out" / "Capped" / "capped.bin";
    EXPECT_TRUE(testing::read_file(got) == data);
    EXPECT_EQ(res.delivered, std::vector<fs::path>{got});
    // The cap's own bound (the bucket starts empty), not a speed goal.
    EXPECT_GE(res.seconds, static_cast<double>(res.bytes) / 1048576.0);
}

}  // namespace
}  // namespace corvan
