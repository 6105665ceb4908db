// GFNI kernel (AVX-512): a multiplication by a constant is linear over GF(2), so the
// product of a 16-bit word is four 8x8 bit-matrix products (gf2p8affineqb) of its
// low and high byte. One 128-byte block is one vector of low bytes and one of high
// bytes. Two rows are made at once: each source vector is loaded once for both, and
// the destinations stay in registers while all sources of a chunk are added in.
// Compiled with function target attributes for AVX-512F + GFNI; called only when the
// CPU has both.

// GCC 12 takes the "undefined" upper part inside its broadcast intrinsics for an
// uninitialised variable.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <immintrin.h>

#include "gf16.h"

#define CORVAN_GF16_GFNI __attribute__((target("avx512f,avx512bw,gfni")))

namespace corvan::par2 {

namespace {

// Matrix q of a prepared factor, in every qword of a vector.
CORVAN_GF16_GFNI inline __m512i matrix(const std::uint8_t* mat, int q) {
    return _mm512_broadcastq_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(mat + 8 * q)));
}

// ROWS destinations (already at `pos`), BLOCKS blocks of 128 bytes each.
template <int BLOCKS, int ROWS>
CORVAN_GF16_GFNI inline void muladd_chunk(std::uint8_t* const* dst, const std::uint8_t* const* srcs, std::size_t offset,
                         const std::uint8_t* coeffs, std::size_t row_stride, std::size_t count) {
    __m512i acc_lo[ROWS][BLOCKS];
    __m512i acc_hi[ROWS][BLOCKS];
#pragma GCC unroll 16
    for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 16
        for (int b = 0; b < BLOCKS; ++b) {
            acc_lo[r][b] = _mm512_loadu_si512(dst[r] + b * GF16_BLOCK);
            acc_hi[r][b] = _mm512_loadu_si512(dst[r] + b * GF16_BLOCK + 64);
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        __m512i m[ROWS][4];
#pragma GCC unroll 16
        for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q) {
                m[r][q] = matrix(coeffs + r * row_stride + i * GF16_AFFINE_MATRICES, q);
            }
        }
        const std::uint8_t* src = srcs[i] + offset;
#pragma GCC unroll 16
        for (int b = 0; b < BLOCKS; ++b) {
            const __m512i lo = _mm512_loadu_si512(src + b * GF16_BLOCK);
            const __m512i hi = _mm512_loadu_si512(src + b * GF16_BLOCK + 64);
#pragma GCC unroll 16
            for (int r = 0; r < ROWS; ++r) {
                // m: low->low, high->low, low->high, high->high
                acc_lo[r][b] = _mm512_ternarylogic_epi64(acc_lo[r][b], _mm512_gf2p8affine_epi64_epi8(lo, m[r][0], 0),
                                                         _mm512_gf2p8affine_epi64_epi8(hi, m[r][1], 0), 0x96);
                acc_hi[r][b] = _mm512_ternarylogic_epi64(acc_hi[r][b], _mm512_gf2p8affine_epi64_epi8(lo, m[r][2], 0),
                                                         _mm512_gf2p8affine_epi64_epi8(hi, m[r][3], 0), 0x96);
            }
        }
    }
#pragma GCC unroll 16
    for (int r = 0; r < ROWS; ++r) {
#pragma GCC unroll 16
        for (int b = 0; b < BLOCKS; ++b) {
            _mm512_storeu_si512(dst[r] + b * GF16_BLOCK, acc_lo[r][b]);
            _mm512_storeu_si512(dst[r] + b * GF16_BLOCK + 64, acc_hi[r][b]);
        }
    }
}

// BLOCKS blocks at a time as long as they fit, then single blocks.
template <int BLOCKS, int ROWS>
CORVAN_GF16_GFNI inline void muladd_rows(std::uint8_t* const* dsts, const std::uint8_t* const* srcs, std::size_t offset,
                        const std::uint8_t* coeffs, std::size_t row_stride, std::size_t count, std::size_t len) {
    std::uint8_t* dst[ROWS];
    std::size_t pos = 0;
    for (; pos + BLOCKS * GF16_BLOCK <= len; pos += BLOCKS * GF16_BLOCK) {
        for (int r = 0; r < ROWS; ++r) {
            dst[r] = dsts[r] + pos;
        }
        muladd_chunk<BLOCKS, ROWS>(dst, srcs, offset + pos, coeffs, row_stride, count);
    }
    for (; pos < len; pos += GF16_BLOCK) {
        for (int r = 0; r < ROWS; ++r) {
            dst[r] = dsts[r] + pos;
        }
        muladd_chunk<1, ROWS>(dst, srcs, offset + pos, coeffs, row_stride, count);
    }
}

}  // namespace

CORVAN_GF16_GFNI void gf16_muladd_gfni(std::uint8_t* const* dsts, std::size_t rows,
                                       const std::uint8_t* const* srcs, std::size_t offset,
                                       const std::uint8_t* coeffs, std::size_t row_stride, std::size_t count,
                                       std::size_t len) {
    std::size_t r = 0;
    for (; r + 2 <= rows; r += 2) {
        muladd_rows<4, 2>(dsts + r, srcs, offset, coeffs + r * row_stride, row_stride, count, len);
    }
    if (r < rows) {
        muladd_rows<8, 1>(dsts + r, srcs, offset, coeffs + r * row_stride, row_stride, count, len);
    }
}

}  // namespace corvan::par2
