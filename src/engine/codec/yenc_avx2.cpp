// AVX2 kernels of the yEnc encoder and decoder. Compiled with function-level target
// attributes, so the rest of the program needs no special compiler flags; yenc.cpp
// calls them only when the processor reports AVX2, BMI2 and POPCNT.

#include "engine/codec/yenc.h"

#include <memory>

#include "engine/codec/yenc_internal.h"
#include "engine/codec/yenc_tables.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVAN_YENC_X86 1
#endif

namespace corvan {

#ifdef CORVAN_YENC_X86
namespace {

using yenc_tables::expand_bits;
using yenc_tables::expand_store;

// Shuffles that compact 16 bytes: entry m holds the indices of the set bits of m,
// packed to the front (1 MiB, built on first use; only the entries of masks with few
// cleared bits are used often, so few of them need to be in the caches).
const std::uint8_t* compact16_table() {
    static const std::unique_ptr<std::uint8_t[]> table = [] {
        auto t = std::make_unique<std::uint8_t[]>(65536 * 16);
        for (unsigned m = 0; m < 65536; ++m) {
            std::uint8_t* e = t.get() + 16 * m;
            unsigned k = 0;
            for (unsigned j = 0; j < 16; ++j) {
                if (m & (1u << j)) e[k++] = static_cast<std::uint8_t>(j);
            }
            while (k < 16) e[k++] = 0x80;
        }
        return t;
    }();
    return table.get();
}

// Stores the bytes of `v` whose bit is set in `keep`, in order, at o; returns the
// new end. Writes up to 16 bytes beyond it.
CORVAN_YENC_AVX2 inline std::uint8_t* compact_store(__m256i v, std::uint32_t keep, std::uint8_t* o,
                                                    const std::uint8_t* table) {
    const unsigned k0 = keep & 0xFFFF;
    const unsigned k1 = keep >> 16;
    const __m128i s0 = _mm_load_si128(reinterpret_cast<const __m128i*>(table + 16 * k0));
    const __m128i s1 = _mm_load_si128(reinterpret_cast<const __m128i*>(table + 16 * k1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(_mm256_castsi256_si128(v), s0));
    o += _mm_popcnt_u32(k0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(_mm256_extracti128_si256(v, 1), s1));
    return o + _mm_popcnt_u32(k1);
}

// Output characters of input bytes 0..j of a block with escape mask `escm`.
CORVAN_YENC_AVX2 inline int chars_through(std::uint32_t escm, int j) {
    const std::uint64_t upto = (2ull << j) - 1;
    return j + 1 + _mm_popcnt_u32(static_cast<std::uint32_t>(escm & upto));
}

}  // namespace

namespace yenc_internal {

CORVAN_YENC_AVX2 const std::uint8_t* data_kernel_avx2(const std::uint8_t* p, const std::uint8_t* end,
                                                      const std::uint8_t* limit, std::uint8_t*& out, bool& esc,
                                                      CrcCursor* /*crc*/) {
    std::uint8_t* o = out;
    const std::uint8_t* table = compact16_table();
    // 1 when the byte at p is escaped (an "=" came before it, possibly before a
    // plain line break).
    std::uint64_t carry = esc ? 1u : 0u;
    const __m256i v_eq = _mm256_set1_epi8('=');
    const __m256i v_cr = _mm256_set1_epi8('\r');
    const __m256i v_lf = _mm256_set1_epi8('\n');
    const __m256i v_dot = _mm256_set1_epi8('.');
    const __m256i v_y = _mm256_set1_epi8('y');
    const __m256i v_42 = _mm256_set1_epi8(42);
    const __m256i v_64 = _mm256_set1_epi8(64);

    // 32 bytes per step, read with three bytes of look-ahead. A plain line break is
    // a CR LF whose next line starts with neither "." nor "=y": it is dropped inside
    // the step. Every other CR or LF ends the kernel's work there.
    while (end - p >= 35 && p < limit) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
        const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
        const __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 3));
        const __m256i is_cr = _mm256_cmpeq_epi8(v, v_cr);
        const __m256i is_eq = _mm256_cmpeq_epi8(v, v_eq);
        const __m256i brk_v = _mm256_or_si256(is_cr, _mm256_cmpeq_epi8(v, v_lf));
        // Next line starts with "." or "=y": not a plain break.
        const __m256i odd_start = _mm256_or_si256(
            _mm256_cmpeq_epi8(v2, v_dot), _mm256_and_si256(_mm256_cmpeq_epi8(v2, v_eq), _mm256_cmpeq_epi8(v3, v_y)));
        const __m256i plain_v = _mm256_andnot_si256(odd_start, _mm256_and_si256(is_cr, _mm256_cmpeq_epi8(v1, v_lf)));
        const auto eq = static_cast<std::uint32_t>(_mm256_movemask_epi8(is_eq));
        auto brk = static_cast<std::uint32_t>(_mm256_movemask_epi8(brk_v));
        auto plain = static_cast<std::uint32_t>(_mm256_movemask_epi8(plain_v));

        // A CR in the last byte belongs to the next step (its LF lies beyond this one).
        // A branch, not arithmetic: the next loads must not wait for this step's masks.
        std::uint32_t lim = ~0u;
        unsigned step = 32;
        if (plain >> 31) [[unlikely]] {
            lim = 0x7FFFFFFFu;
            plain &= lim;
            brk &= lim;
            step = 31;
        }

