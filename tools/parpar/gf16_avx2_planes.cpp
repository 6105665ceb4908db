// AVX2 bit-plane kernel.
//
// Layout: a block of 512 bytes (256 words) is kept as 16 planes of 32 bytes; plane j
// is a 256-bit little-endian bit string whose bit w is bit j of word w. A product by a
// constant factor is linear over GF(2): output plane p is the XOR of the input planes j
// for which bit p of factor * 2^j is set.
//
// The input planes of a source block are taken in three groups (planes 0-5, 6-10 and
// 11-15), and all XOR combinations of each group are made once per source block: a
// table of 64 + 32 + 32 entries (4 KiB). Every output plane of every row is then three
// table entries XORed together, picked by the group's slice of the factor's bit matrix
// (prepared once per factor as byte offsets into the table): 48 loads and XORs per
// block, row and source, against 64 shuffles, 64 XORs and their table loads for the
// split-table method. The tables of SOURCES_AT_ONCE sources (24 KiB) stay in L1 while
// every row takes the sum over those sources in registers, so a destination is read
// and written once per that many sources.
//
// Compiled with function target attributes (no file-wide pragma, so any compiler
// builds it); called only when the CPU has AVX2.

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "gf16.h"

#define CORVAN_GF16_AVX2 __attribute__((target("avx2")))

namespace corvan::par2 {

namespace {

constexpr std::size_t PLANE = 32;  // bytes per plane
constexpr std::size_t PLANES = 16;
// Plane groups: first plane, number of planes, first table entry.
constexpr unsigned GROUP_FIRST[3] = {0, 6, 11};
constexpr unsigned GROUP_SIZE[3] = {6, 5, 5};
constexpr const unsigned (&GROUP_ENTRY)[3] = GF16_PLANE_GROUP_ENTRY;
constexpr std::size_t ENTRIES = 128;
constexpr std::size_t TABLE = ENTRIES * PLANE;  // 4 KiB per source block
static_assert(TABLE == GF16_PLANE_COMBINATIONS);
constexpr std::size_t SOURCES_AT_ONCE = 6;

// The 128 combinations of one source block's plane groups (GROUP_* above): in each
// group, entry k is the XOR of the group's planes j with bit j of k set, made by
// doubling (entry 2^j + k = entry k ^ plane j) from the first sixteen, which come from
// registers; the others are read back from L1 (no array of sixteen kept in registers,
// which the compiler copied around).
CORVAN_GF16_AVX2 inline void make_table(__m256i* table, const std::uint8_t* block) {
    const auto* planes = reinterpret_cast<const __m256i*>(block);
    for (int g = 0; g < 3; ++g) {
        __m256i* out = table + GROUP_ENTRY[g];
        const __m256i* group = planes + GROUP_FIRST[g];
        // The first sixteen from four planes in registers, the rest read back.
        const __m256i p0 = _mm256_loadu_si256(group);
        const __m256i p1 = _mm256_loadu_si256(group + 1);
        const __m256i p2 = _mm256_loadu_si256(group + 2);
        const __m256i p3 = _mm256_loadu_si256(group + 3);
        const __m256i p01 = _mm256_xor_si256(p0, p1);
        const __m256i lo[4] = {_mm256_setzero_si256(), p0, p1, p01};
        const __m256i p23 = _mm256_xor_si256(p2, p3);
        const __m256i hi[4] = {_mm256_setzero_si256(), p2, p3, p23};
        for (unsigned h = 0; h < 4; ++h) {
            for (unsigned l = 0; l < 4; ++l) {
                _mm256_store_si256(out + 4 * h + l, _mm256_xor_si256(lo[l], hi[h]));
            }
        }
        for (unsigned j = 4; j < GROUP_SIZE[g]; ++j) {
            const __m256i pj = _mm256_loadu_si256(group + j);
            const unsigned half = 1u << j;
            for (unsigned k = 0; k < half; ++k) {
                _mm256_store_si256(out + half + k, _mm256_xor_si256(_mm256_load_si256(out + k), pj));
            }
        }
    }
}

CORVAN_GF16_AVX2 inline __m256i entry(const std::uint8_t* table, std::uint64_t offset) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(table + offset));
}

