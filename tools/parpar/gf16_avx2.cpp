// AVX2 kernel: split-table multiply (vpshufb on nibbles), 32 words per step.
//
// Several rows at a time: the nibbles of each source piece are taken once and looked
// up in the tables of up to four rows, and the products of all sources of a call
// collect in registers before they are added to each destination once. The tables
// are read from memory (a 128-bit broadcast is a plain load), so the shuffle units do
// little else than the lookups themselves.
//
// Compiled with function target attributes (no file-wide pragma, so any compiler
// builds it); called only when the CPU has AVX2.

#include <immintrin.h>

#include "gf16.h"

#define CORVAN_GF16_AVX2 __attribute__((target("avx2")))

namespace corvan::par2 {

namespace {

CORVAN_GF16_AVX2 inline __m256i table(const std::uint8_t* tab, int k) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tab + 16 * k)));
}

// NR rows (dsts[0, NR), their factors at coeffs + r * row_stride) over [0, len) of
// every source.
template <int NR>
CORVAN_GF16_AVX2 inline void muladd_rows(std::uint8_t* const* dsts, const std::uint8_t* const* srcs,
                                         std::size_t offset, const std::uint8_t* coeffs, std::size_t row_stride,
                                         std::size_t count, std::size_t len) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    for (std::size_t block = 0; block < len; block += GF16_BLOCK) {
        // 32 words at a time: their low bytes at `at`, their high bytes 64 further on.
        for (std::size_t at = block; at < block + 64; at += 32) {
            __m256i acc_lo[NR];
            __m256i acc_hi[NR];
            for (int r = 0; r < NR; ++r) {
                acc_lo[r] = _mm256_setzero_si256();
                acc_hi[r] = _mm256_setzero_si256();
            }
            const std::uint8_t* tab = coeffs;
            for (std::size_t i = 0; i < count; ++i, tab += GF16_NIBBLE_TABLES) {
                const std::uint8_t* src = srcs[i] + offset + at;
                const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
                const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 64));
                const __m256i n0 = _mm256_and_si256(lo, mask);
                const __m256i n1 = _mm256_and_si256(_mm256_srli_epi16(lo, 4), mask);
                const __m256i n2 = _mm256_and_si256(hi, mask);
                const __m256i n3 = _mm256_and_si256(_mm256_srli_epi16(hi, 4), mask);
                for (int r = 0; r < NR; ++r) {
                    const std::uint8_t* t = tab + static_cast<std::size_t>(r) * row_stride;
                    const __m256i lo01 =
                        _mm256_xor_si256(_mm256_shuffle_epi8(table(t, 0), n0), _mm256_shuffle_epi8(table(t, 2), n1));
                    const __m256i lo23 =
                        _mm256_xor_si256(_mm256_shuffle_epi8(table(t, 4), n2), _mm256_shuffle_epi8(table(t, 6), n3));
                    acc_lo[r] = _mm256_xor_si256(acc_lo[r], _mm256_xor_si256(lo01, lo23));
                    const __m256i hi01 =
                        _mm256_xor_si256(_mm256_shuffle_epi8(table(t, 1), n0), _mm256_shuffle_epi8(table(t, 3), n1));
                    const __m256i hi23 =
                        _mm256_xor_si256(_mm256_shuffle_epi8(table(t, 5), n2), _mm256_shuffle_epi8(table(t, 7), n3));
                    acc_hi[r] = _mm256_xor_si256(acc_hi[r], _mm256_xor_si256(hi01, hi23));
                }
            }
            for (int r = 0; r < NR; ++r) {
                auto* dlo = reinterpret_cast<__m256i*>(dsts[r] + at);
                auto* dhi = reinterpret_cast<__m256i*>(dsts[r] + at + 64);
                _mm256_storeu_si256(dlo, _mm256_xor_si256(_mm256_loadu_si256(dlo), acc_lo[r]));
                _mm256_storeu_si256(dhi, _mm256_xor_si256(_mm256_loadu_si256(dhi), acc_hi[r]));
            }
        }
    }
}

}  // namespace

CORVAN_GF16_AVX2 void gf16_muladd_avx2_rows(std::uint8_t* const* dsts, std::size_t rows,
                                            const std::uint8_t* const* srcs, std::size_t offset,
                                            const std::uint8_t* coeffs, std::size_t row_stride, std::size_t count,
                                            std::size_t len) {
    constexpr std::size_t GROUP = 4;
    std::size_t r = 0;
    for (; r + GROUP <= rows; r += GROUP) {
        muladd_rows<GROUP>(dsts + r, srcs, offset, coeffs + r * row_stride, row_stride, count, len);
    }
    switch (rows - r) {
        case 3: muladd_rows<3>(dsts + r, srcs, offset, coeffs + r * row_stride, row_stride, count, len); break;
        case 2: muladd_rows<2>(dsts + r, srcs, offset, coeffs + r * row_stride, row_stride, count, len); break;
        case 1: muladd_rows<1>(dsts + r, srcs, offset, coeffs + r * row_stride, row_stride, count, len); break;
        default: break;
    }
}

void gf16_muladd_avx2(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t offset, const void* coeffs,
                      std::size_t count, std::size_t len) {
    std::uint8_t* const dsts[1] = {dst};
    gf16_muladd_avx2_rows(dsts, 1, srcs, offset, static_cast<const std::uint8_t*>(coeffs), 0, count, len);
}

}  // namespace corvan::par2
