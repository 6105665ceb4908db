/*
 * Checks part sizes, tool digests and fixed texts against values written out in the tests. The
 * digest test reads the Linux tools from CORVAN_TOOL_DIR and runs their bytes through sha256_hex,
 * so the table is held against the real files and not against a second copy. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <vector>

#include "constants/constants.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

// Gives lower-case hex, two characters a byte, so 64 for SHA-256. Byte 0xAF becomes "af": 0xAF >>
// 4 is 10 and 0xAF & 15 is 15.
std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

// The steps lie at 2, 10 and 50 GiB, and a limit belongs to the larger part size: 2147483647 bytes
// still give 50, one byte more gives 100.
TEST(Constants, AutomaticPartSizeBoundaries) {
    const std::vector<std::pair<std::uint64_t, int>> table = {
        {0, 50},
        {2147483647ULL, 50},
        {2147483648ULL, 100},
        {10737418239ULL, 100},
        {10737418240ULL, 250},
        {53687091199ULL, 250},
        {53687091200ULL, 500},
        {UINT64_MAX, 500},
    };
    for (const auto& [size, mb] : table) EXPECT_EQ(auto_part_size_mb(size), mb) << size;
}

// The Linux digest table is generated from the very files placed in the build's tool
// folder: it has the expected size, order and digests.
TEST(Constants, LinuxDigestsMatchTheShippedTools) {
    const ToolDigests& linux_table = binary_hashes_for("linux");
    ASSERT_EQ(linux_table.size(), expected_binary_count("linux"));
    const std::vector<std::string> names = {"7zz", "openvpn", "parpar", "wireguard"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& [name, digest] = linux_table[i];
        EXPECT_EQ(name, names[i]);
        const auto file = std::filesystem::path(CORVAN_TOOL_DIR) / name;
        // A missing tool ends the test here, before its content is read for the digest.
        ASSERT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_EQ(digest, sha256_hex(testing::read_file(file))) << name;
    }
    EXPECT_EQ(expected_binary_count("windows"), 10u);
    EXPECT_EQ(expected_binary_count("darwin"), 0u);
    EXPECT_TRUE(binary_hashes_for("darwin").empty());
}

TEST(Constants, TextsAndOrders) {
    EXPECT_EQ(std::string(APP_NAME) + " v" + APP_VERSION, "Corvan Uploader v1.1.0");
    EXPECT_STREQ(NZB_PASSWORD_SYNTAX, "{filename} {{ {password} }}.nzb");
    EXPECT_STREQ(SUPPORTED_LANGUAGES.front().second, "Deutsch");
    EXPECT_STREQ(SUPPORTED_LANGUAGES.back().second, "Русский");
    EXPECT_EQ(supported_language_name("fr"), "Français");
    EXPECT_FALSE(supported_language_name("pt").has_value());
    for (const char* p : {LOGO_PATH, ICON_PATH, STYLE_PATH}) {
        // Compares the first path component only, so each path must be relative and start directly
        // with RESOURCES_DIR.
        EXPECT_EQ(*std::filesystem::path(p).begin(), RESOURCES_DIR) << p;
    }
}

}  // namespace
}  // namespace corvan