// XOR of the three entries a prepared plane factor (three 16-bit offsets) picks.
CORVAN_GF16_AVX2 inline __m256i pick(const std::uint8_t* table, std::uint64_t f) {
    return _mm256_xor_si256(_mm256_xor_si256(entry(table, f & 0xFFFF), entry(table, (f >> 16) & 0xFFFF)),
                            entry(table, f >> 32));
}

}  // namespace

unsigned gf16_plane_combination(const std::array<std::uint16_t, 16>& bit_images, unsigned p, unsigned g) {
    unsigned combination = 0;
    for (unsigned j = 0; j < GROUP_SIZE[g]; ++j) {
        combination |= ((bit_images[GROUP_FIRST[g] + j] >> p) & 1u) << j;
    }
    return combination;
}

void gf16_prepare_planes(void* out, std::uint16_t factor) {
    const auto col = gf16_bit_images(factor);
    std::uint64_t planes[PLANES];
    for (unsigned p = 0; p < PLANES; ++p) {
        std::uint64_t offsets = 0;
        for (unsigned g = 0; g < 3; ++g) {
            const unsigned combination = gf16_plane_combination(col, p, g);
            offsets |= static_cast<std::uint64_t>((GROUP_ENTRY[g] + combination) * PLANE) << (16 * g);
        }
        planes[p] = offsets;
    }
    std::memcpy(out, planes, sizeof planes);
}

CORVAN_GF16_AVX2 void gf16_muladd_avx2_planes(std::uint8_t* const* dsts, std::size_t rows,
                                              const std::uint8_t* const* srcs, std::size_t offset,
                                              const std::uint8_t* coeffs, std::size_t row_stride, std::size_t count,
                                              std::size_t len) {
    static_assert(GF16_PLANE_FACTORS == PLANES * sizeof(std::uint64_t));
    alignas(64) __m256i tables[SOURCES_AT_ONCE * ENTRIES];
    const auto* tab = reinterpret_cast<const std::uint8_t*>(tables);
    for (std::size_t at = 0; at < len; at += GF16_PLANE_BLOCK) {
        for (std::size_t i0 = 0; i0 < count; i0 += SOURCES_AT_ONCE) {
            const std::size_t n = std::min(SOURCES_AT_ONCE, count - i0);
            for (std::size_t i = 0; i < n; ++i) {
                make_table(tables + i * ENTRIES, srcs[i0 + i] + offset + at);
            }
            for (std::size_t r = 0; r < rows; ++r) {
                const std::uint8_t* factors = coeffs + r * row_stride + i0 * GF16_PLANE_FACTORS;
                auto* d = reinterpret_cast<__m256i*>(dsts[r] + at);
                // Two planes at a time, summed over the n sources in registers.
                for (std::size_t p = 0; p < PLANES; p += 2) {
                    __m256i a0 = _mm256_loadu_si256(d + p);
                    __m256i a1 = _mm256_loadu_si256(d + p + 1);
                    for (std::size_t i = 0; i < n; ++i) {
                        std::uint64_t f[2];
                        std::memcpy(f, factors + i * GF16_PLANE_FACTORS + p * 8, sizeof f);
                        a0 = _mm256_xor_si256(a0, pick(tab + i * TABLE, f[0]));
                        a1 = _mm256_xor_si256(a1, pick(tab + i * TABLE, f[1]));
                    }
                    _mm256_storeu_si256(d + p, a0);
                    _mm256_storeu_si256(d + p + 1, a1);
                }
            }
        }
    }
}

CORVAN_GF16_AVX2 void gf16_planes_combinations(std::uint8_t* table, const std::uint8_t* block) {
    make_table(reinterpret_cast<__m256i*>(table), block);
}

// ---- Layout conversion --------------------------------------------------------------

