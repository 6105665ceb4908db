// Slice checksums on vector lanes: every path of md5_lanes against OpenSSL's MD5 of
// each buffer, for lane counts 1..8 and lengths around the 64-byte block and its
// padding (55, 56 and 63 bytes in the last block need one or two padding blocks).

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "md5_lanes.h"

namespace corvan::par2 {
namespace {

TEST(Md5Lanes, EveryPathMatchesOpenSslForEachBuffer) {
    using Fn = void (*)(const std::uint8_t* const*, std::size_t, std::size_t, Md5Hash*);
    const std::pair<const char*, Fn> paths[] = {
        {"serial", md5_lanes_serial}, {"avx2", md5_lanes_avx2}, {"dispatched", md5_lanes}};
    const std::size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 128, 1000, 4 * 1027, 65536 + 4};
    std::mt19937 gen(5);
    for (const auto& [name, fn] : paths) {
        if (fn == md5_lanes_avx2 && !md5_lanes_have_avx2()) {
            std::printf("md5 lanes avx2 not compared: not supported by this processor\n");
            continue;
        }
        for (const std::size_t size : sizes) {
            for (std::size_t count = 1; count <= MD5_LANES; count += (count < 3 ? 1 : 5)) {
                SCOPED_TRACE(std::string(name) + " size " + std::to_string(size) + " lanes " + std::to_string(count));
                std::vector<std::vector<std::uint8_t>> bufs(count);
                std::vector<const std::uint8_t*> ptrs;
                for (auto& b : bufs) {
                    b.resize(size + 1);  // one byte more: nothing past `size` may be read into the hash
                    for (auto& x : b) {
                        x = static_cast<std::uint8_t>(gen());
                    }
                    ptrs.push_back(b.data());
                }
                std::vector<Md5Hash> got(count);
                fn(ptrs.data(), count, size, got.data());
                for (std::size_t i = 0; i < count; ++i) {
                    EXPECT_EQ(got[i], md5_of(bufs[i].data(), size)) << "lane " << i;
                }
            }
        }
    }
}

// Whole files through a small buffer: messages of one length fed in pieces of 64-byte
// multiples, the last one ending anywhere, against OpenSSL's MD5 of each message.
TEST(Md5Lanes, StreamInPiecesMatchesOpenSsl) {
    if (!md5_lanes_have_avx2()) {
        GTEST_SKIP() << "no AVX2 on this processor";
    }
    struct Case {
        std::size_t size;
        std::size_t piece;
        std::size_t count;
    };
    const Case cases[] = {{0, 64, 2},       {1, 64, 8},        {55, 64, 3},       {56, 128, 8},
                          {64, 64, 2},      {65, 64, 5},       {127, 64, 8},      {128, 64, 2},
                          {1000, 192, 7},   {4096, 1024, 8},   {100'003, 4096, 2}, {65'536 + 63, 32'768, 8},
                          {300'000, 32'768, 3}};
    std::mt19937 gen(11);
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + " piece " + std::to_string(c.piece) + " lanes " +
                     std::to_string(c.count));
        std::vector<std::vector<std::uint8_t>> msgs(c.count, std::vector<std::uint8_t>(c.size + 1));
        for (auto& m : msgs) {
            for (auto& x : m) {
                x = static_cast<std::uint8_t>(gen());
            }
        }
        Md5LaneStream stream;
        for (std::size_t at = 0; at < c.size; at += c.piece) {
            const std::size_t n = std::min(c.piece, c.size - at);
            std::vector<const std::uint8_t*> ptrs;
            for (const auto& m : msgs) {
                ptrs.push_back(m.data() + at);
            }
            stream.update(ptrs.data(), c.count, n);
        }
        std::vector<Md5Hash> got(c.count);
        stream.finish(c.count, got.data());
        for (std::size_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(got[i], md5_of(msgs[i].data(), c.size)) << "lane " << i;
        }
    }
}

}  // namespace
}  // namespace corvan::par2
