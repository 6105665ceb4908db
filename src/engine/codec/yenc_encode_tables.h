#pragma once

// Shuffle tables of the AVX2 yEnc encoder: the text of 16 input bytes (up to 32
// characters) in one 32-byte shuffle. The 16 bytes sit in both 128-bit lanes of the
// source; an index with the top bit set marks an "=" slot (the shuffle gives 0
// there and the "=" is blended in from the same index). The index of a 16-byte
// group is FIRST[m0] | SECOND[popcount(m0)][m1], m0 and m1 being the escape flags of
// its bytes 0..7 and 8..15: each table fills only the slots of its own bytes and
// leaves 0 in every other slot.

#include <array>
#include <cstdint>

namespace corvan::yenc_encode_tables {

struct Index32 {
    alignas(32) std::uint8_t idx[32];
};

// Slots of bytes first..first+7 (escape flags m), starting at slot `at`.
constexpr Index32 make_index(unsigned m, unsigned first, unsigned at) {
    Index32 e{};
    unsigned k = at;
    for (unsigned j = 0; j < 8; ++j) {
        if (m & (1u << j)) e.idx[k++] = 0x80;
        e.idx[k++] = static_cast<std::uint8_t>(first + j);
    }
    return e;
}

constexpr std::array<Index32, 256> make_first() {
    std::array<Index32, 256> t{};
    for (unsigned m = 0; m < 256; ++m) t[m] = make_index(m, 0, 0);
    return t;
}

constexpr std::array<std::array<Index32, 256>, 9> make_second() {
    std::array<std::array<Index32, 256>, 9> t{};
    for (unsigned p = 0; p <= 8; ++p)
        for (unsigned m = 0; m < 256; ++m) t[p][m] = make_index(m, 8, 8 + p);
    return t;
}

// 8 KiB and 72 KiB; only the entries of the escape patterns the data has are read
// (few on ordinary data, where escapes are rare).
alignas(64) inline constexpr std::array<Index32, 256> FIRST = make_first();
alignas(64) inline constexpr std::array<std::array<Index32, 256>, 9> SECOND = make_second();

}  // namespace corvan::yenc_encode_tables
