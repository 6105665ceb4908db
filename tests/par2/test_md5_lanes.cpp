// Slice checksums on vector lanes: every path of md5_lanes against OpenSSL's MD5 of
// each buffer, for lane counts 1..8 and lengths around the 64-byte block and its
// padding (55, 56 and 63 bytes in the last block need one or two padding blocks).

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corvan::par2