void gf16_planes_from_natural_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    for (std::size_t at = 0; at < len; at += GF16_PLANE_BLOCK) {
        std::uint8_t* planes = dst + at;
        std::memset(planes, 0, GF16_PLANE_BLOCK);
        for (std::size_t w = 0; w < GF16_PLANE_BLOCK / 2; ++w) {
            const unsigned word = src[at + 2 * w] | src[at + 2 * w + 1] << 8;
            for (std::size_t j = 0; j < PLANES; ++j) {
                planes[j * PLANE + w / 8] |= static_cast<std::uint8_t>(((word >> j) & 1u) << (w % 8));
            }
        }
    }
}

void gf16_planes_to_natural_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    for (std::size_t at = 0; at < len; at += GF16_PLANE_BLOCK) {
        const std::uint8_t* planes = src + at;
        for (std::size_t w = 0; w < GF16_PLANE_BLOCK / 2; ++w) {
            unsigned word = 0;
            for (std::size_t j = 0; j < PLANES; ++j) {
                word |= ((planes[j * PLANE + w / 8] >> (w % 8)) & 1u) << j;
            }
            dst[at + 2 * w] = static_cast<std::uint8_t>(word);
            dst[at + 2 * w + 1] = static_cast<std::uint8_t>(word >> 8);
        }
    }
}

// 16 words at a time: their low bytes are gathered into the lower 16 bytes of a vector
// and their high bytes into the upper 16, so that each movemask takes one bit of all
// 16 words for a low plane (bits 0..15) and a high plane (bits 16..31).
CORVAN_GF16_AVX2 void gf16_planes_from_natural_avx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    const __m256i bytes_apart =
        _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7,
                         9, 11, 13, 15);
    for (std::size_t at = 0; at < len; at += GF16_PLANE_BLOCK) {
        std::uint8_t* planes = dst + at;
        for (std::size_t k = 0; k < 16; ++k) {
            __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + at + 32 * k));
            v = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, bytes_apart), 0xD8);
            for (int bit = 7; bit >= 0; --bit) {
                const auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
                const auto lo = static_cast<std::uint16_t>(m);
                const auto hi = static_cast<std::uint16_t>(m >> 16);
                std::memcpy(planes + bit * PLANE + 2 * k, &lo, 2);
                std::memcpy(planes + (bit + 8) * PLANE + 2 * k, &hi, 2);
                v = _mm256_add_epi8(v, v);
            }
        }
    }
}

// The reverse: for 16 words, bit j of their low (high) bytes is spread from the 16
// bits of plane j (j + 8) over the lower (upper) 16 bytes of a vector, one bit each.
CORVAN_GF16_AVX2 void gf16_planes_to_natural_avx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    // Byte i of a lane takes byte i / 8 of the lane's 16 bits (lower lane: the low
    // plane's two bytes, upper lane: the high plane's).
    const __m256i spread =
        _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3,
                         3);
    const __m256i bit_of_byte = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
    const __m256i bytes_together =
        _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15, 0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13,
                         6, 14, 7, 15);
    for (std::size_t at = 0; at < len; at += GF16_PLANE_BLOCK) {
        const std::uint8_t* planes = src + at;
        for (std::size_t k = 0; k < 16; ++k) {
            __m256i v = _mm256_setzero_si256();
            for (int bit = 7; bit >= 0; --bit) {
                std::uint16_t lo = 0;
                std::uint16_t hi = 0;
                std::memcpy(&lo, planes + bit * PLANE + 2 * k, 2);
                std::memcpy(&hi, planes + (bit + 8) * PLANE + 2 * k, 2);
                const __m256i both = _mm256_set1_epi32(static_cast<int>(lo | static_cast<std::uint32_t>(hi) << 16));
                const __m256i set =
                    _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(both, spread), bit_of_byte), bit_of_byte);
                // Bit `bit` of each byte: shift what is there up by one, add the new bit.
                v = _mm256_sub_epi8(_mm256_add_epi8(v, v), set);
            }
            // [lo 0..7 lo 8..15 | hi 0..7 hi 8..15] -> [lo 0..7 hi 0..7 | lo 8..15 hi 8..15] -> words.
            v = _mm256_shuffle_epi8(_mm256_permute4x64_epi64(v, 0xD8), bytes_together);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + at + 32 * k), v);
        }
    }
}

}  // namespace corvan::par2
