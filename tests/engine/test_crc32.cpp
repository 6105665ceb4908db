#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/codec/crc32.h"

namespace corvan {
namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

struct CrcKernel {
    const char* name;
    std::uint32_t (*fn)(const void*, std::size_t, std::uint32_t);
};

// Every kernel this machine can run, each called directly.
std::vector<CrcKernel> kernels() {
    std::vector<CrcKernel> k = {{"bytewise", &crc32_detail::crc32_bytewise}, {"slice16", &crc32_detail::crc32_slice16}};
    if (crc32_detail::clmul_available()) k.push_back({"pclmul", &crc32_detail::crc32_clmul});
    if (crc32_detail::vclmul_available()) k.push_back({"vpclmul", &crc32_detail::crc32_vclmul});
    if (crc32_detail::vclmul512_available()) k.push_back({"vpclmul512", &crc32_detail::crc32_vclmul512});
    return k;
}

TEST(Crc32, KnownVectors) {
    struct Case {
        std::string input;
        std::uint32_t crc;
    };
    const std::vector<Case> cases = {
        {"", 0x00000000u},
        {"a", 0xe8b7be43u},
        {"123456789", 0xcbf43926u},
        {"The quick brown fox jumps over the lazy dog", 0x414fa339u},
        {std::string(1000, 'a'), 0x9a38da03u},  // crosses the 64-byte folding paths
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        EXPECT_EQ(crc32(c.input.data(), c.input.size()), c.crc);
        for (const auto& k : kernels()) EXPECT_EQ(k.fn(c.input.data(), c.input.size(), 0), c.crc) << k.name;
    }
}

// Every kernel against the bit-by-bit definition: all lengths up to 1100 (folding
// starts at 64 or 256 bytes, 64- and 16-byte tails), odd alignments and a running
// start value.
TEST(Crc32, KernelsAgreeWithBitwiseDefinition) {
    const auto buf = random_bytes(1200, 7);
    std::mt19937 rng(11);
    for (std::size_t len = 0; len <= 1100; ++len) {
        const std::size_t off = len % 13;
        const std::uint32_t start = len % 3 == 0 ? 0u : rng();
        const std::uint8_t* p = buf.data() + off;
        const std::uint32_t want = crc32_detail::crc32_bytewise(p, len, start);
        for (const auto& k : kernels()) ASSERT_EQ(k.fn(p, len, start), want) << k.name << " " << len;
        ASSERT_EQ(crc32(p, len, start), want) << len;
    }
    // One large buffer (a full segment).
    const auto big = random_bytes(768000, 3);
    const std::uint32_t want = crc32_detail::crc32_bytewise(big.data(), big.size(), 0);
    for (const auto& k : kernels()) EXPECT_EQ(k.fn(big.data(), big.size(), 0), want) << k.name;
    EXPECT_EQ(crc32(big.data(), big.size()), want);
}

TEST(Crc32, ChainingAndCombineMatchWholeBuffer) {
    const auto buf = random_bytes(5000, 5);
    const std::uint32_t whole = crc32(buf.data(), buf.size());
    for (std::size_t split : {0u, 1u, 63u, 64u, 1000u, 4999u, 5000u}) {
        SCOPED_TRACE(split);
        const std::uint32_t a = crc32(buf.data(), split);
        const std::uint32_t b = crc32(buf.data() + split, buf.size() - split);
        EXPECT_EQ(crc32(buf.data() + split, buf.size() - split, a), whole);
        EXPECT_EQ(crc32_combine(a, b, buf.size() - split), whole);
    }
}

TEST(Crc32, HexFormAndParse) {
    EXPECT_EQ(crc32_hex(0), "00000000");
    EXPECT_EQ(crc32_hex(0xcbf43926u), "cbf43926");
    EXPECT_EQ(crc32_hex(0x0000abcdu), "0000abcd");
    EXPECT_EQ(crc32_hex(0xFFFFFFFFu), "ffffffff");

    struct Case {
        std::string text;
        bool ok;
        std::uint32_t value;
    };
    const std::vector<Case> cases = {
        {"cbf43926", true, 0xcbf43926u}, {"CBF43926", true, 0xcbf43926u}, {"abcd", true, 0xabcdu},
        {"", false, 0},                  {"123456789", false, 0},         {"12x4", false, 0},
        {" 1234", false, 0},             {"0x12", false, 0},
    };
    for (const auto& c : cases) {
        std::uint32_t v = 0;
        EXPECT_EQ(parse_crc32_hex(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

}  // namespace
}  // namespace corvan
