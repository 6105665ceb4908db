/*
 * Checks the random header and password generators for length, alphabet and spread. The values are
 * random, so the tests compare sizes and allowed characters instead of fixed results, and repeat
 * the draws where one could pass by luck. The last test draws many values, first on one thread and
 * then on eight, to look for repeats and favoured characters.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "utils/header_generator.h"
#include "utils/password_generator.h"

namespace corvan {
namespace {

const std::string LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string DIGITS = "0123456789";
const std::string SPECIAL = "#+-=@";

// An empty text passes, which the zero-length cases below rely on.
bool only_from(const std::string& text, const std::string& alphabet) {
    return text.find_first_not_of(alphabet) == std::string::npos;
}

TEST(HeaderGenerator, LengthAndAlphabet) {
    // A negative length counts as zero and gives an empty header.
    const std::pair<int, std::size_t> lengths[] = {{24, 24}, {0, 0}, {-3, 0}, {1, 1}, {100, 100}};
    for (auto [length, want] : lengths) {
        const std::string h = HeaderGenerator::generate(length);
        EXPECT_EQ(h.size(), want) << length;
        EXPECT_TRUE(only_from(h, LETTERS + DIGITS)) << h;
    }
    EXPECT_EQ(HeaderGenerator::generate().size(), 24u);
}

TEST(HeaderGenerator, HexLength) {
    // Hex digits come in pairs, so an odd length is rounded down: 7 gives 6, and 1 gives nothing.
    const std::pair<int, std::size_t> lengths[] = {{32, 32}, {7, 6}, {1, 0}, {0, 0}, {64, 64}};
    for (auto [length, want] : lengths) {
        const std::string h = HeaderGenerator::generate_hex(length);
        EXPECT_EQ(h.size(), want) << length;
        EXPECT_TRUE(only_from(h, "0123456789abcdef")) << h;
    }
    EXPECT_EQ(HeaderGenerator::generate_hex().size(), 32u);
    // Unlike generate(), which returns an empty text for -3, the hex form throws on a negative
    // length.
    EXPECT_THROW(HeaderGenerator::generate_hex(-1), std::invalid_argument);
}

TEST(PasswordGenerator, LengthClampAndCharacterClasses) {
    struct Case {
        int length;
        bool letters, digits, special;
        std::size_t want_len;
        std::string alphabet;
    };
    // Lengths are held between 4 and 16, so 2 becomes 4 and 40 becomes 16. With all three classes
    // switched off, letters and digits are used.
    const Case cases[] = {
        {16, true, true, false, 16, LETTERS + DIGITS},
        {2, true, true, false, 4, LETTERS + DIGITS},
        {40, true, true, false, 16, LETTERS + DIGITS},
        {4, true, true, true, 4, LETTERS + DIGITS + SPECIAL},
        {16, false, false, false, 16, LETTERS + DIGITS},
        {16, false, false, true, 16, SPECIAL},
        {12, false, true, false, 12, DIGITS},
        {12, true, false, false, 12, LETTERS},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 20; ++round) {
            const std::string pw = PasswordGenerator::automatic(c.length, c.letters, c.digits, c.special);
            EXPECT_EQ(pw.size(), c.want_len);
            EXPECT_TRUE(only_from(pw, c.alphabet)) << pw;
        }
    }
    const std::string dflt = PasswordGenerator::automatic();
    EXPECT_EQ(dflt.size(), 16u);
    EXPECT_TRUE(only_from(dflt, LETTERS + DIGITS));
    // Ties the alphabet written out in this test to the generator's own constant, so a change to
    // one alone is noticed.
    EXPECT_EQ(std::string(PasswordGenerator::SAFE_SPECIAL_CHARS), SPECIAL);
}

TEST(PasswordGenerator, ModesAndManualPassword) {
    EXPECT_EQ(PasswordGenerator::manual(""), "");
    EXPECT_EQ(PasswordGenerator::manual("  spaced pw "), "  spaced pw ");
    EXPECT_EQ(PasswordGenerator::generate("manual"), "");
    EXPECT_EQ(PasswordGenerator::generate("manual", 16, true, true, false, "mine"), "mine");
    // Only the exact word "manual" selects the given password. Another spelling, such as "Manual",
    // or an unknown mode generates one and ignores "mine".
    for (const std::string mode : {"auto", "Manual", "", "Auto", "bogus"}) {
        const std::string pw = PasswordGenerator::generate(mode, 16, true, true, false, "mine");
        EXPECT_EQ(pw.size(), 16u) << mode;
        EXPECT_NE(pw, "mine");
    }
    EXPECT_EQ(PasswordGenerator::generate("auto", 3).size(), 4u);
}

// Values come from a strong source: no repeats, every character of the alphabet
// turns up, and no character is strongly favoured (a biased draw would).
TEST(Generators, UniqueAndEvenlySpread) {
    std::set<std::string> seen;
    std::map<char, int> counts;
    constexpr int N = 8000;
    for (int i = 0; i < N; ++i) {
        const std::string h = HeaderGenerator::generate();
        EXPECT_TRUE(seen.insert(h).second) << "repeated header " << h;
        for (char c : h) {
            ++counts[c];
        }
    }
    // The loop below visits only characters that were drawn, so a character that never turned up
    // has to be caught here: 26 + 26 + 10 = 62.
    ASSERT_EQ(counts.size(), 62u);
    const double expected = N * 24.0 / 62.0;  // about 3097 per character; a modulo-biased draw gives 21 % more to eight of them
    for (auto [c, n] : counts) {
        // The bounds are about 2725 and 3468. Taking a byte modulo 62 would give eight characters
        // 5 chances in 256, about 3750 of the 192000 drawn, which is above the upper bound.
        EXPECT_GT(n, expected * 0.88) << c;
        EXPECT_LT(n, expected * 1.12) << c;
    }

    // Concurrent callers each get their own values.
    std::vector<std::vector<std::string>> per_thread(8);
    {
        std::vector<std::jthread> threads;
        // Each thread fills its own vector, so no lock is needed. The jthreads join at the end of
        // the block, before the results are read.
        for (auto& out : per_thread) {
            threads.emplace_back([&out] {
                for (int i = 0; i < 500; ++i) {
                    out.push_back(PasswordGenerator::automatic(16));
                }
            });
        }
    }
    std::set<std::string> passwords;
    for (auto& v : per_thread) {
        passwords.insert(v.begin(), v.end());
    }
    // A password drawn twice, even by different threads, would make the set smaller than 4000.
    EXPECT_EQ(passwords.size(), 8u * 500u);
}

}  // namespace
}  // namespace corvan