        // Escaped positions: after an "=", and two further on when a plain break
        // follows the "=" directly.
        const std::uint64_t after_eq = (static_cast<std::uint64_t>(eq) << 1) | carry;
        const std::uint64_t bridge = (after_eq & plain) << 2;
        const std::uint64_t escaped = after_eq | bridge;
        const std::uint32_t removed = eq | plain | (plain << 1);
        // Stops: CR/LF bytes that are no plain break, and an escape carried onto a
        // second line break (an empty line after "=").
        const std::uint32_t bad = (brk & ~(plain | (plain << 1))) | (static_cast<std::uint32_t>(bridge) & plain);

        const __m256i d = _mm256_sub_epi8(_mm256_sub_epi8(v, v_42),
                                          _mm256_and_si256(expand_bits(static_cast<std::uint32_t>(escaped)), v_64));
        if (bad != 0) [[unlikely]] {
            const unsigned pos = static_cast<unsigned>(__builtin_ctz(bad));
            const std::uint32_t below = (1u << pos) - 1;
            o = compact_store(d, ~removed & below, o, table);
            out = o;
            esc = ((escaped >> pos) & 1u) != 0;
            return p + pos;
        }
        o = compact_store(d, ~removed & lim, o, table);
        carry = (escaped >> step) & 1u;
        p += step;
    }
    out = o;
    esc = carry != 0;
    if (p >= limit && end - p >= 35) return p;
    return data_kernel_scalar(p, end, limit, out, esc, nullptr);
}

}  // namespace yenc_internal

namespace yenc_detail {

CORVAN_YENC_AVX2 std::size_t encode_avx2(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::uint8_t* o = out;
    int line_len = 0;
    std::size_t i = 0;
    // Low-nibble table of the escaped values 0, 10, 13 and 46 ("=" is tested apart,
    // it shares its low nibble with CR); 0x80 never matches a value below 128, and
    // the shuffle yields 0 for values from 128, which never equal 0.
    const __m256i lut = _mm256_setr_epi8(0, -128, -128, -128, -128, -128, -128, -128, -128, -128, 10, -128, -128, 13,
                                         46, -128, 0, -128, -128, -128, -128, -128, -128, -128, -128, -128, 10, -128,
                                         -128, 13, 46, -128);
    const __m256i v_42 = _mm256_set1_epi8(42);
    const __m256i v_61 = _mm256_set1_epi8(61);
    const __m256i v_64 = _mm256_set1_epi8(64);

    while (n - i >= 32) {
        const __m256i v = _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)), v_42);
        const __m256i e = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(lut, v), v), _mm256_cmpeq_epi8(v, v_61));
        const auto escm = static_cast<std::uint32_t>(_mm256_movemask_epi8(e));
        const int k = _mm_popcnt_u32(escm);
        if (line_len + 32 + k < YENC_LINE_LENGTH) {
            // No branch on "any escape": that is a coin toss on random data.
            o = expand_store(_mm256_add_epi8(v, _mm256_and_si256(e, v_64)), escm, o);
            line_len += 32 + k;
            i += 32;
            continue;
        }
        // The line ends inside this block: after input byte j, the first byte at which
        // the line holds `need` characters or more.
        const int need = YENC_LINE_LENGTH - line_len;
        int j = need - 1 < 31 ? need - 1 : 31;
        while (j > 0 && chars_through(escm, j - 1) >= need) --j;
        std::uint8_t* start = o;
        expand_store(_mm256_add_epi8(v, _mm256_and_si256(e, v_64)), escm, o);
        o = start + chars_through(escm, j);
        o[0] = '\r';
        o[1] = '\n';
        o += 2;
        line_len = 0;
        i += static_cast<std::size_t>(j) + 1;
    }

    for (; i < n; ++i) {
        const auto v = static_cast<std::uint8_t>(in[i] + 42);
        if (v == 0 || v == 10 || v == 13 || v == 46 || v == 61) {
            o[0] = '=';
            o[1] = static_cast<std::uint8_t>(v + 64);
            o += 2;
            line_len += 2;
        } else {
            *o++ = v;
            ++line_len;
        }
        if (line_len >= YENC_LINE_LENGTH) {
            o[0] = '\r';
            o[1] = '\n';
            o += 2;
            line_len = 0;
        }
    }
    if (o - out >= 2 && o[-2] == '\r' && o[-1] == '\n') o -= 2;
    return static_cast<std::size_t>(o - out);
}

}  // namespace yenc_detail

#else  // no x86: the vector entry points fall back to the scalar kernels

namespace yenc_internal {
const std::uint8_t* data_kernel_avx2(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t* limit,
                                     std::uint8_t*& out, bool& esc, CrcCursor* crc) {
    return data_kernel_scalar(p, end, limit, out, esc, crc);
}
}  // namespace yenc_internal
namespace yenc_detail {
std::size_t encode_avx2(const std::uint8_t* in, std::size_t n, std::uint8_t* out) { return encode_scalar(in, n, out); }
}  // namespace yenc_detail

#endif

}  // namespace corvan
