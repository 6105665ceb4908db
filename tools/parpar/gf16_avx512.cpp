// AVX-512BW kernel: split-table multiply (vpshufb on nibbles). One 128-byte block is
// one vector of low bytes and one of high bytes; the destination stays in registers
// while all sources of a chunk are added in. Compiled with function target attributes
// for AVX-512BW; called only when the CPU has it.

// GCC 12 takes the "undefined" upper part inside its broadcast intrinsics for an
// uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "gf16.h"

#define CORVAN_GF16_AVX512 __attribute__((target("avx512f,avx512bw")))

namespace corvan::par2 {

namespace {

template <int BLOCKS>
CORVAN_GF16_AVX512 inline void muladd_chunk(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t offset,
                         const std::uint8_t* tab, std::size_t count) {
    const __m512i mask = _mm512_set1_epi8(0x0F);
    __m512i acc_lo[BLOCKS];
    __m512i acc_hi[BLOCKS];
#pragma GCC unroll 16
    for (int b = 0; b < BLOCKS; ++b) {
        acc_lo[b] = _mm512_loadu_si512(dst + b * GF16_BLOCK);
        acc_hi[b] = _mm512_loadu_si512(dst + b * GF16_BLOCK + 64);
    }
    for (std::size_t i = 0; i < count; ++i, tab += GF16_NIBBLE_TABLES) {
        __m512i t[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k) {
            t[k] = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tab + 16 * k)));
        }
        const std::uint8_t* src = srcs[i] + offset;
#pragma GCC unroll 16
        for (int b = 0; b < BLOCKS; ++b) {
            const __m512i lo = _mm512_loadu_si512(src + b * GF16_BLOCK);
            const __m512i hi = _mm512_loadu_si512(src + b * GF16_BLOCK + 64);
            const __m512i n0 = _mm512_and_si512(lo, mask);
            const __m512i n1 = _mm512_and_si512(_mm512_srli_epi16(lo, 4), mask);
            const __m512i n2 = _mm512_and_si512(hi, mask);
            const __m512i n3 = _mm512_and_si512(_mm512_srli_epi16(hi, 4), mask);
            acc_lo[b] = _mm512_ternarylogic_epi64(acc_lo[b], _mm512_shuffle_epi8(t[0], n0),
                                                  _mm512_shuffle_epi8(t[2], n1), 0x96);
            acc_lo[b] = _mm512_ternarylogic_epi64(acc_lo[b], _mm512_shuffle_epi8(t[4], n2),
                                                  _mm512_shuffle_epi8(t[6], n3), 0x96);
            acc_hi[b] = _mm512_ternarylogic_epi64(acc_hi[b], _mm512_shuffle_epi8(t[1], n0),
                                                  _mm512_shuffle_epi8(t[3], n1), 0x96);
            acc_hi[b] = _mm512_ternarylogic_epi64(acc_hi[b], _mm512_shuffle_epi8(t[5], n2),
                                                  _mm512_shuffle_epi8(t[7], n3), 0x96);
        }
    }
#pragma GCC unroll 16
    for (int b = 0; b < BLOCKS; ++b) {
        _mm512_storeu_si512(dst + b * GF16_BLOCK, acc_lo[b]);
        _mm512_storeu_si512(dst + b * GF16_BLOCK + 64, acc_hi[b]);
    }
}

}  // namespace

CORVAN_GF16_AVX512 void gf16_muladd_avx512(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t offset,
                                           const void* coeffs, std::size_t count, std::size_t len) {
    constexpr int CHUNK = 4;
    const auto* tab = static_cast<const std::uint8_t*>(coeffs);
    std::size_t pos = 0;
    for (; pos + CHUNK * GF16_BLOCK <= len; pos += CHUNK * GF16_BLOCK) {
        muladd_chunk<CHUNK>(dst + pos, srcs, offset + pos, tab, count);
    }
    for (; pos < len; pos += GF16_BLOCK) {
        muladd_chunk<1>(dst + pos, srcs, offset + pos, tab, count);
    }
}

}  // namespace corvan::par2
