// Round trip through the INN test server: a password-protected split 7z archive
// with PAR2 files is posted, some of its articles are never available (their
// NZB entries point at message-ids nobody posted), and the download engine
// fetches over TLS with AUTHINFO, repairs, extracts and delivers the original
// files byte for byte.

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>

#include "engine/upload/native_uploader.h"
#include "engine/download/usenet_downloader.h"
#include "support/inn.h"
#include "support/inn_fetch.h"
#include "support/run_tool.h"
#include "support/scratch_dir.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using test::run_tool;

// Posts `files` to INN over TLS with login; returns the NZB the upload wrote.
fs::path post_to_inn(const std::vector<fs::path>& files, const fs::path& nzb_out) {
    NativeUploader up;
    UploadParams p;
    p.input_files = files;
    p.host = test::INN_TLS_HOST;
    p.port = test::INN_TLS_PORT;
    p.username = test::INN_USER;
    p.password = test::INN_PASSWORD;
    p.ssl = true;
    p.connections = 4;
    p.newsgroups = {test::INN_GROUP};
    p.article_size = 100000;
    p.connect_options.extra_ca_file = test::INN_CA_FILE;
    p.connect_options.connect_timeout = std::chrono::seconds(10);
    p.connect_options.io_timeout = std::chrono::seconds(30);
    p.nzb_output = nzb_out;
    const auto r = up.upload(p);
    EXPECT_TRUE(r.complete()) << r.posted << "/" << r.total << " " << r.error;
    EXPECT_TRUE(r.nzb_path);
    return r.nzb_path.value_or(fs::path());
}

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

    // The content: a folder with a payload archive and a hidden file.
    const fs::path src = dir / "src";
    fs::create_directories(src / "Release" / "extras");
    std::ofstream(src / "Release" / "movie.bin", std::ios::binary) << test::random_bytes(900'000, 1);
    std::ofstream(src / "Release" / "extras" / "setup.zip", std::ios::binary) << test::random_bytes(50'000, 2);
    std::ofstream(src / "Release" / ".nfo", std::ios::binary) << "release notes";
    const fs::path arc = dir / "arc";
    fs::create_directories(arc);
    run_tool({seven_zip.string(), "a", "-mx0", "-v300k", "-mhe=on", "-p" + pw, (arc / "Release.7z").string(),
              "Release"},
             src);
    std::vector<fs::path> posted;
    std::vector<std::string> volume_args;
    for (const auto& e : fs::directory_iterator(arc)) volume_args.push_back(e.path().filename().string());
    std::sort(volume_args.begin(), volume_args.end());
    std::vector<std::string> par_cmd = {"par2", "create", "-q", "-s20000", "-r40", "-n3", "Release.par2"};
    par_cmd.insert(par_cmd.end(), volume_args.begin(), volume_args.end());
    run_tool(par_cmd, arc);
    for (const auto& e : fs::directory_iterator(arc)) posted.push_back(e.path());
    std::sort(posted.begin(), posted.end());

    // Post everything to INN over TLS with login.
    const fs::path posted_nzb = post_to_inn(posted, dir / "posted.nzb");
    ASSERT_FALSE(posted_nzb.empty());

    // Two articles were never posted: the second segment of the first volume and
    // the first segment of the second volume point at message-ids nobody posted.
    std::string nzb = testing::read_file(posted_nzb);
    int replaced = 0;
    for (const char* vol : {"Release.7z.001", "Release.7z.002"}) {
        const auto file_pos = nzb.find(vol);
        ASSERT_NE(file_pos, std::string::npos) << vol;
        std::regex seg_re(replaced == 0 ? R"(number="2">([^<]+)<)" : R"(number="1">([^<]+)<)");
        std::smatch m;
        std::string tail = nzb.substr(file_pos);
        ASSERT_TRUE(std::regex_search(tail, m, seg_re)) << vol;
        const auto at = file_pos + static_cast<std::size_t>(m.position(1));
        nzb.replace(at, static_cast<std::size_t>(m.length(1)),
                    "never-posted-" + std::to_string(replaced) + "." + std::to_string(::getpid()) + "@corvan.test");
        ++replaced;
    }
    const fs::path nzb_path = dir / "Release {{Inn-Test pw!}}.nzb";
    std::ofstream(nzb_path, std::ios::binary) << nzb;

    UsenetDownloader dl({.binary_7z = seven_zip, .extra_ca_file = fs::path(test::INN_CA_FILE)});
    std::vector<std::string> lines;
    const auto res = dl.download(nzb_path, dir / "out", inn_tls_provider(4),
                                 {.temp_base_dir = dir / "tmp", .log_cb = [&](const std::string& l) { lines.push_back(l); }});
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    EXPECT_TRUE(res.ok) << all;
    EXPECT_EQ(res.content_name, "Release") << all;
    EXPECT_NE(all.find("lade PAR2 herunter"), std::string::npos) << all;
    EXPECT_NE(all.find("✅ PAR2 Reparatur erfolgreich!"), std::string::npos) << all;
    EXPECT_EQ(all.find(test::INN_PASSWORD), std::string::npos);
    for (const auto& e : fs::recursive_directory_iterator(src / "Release")) {
        const fs::path rel = fs::relative(e.path(), src / "Release");
        const fs::path got = dir / "out" / "Release" / rel;
        ASSERT_TRUE(fs::exists(got)) << rel << "\n" << all;
        if (e.is_regular_file()) {
            EXPECT_TRUE(testing::read_file(got) == testing::read_file(e.path())) << rel;
        }
    }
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
    const fs::path nzb = post_to_inn({dir / "src" / "capped.bin"}, dir / "Capped.nzb");
    ASSERT_FALSE(nzb.empty());

    // TLS keeps data of its own between reads; the cap must hold back and let go
    // of it as of the socket's, and two of the provider's four connections do.
    UsenetDownloader dl({.extra_ca_file = fs::path(test::INN_CA_FILE)});
    std::vector<std::string> lines;
    const auto res =
        dl.download(nzb, dir / "out", inn_tls_provider(4),
                    {.temp_base_dir = dir / "tmp",
                     .log_cb = [&](const std::string& l) { lines.push_back(l); },
                     .max_connections = 2,
                     .speed_limit_mbps = 1});
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    ASSERT_TRUE(res.ok) << all;
    EXPECT_NE(all.find("(2 conn)..."), std::string::npos) << all;
    EXPECT_NE(all.find("✅ 2/2 Verbindungen."), std::string::npos) << all;
    const fs::path got = dir / "out" / "Capped" / "capped.bin";
    EXPECT_TRUE(testing::read_file(got) == data);
    EXPECT_EQ(res.delivered, std::vector<fs::path>{got});
    // The cap's own bound (the bucket starts empty), not a speed goal.
    EXPECT_GE(res.seconds, static_cast<double>(res.bytes) / 1048576.0);
}

}  // namespace
}  // namespace corvan
