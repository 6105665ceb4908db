// GFNI kernel (AVX-512): a multiplication by a constant is linear over GF(2), so the
// product of a 16-bit word is four 8x8 bit-matrix products (gf2p8affineqb) of its
// low and high byte. One 128-byte block is one vector of low bytes and one of high
// bytes; the destination stays in registers while all sources of a chunk are added
// in. Compiled for AVX-512F + GFNI only inside this file; called only when the CPU
// has both.

#pragma GCC target("avx512f,avx512bw,gfni")

// GCC 12 takes the "undefined" upper part inside its broadcast intrinsics for an
// uninitialised variable.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include "gf16.h"

namespace corvan::par2 {

namespace {

// Matrix q of a prepared factor, in every qword of a vector.
inline __m512i matrix(const std::uint8_t* mat, int q) {
    return _mm512_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(mat + 8 * q)));
}

template <int BLOCKS>
inline void muladd_chunk(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t offset,
                         const std::uint8_t* mat, std::size_t count) {
    __m512i acc_lo[BLOCKS];
    __m512i acc_hi[BLOCKS];
#pragma GCC unroll 16
    for (int b = 0; b < BLOCKS; ++b) {
        acc_lo[b] = _mm512_loadu_si512(dst + b * GF16_BLOCK);
        acc_hi[b] = _mm512_loadu_si512(dst + b * GF16_BLOCK + 64);
    }
    for (std::size_t i = 0; i < count; ++i, mat += GF16_AFFINE_MATRICES) {
        const __m512i lo_lo = matrix(mat, 0);
        const __m512i hi_lo = matrix(mat, 1);
        const __m512i lo_hi = matrix(mat, 2);
        const __m512i hi_hi = matrix(mat, 3);
        const std::uint8_t* src = srcs[i] + offset;
#pragma GCC unroll 16
        for (int b = 0; b < BLOCKS; ++b) {
            const __m512i lo = _mm512_loadu_si512(src + b * GF16_BLOCK);
            const __m512i hi = _mm512_loadu_si512(src + b * GF16_BLOCK + 64);
            acc_lo[b] = _mm512_ternarylogic_epi64(acc_lo[b], _mm512_gf2p8affine_epi64_epi8(lo, lo_lo, 0),
                                                  _mm512_gf2p8affine_epi64_epi8(hi, hi_lo, 0), 0x96);
            acc_hi[b] = _mm512_ternarylogic_epi64(acc_hi[b], _mm512_gf2p8affine_epi64_epi8(lo, lo_hi, 0),
                                                  _mm512_gf2p8affine_epi64_epi8(hi, hi_hi, 0), 0x96);
        }
    }
#pragma GCC unroll 16
    for (int b = 0; b < BLOCKS; ++b) {
        _mm512_storeu_si512(dst + b * GF16_BLOCK, acc_lo[b]);
        _mm512_storeu_si512(dst + b * GF16_BLOCK + 64, acc_hi[b]);
    }
}

}  // namespace

void gf16_muladd_gfni(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t offset, const void* coeffs,
                      std::size_t count, std::size_t len) {
    constexpr int CHUNK = 8;
    const auto* mat = static_cast<const std::uint8_t*>(coeffs);
    std::size_t pos = 0;
    for (; pos + CHUNK * GF16_BLOCK <= len; pos += CHUNK * GF16_BLOCK) {
        muladd_chunk<CHUNK>(dst + pos, srcs, offset + pos, mat, count);
    }
    for (; pos < len; pos += GF16_BLOCK) {
        muladd_chunk<1>(dst + pos, srcs, offset + pos, mat, count);
    }
}

}  // namespace corvan::par2
