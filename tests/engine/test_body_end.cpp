// The end of an article body in received bytes: every scan path against the plain
// search, with the terminator at every place around the vector widths and with
// near-misses (stuffed dots, a lone LF, a terminator cut short) before it.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "engine/download/body_end.h"

namespace corvan {
namespace {

std::size_t reference(const std::string& s) {
    const void* hit = ::memmem(s.data(), s.size(), "\r\n.\r\n", 5);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - s.data()) : std::string::npos;
}

// yEnc-like lines: random bytes without CR/LF, some lines starting with a stuffed
// dot, CR LF between them.
std::string body_lines(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s;
    while (s.size() < n) {
        if (rng() % 3 == 0) s += "..";
        const std::size_t len = 1 + rng() % 140;
        for (std::size_t i = 0; i < len; ++i) {
            char c = static_cast<char>(rng() & 0xff);
            if (c == '\r' || c == '\n') c = 'x';
            s.push_back(c);
        }
        s += "\r\n";
    }
    s.resize(n);
    return s;
}

const BodyEndPath kPaths[] = {BodyEndPath::Scalar, BodyEndPath::Sse2, BodyEndPath::Avx2};

TEST(BodyEnd, EveryPathFindsTheFirstTerminatorWherePlainSearchDoes) {
    // Near-misses that must not end the body, each put right before the real end.
    const std::string misses[] = {"",           "\r\n..\r\n",  "\n.\r\n",   "\r\n.\n",    "\r\n.x\r\n",
                                  "\r\r\n.\r", "\r\n\r\n",    ".\r\n",     "\n.\n.\n.", "\r\n.\r\r\n"};
    for (std::size_t prefix = 0; prefix < 200; ++prefix) {
        for (const std::string& miss : misses) {
            std::string s = body_lines(prefix, static_cast<std::uint32_t>(prefix));
            s += miss;
            s += "\r\n.\r\n";
            s += body_lines(prefix % 70, 7);  // bytes of the next reply after the end
            const std::size_t want = reference(s);
            for (BodyEndPath path : kPaths) {
                ASSERT_EQ(find_body_end(s.data(), s.size(), path), want)
                    << "prefix " << prefix << " miss " << testing::PrintToString(miss) << " path "
                    << static_cast<int>(path);
            }
            ASSERT_EQ(find_body_end(s.data(), s.size()), want);
        }
    }
}

TEST(BodyEnd, ATerminatorCutShortIsNotYetTheEnd) {
    // The buffer ends inside the terminator, at each of its bytes: no end yet, and
    // the full one is found once the rest arrives (the loop searches again from
    // four bytes before the old end).
    for (std::size_t prefix : {0u, 15u, 16u, 31u, 32u, 60u, 63u, 64u, 65u, 127u, 1000u}) {
        const std::string full = body_lines(prefix, 3) + "\r\n.\r\n";
        for (std::size_t cut = full.size() - 5; cut < full.size(); ++cut) {
            for (BodyEndPath path : kPaths) {
                EXPECT_EQ(find_body_end(full.data(), cut, path), std::string::npos)
                    << "prefix " << prefix << " cut " << cut << " path " << static_cast<int>(path);
                const std::size_t from = cut >= 4 ? cut - 4 : 0;
                EXPECT_EQ(from + find_body_end(full.data() + from, full.size() - from, path), prefix);
            }
        }
    }
}

TEST(BodyEnd, BodiesDenseWithDotLinesAndEmptyInput) {
    // Every line a stuffed dot line: many LF "." pairs per vector, none the end.
    std::string dense;
    while (dense.size() < 5000) dense += "..\r\n";
    for (BodyEndPath path : kPaths) {
        EXPECT_EQ(find_body_end(dense.data(), dense.size(), path), std::string::npos);
        EXPECT_EQ(find_body_end(dense.data(), 0, path), std::string::npos);
        const std::string ended = dense + ".\r\n";
        EXPECT_EQ(find_body_end(ended.data(), ended.size(), path), dense.size() - 2);
    }
}

}  // namespace
}  // namespace corvan
