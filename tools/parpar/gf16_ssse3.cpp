// SSSE3 kernels: split-table multiply (pshufb on nibbles) and the layout conversion.
// Compiled with function target attributes for SSSE3; called only when the CPU has it.

#include <immintrin.h>

#include "gf16.h"

// Converts between interleaved 16-bit words and a split layout, 64 low bytes then 64 high bytes
// per 128-byte block, and adds products of split sources into a split destination. Data goes
// through gf16_split_ssse3, then the gf16_muladd_ssse3 calls, and gf16_join_ssse3 restores the
// words. The functions share no state, only that layout. They advance by whole blocks, so len has
// to be a multiple of GF16_BLOCK.
#define CORVAN_GF16_SSSE3 __attribute__((target("ssse3")))

namespace corvan::par2 {

// For k = 1, bytes 16 to 31 are read and land at 8 to 15 (low) and 72 to 79 (high). Splitting in
// place would fail: k = 0 already writes bytes 64 to 71, which k = 4 has yet to read.
CORVAN_GF16_SSSE3 void gf16_split_ssse3(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    const __m128i even_odd = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    for (std::size_t pos = 0; pos < len; pos += GF16_BLOCK) {
        for (std::size_t k = 0; k < 8; ++k) {
            const __m128i v =
                _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + pos + 16 * k)), even_odd);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + pos + 8 * k), v);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + pos + 64 + 8 * k), _mm_unpackhi_epi64(v, v));
        }
    }
}

CORVAN_GF16_SSSE3 void gf16_join_ssse3(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    for (std::size_t pos = 0; pos < len; pos += GF16_BLOCK) {
        for (std::size_t k = 0; k < 8; ++k) {
            const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + pos + 8 * k));
            const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + pos + 64 + 8 * k));
            // Low byte first gives little-endian words again: 0x34 and 0x12 become 0x1234.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + pos + 16 * k), _mm_unpacklo_epi8(lo, hi));
        }
    }
}

CORVAN_GF16_SSSE3 void gf16_muladd_ssse3(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t offset,
                                         const void* coeffs, std::size_t count, std::size_t len) {
    const __m128i mask = _mm_set1_epi8(0x0F);
    const auto* tab = static_cast<const std::uint8_t*>(coeffs);
    // Each source brings its own eight tables, so tab advances in step with i. With count 0, dst
    // stays as it was.
    for (std::size_t i = 0; i < count; ++i, tab += GF16_NIBBLE_TABLES) {
        __m128i t[8];
        for (int k = 0; k < 8; ++k) {
            t[k] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tab + 16 * k));
        }
        const std::uint8_t* src = srcs[i] + offset;
        for (std::size_t block = 0; block < len; block += GF16_BLOCK) {
            // 16 words at a time: their low bytes at `at`, their high bytes 64 further on.
            for (std::size_t at = block; at < block + 64; at += 16) {
                const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at));
                const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at + 64));
                const __m128i n0 = _mm_and_si128(lo, mask);
                // There is no 8-bit shift, so bits of the neighbouring byte move in; the mask
                // removes them and keeps each index within 0 to 15.
                const __m128i n1 = _mm_and_si128(_mm_srli_epi16(lo, 4), mask);
                const __m128i n2 = _mm_and_si128(hi, mask);
                const __m128i n3 = _mm_and_si128(_mm_srli_epi16(hi, 4), mask);
                // For the word 0x1234 the indices are n0 = 4, n1 = 3, n2 = 2, n3 = 1, so the low
                // product byte is t[0][4] ^ t[2][3] ^ t[4][2] ^ t[6][1]. The odd tables give the
                // high byte.
                const __m128i plo = _mm_xor_si128(
                    _mm_xor_si128(_mm_shuffle_epi8(t[0], n0), _mm_shuffle_epi8(t[2], n1)),
                    _mm_xor_si128(_mm_shuffle_epi8(t[4], n2), _mm_shuffle_epi8(t[6], n3)));
                const __m128i phi = _mm_xor_si128(
                    _mm_xor_si128(_mm_shuffle_epi8(t[1], n0), _mm_shuffle_epi8(t[3], n1)),
                    _mm_xor_si128(_mm_shuffle_epi8(t[5], n2), _mm_shuffle_epi8(t[7], n3)));
                auto* dlo = reinterpret_cast<__m128i*>(dst + at);
                auto* dhi = reinterpret_cast<__m128i*>(dst + at + 64);
                _mm_storeu_si128(dlo, _mm_xor_si128(_mm_loadu_si128(dlo), plo));
                _mm_storeu_si128(dhi, _mm_xor_si128(_mm_loadu_si128(dhi), phi));
            }
        }
    }
}

}  // namespace corvan::par2
