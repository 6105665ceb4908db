// AVX2 kernel: split-table multiply (vpshufb on nibbles), 32 words per step.
// Compiled for AVX2 only inside this file; called only when the CPU has it.

#pragma GCC target("avx2")

#include <immintrin.h>

#include "gf16.h"

namespace corvan::par2 {

void gf16_muladd_avx2(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t offset, const void* coeffs,
                      std::size_t count, std::size_t len) {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    const auto* tab = static_cast<const std::uint8_t*>(coeffs);
    for (std::size_t i = 0; i < count; ++i, tab += GF16_NIBBLE_TABLES) {
        __m256i t[8];
        for (int k = 0; k < 8; ++k) {
            t[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tab + 16 * k)));
        }
        const std::uint8_t* src = srcs[i] + offset;
        for (std::size_t block = 0; block < len; block += GF16_BLOCK) {
            // 32 words at a time: their low bytes at `at`, their high bytes 64 further on.
            for (std::size_t at = block; at < block + 64; at += 32) {
                const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at));
                const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at + 64));
                const __m256i n0 = _mm256_and_si256(lo, mask);
                const __m256i n1 = _mm256_and_si256(_mm256_srli_epi16(lo, 4), mask);
                const __m256i n2 = _mm256_and_si256(hi, mask);
                const __m256i n3 = _mm256_and_si256(_mm256_srli_epi16(hi, 4), mask);
                const __m256i plo = _mm256_xor_si256(
                    _mm256_xor_si256(_mm256_shuffle_epi8(t[0], n0), _mm256_shuffle_epi8(t[2], n1)),
                    _mm256_xor_si256(_mm256_shuffle_epi8(t[4], n2), _mm256_shuffle_epi8(t[6], n3)));
                const __m256i phi = _mm256_xor_si256(
                    _mm256_xor_si256(_mm256_shuffle_epi8(t[1], n0), _mm256_shuffle_epi8(t[3], n1)),
                    _mm256_xor_si256(_mm256_shuffle_epi8(t[5], n2), _mm256_shuffle_epi8(t[7], n3)));
                auto* dlo = reinterpret_cast<__m256i*>(dst + at);
                auto* dhi = reinterpret_cast<__m256i*>(dst + at + 64);
                _mm256_storeu_si256(dlo, _mm256_xor_si256(_mm256_loadu_si256(dlo), plo));
                _mm256_storeu_si256(dhi, _mm256_xor_si256(_mm256_loadu_si256(dhi), phi));
            }
        }
    }
}

}  // namespace corvan::par2
