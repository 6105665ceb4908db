#pragma once

// Table-driven byte compaction and expansion on 256-bit registers, shared by the
// kernels that have no byte compress/expand instructions (yenc_avx2.cpp and
// yenc_avx512bw.cpp). Everything needs AVX2, BMI2 and POPCNT; the tables are
// constant.

#include <array>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace corvan::yenc_tables {

#define CORVAN_YENC_AVX2 __attribute__((target("avx2,bmi,bmi2,popcnt")))

// PACK[m]: indices of the set bits of m, packed to the front (compacting 8 bytes).
constexpr std::array<std::uint64_t, 256> make_pack() {
    std::array<std::uint64_t, 256> t{};
    for (unsigned m = 0; m < 256; ++m) {
        std::uint64_t v = 0x8080808080808080ull;
        unsigned k = 0;
        for (unsigned j = 0; j < 8; ++j) {
            if (m & (1u << j)) {
                v &= ~(0xFFull << (8 * k));
                v |= static_cast<std::uint64_t>(j) << (8 * k);
                ++k;
            }
        }
        t[m] = v;
    }
    return t;
}

// EXPAND[m]: shuffle that turns 8 encoded bytes (followed by eight "=" at indices
// 8..15) into their output, an "=" in front of every byte whose bit is set in m.
struct ExpandTable {
    alignas(16) std::uint8_t idx[256][16];
};

constexpr ExpandTable make_expand() {
    ExpandTable t{};
    for (unsigned m = 0; m < 256; ++m) {
        unsigned k = 0;
        for (unsigned j = 0; j < 8; ++j) {
            if (m & (1u << j)) t.idx[m][k++] = 8;
            t.idx[m][k++] = static_cast<std::uint8_t>(j);
        }
        while (k < 16) t.idx[m][k++] = 0x80;
    }
    return t;
}

alignas(64) inline constexpr std::array<std::uint64_t, 256> PACK = make_pack();
inline constexpr ExpandTable EXPAND = make_expand();

// Byte mask (0xFF where the bit is set) of a 32-bit mask.
CORVAN_YENC_AVX2 inline __m256i expand_bits(std::uint32_t m) {
    const __m256i sel = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3,
                                         3, 3, 3, 3, 3, 3);
    const __m256i bits = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(m)), sel);
    return _mm256_cmpeq_epi8(_mm256_and_si256(v, bits), bits);
}

// Stores the bytes of `v` whose bit is set in `keep`, in order, at o; returns the
// new end. Writes up to 8 bytes beyond it.
CORVAN_YENC_AVX2 inline std::uint8_t* compress_store(__m256i v, std::uint32_t keep, std::uint8_t* o) {
    const __m128i lo = _mm256_castsi256_si128(v);
    const __m128i hi = _mm256_extracti128_si256(v, 1);
    const __m128i eight = _mm_set1_epi8(8);
    const unsigned m0 = keep & 0xFF, m1 = (keep >> 8) & 0xFF, m2 = (keep >> 16) & 0xFF, m3 = keep >> 24;
    const __m128i s01 =
        _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(PACK[m0])),
                           _mm_add_epi8(_mm_cvtsi64_si128(static_cast<long long>(PACK[m1])), eight));
    const __m128i s23 =
        _mm_unpacklo_epi64(_mm_cvtsi64_si128(static_cast<long long>(PACK[m2])),
                           _mm_add_epi8(_mm_cvtsi64_si128(static_cast<long long>(PACK[m3])), eight));
    const __m128i r0 = _mm_shuffle_epi8(lo, s01);
    const __m128i r1 = _mm_shuffle_epi8(hi, s23);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), r0);
    o += _mm_popcnt_u32(m0);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_unpackhi_epi64(r0, r0));
    o += _mm_popcnt_u32(m1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), r1);
    o += _mm_popcnt_u32(m2);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(o), _mm_unpackhi_epi64(r1, r1));
    o += _mm_popcnt_u32(m3);
    return o;
}

// Writes the 32 encoded bytes of `v` with an "=" before each byte flagged in `escm`;
// returns the new end (32 + popcount(escm) bytes further). Writes up to 16 bytes
// beyond it.
CORVAN_YENC_AVX2 inline std::uint8_t* expand_store(__m256i v, std::uint32_t escm, std::uint8_t* o) {
    const __m128i eq = _mm_set1_epi8('=');
    const __m128i lo = _mm256_castsi256_si128(v);
    const __m128i hi = _mm256_extracti128_si256(v, 1);
    const __m128i g[4] = {_mm_unpacklo_epi64(lo, eq), _mm_unpackhi_epi64(lo, eq), _mm_unpacklo_epi64(hi, eq),
                          _mm_unpackhi_epi64(hi, eq)};
    for (int k = 0; k < 4; ++k) {
        const unsigned m = (escm >> (8 * k)) & 0xFF;
        const __m128i idx = _mm_load_si128(reinterpret_cast<const __m128i*>(EXPAND.idx[m]));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(g[k], idx));
        o += 8 + _mm_popcnt_u32(m);
    }
    return o;
}

}  // namespace corvan::yenc_tables

#endif
