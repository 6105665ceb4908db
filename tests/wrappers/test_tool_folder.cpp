/*
 * Checks the tool folder the build filled: the files match the digests compiled into the program,
 * can be executed and start. Digests are computed afresh from the files with OpenSSL and compared
 * with the table for Linux. The other tests start the tools through run_process and judge them by
 * their output, or by exit code and message where parpar has to refuse its arguments.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <openssl/evp.h>
#include <sys/stat.h>

#include "constants/constants.h"
#include "support/packing_paths.h"
#include "utils/process.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;

// Feeds the file to the digest in blocks of 64 KiB, so the size of a tool does not matter for
// memory. The result is 64 lower-case hex digits, the form used in the digest table.
std::string sha256_hex(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    char buf[65536];
    // The last read usually comes up short and fails, yet has filled part of the buffer, and
    // gcount keeps that rest from being lost. A file of 70000 bytes gives 65536, then 4464, then
    // 0, which ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(in.gcount()));
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        // The upper four bits come first: 0xa7 gives "a" and then "7".
        hex += "0123456789abcdef"[md[i] >> 4];
        hex += "0123456789abcdef"[md[i] & 15];
    }
    return hex;
}

// The digest table compiled into the program is the one of the files the build
// put into the tool folder, tool by tool, in the check order.
TEST(ToolFolder, DigestTableMatchesTheShippedFiles) {
    const fs::path dir = corvan::testing::tool_dir();
    const auto& table = binary_hashes_for("linux");
    // The loop below uses the table's size to index names, so a different size has to stop the
    // test here.
    ASSERT_EQ(table.size(), 4u);
    const std::vector<std::string> names = {"7zz", "openvpn", "parpar", "wireguard"};
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].first, names[i]);
        const fs::path file = dir / table[i].first;
        ASSERT_TRUE(fs::is_regular_file(file)) << file;
        EXPECT_EQ(table[i].second, sha256_hex(file)) << file;
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        // Looks at the owner's execute bit, which a copy step can lose while the content and
        // digest stay right.
        EXPECT_TRUE(st.st_mode & S_IXUSR) << file << " is not executable";
    }
}

// Each tool of the folder starts and answers.
TEST(ToolFolder, ToolsRun) {
    const fs::path dir = corvan::testing::tool_dir();
    struct Case {
        std::string tool;
        std::vector<std::string> args;
        std::string needle;
    };
    const Case cases[] = {
        {"7zz", {"i"}, "7-Zip"},
        {"parpar", {"--help"}, "PAR2 2.0 recovery file creator"},
        {"openvpn", {"--version"}, "OpenVPN"},
    };
    for (const auto& c : cases) {
        ProcessOptions o;
        o.argv = {(dir / c.tool).string()};
        o.argv.insert(o.argv.end(), c.args.begin(), c.args.end());
        o.capture_stdout = true;
        o.capture_stderr = true;
        ProcessResult r = run_process(o);
        ASSERT_TRUE(r.started) << c.tool << ": " << r.start_error;
        // Searches both streams together, so it does not matter which one a tool uses for its help
        // or version text. The exit code is not looked at.
        EXPECT_NE((r.stdout_text + r.stderr_text).find(c.needle), std::string::npos) << c.tool;
    }
}

// The parpar front refuses what it cannot map instead of guessing.
TEST(ToolFolder, ParparFrontRefusesBadCommandLines) {
    const std::string parpar = (corvan::testing::tool_dir() / "parpar").string();
    const std::vector<std::vector<std::string>> bad = {
        {parpar, "--out", "/tmp/x"},                                  // no input
        {parpar, "--", "/etc/hostname"},                              // no --out
        {parpar, "--bogus", "--out", "/tmp/x", "--", "/etc/hostname"},  // unknown option
        {parpar, "--memory", "lots", "--out", "/tmp/x", "--", "/etc/hostname"},
        {parpar, "--slice-dist", "sideways", "--out", "/tmp/x", "--", "/etc/hostname"},
        {parpar, "--out", "/tmp/x", "--", "/no/such/file"},
    };
    // Each case must end with exit code 2 and a message that carries the parpar: prefix, which
    // tells a refusal from a crash or a failed start. Every list has at least two entries, so
    // argv[1] can label the failure.
    for (const auto& argv : bad) {
        ProcessOptions o;
        o.argv = argv;
        ProcessResult r = run_process(o);
        EXPECT_EQ(r.exit_code, 2) << argv[1];
        EXPECT_NE(r.tail().find("parpar:"), std::string::npos);
    }
}

}  // namespace
}  // namespace corvan
