// AVX2 kernels of the yEnc encoder and decoder. Compiled with function-level target
// attributes, so the rest of the program needs no special compiler flags; yenc.cpp
// calls them only when the processor reports AVX2, BMI2 and POPCNT.

#include "engine/codec/yenc.h"
#include "engine/codec/yenc_internal.h"
#include "engine/codec/yenc_tables.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVAN_YENC_X86 1
#endif

namespace corvan {

#ifdef CORVAN_YENC_X86
namespace {

using yenc_tables::compress_store;
using yenc_tables::expand_bits;
using yenc_tables::expand_store;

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
    std::uint32_t carry = esc ? 1u : 0u;
    const __m256i v_eq = _mm256_set1_epi8('=');
    const __m256i v_cr = _mm256_set1_epi8('\r');
    const __m256i v_lf = _mm256_set1_epi8('\n');
    const __m256i v_42 = _mm256_set1_epi8(42);
    const __m256i v_64 = _mm256_set1_epi8(64);

    // 32 bytes per step plus two bytes of look-ahead past a line break.
    while (end - p >= 34 && p < limit) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const auto eq = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, v_eq)));
        const auto cr = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, v_cr)));
        const auto lf = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, v_lf)));
        const std::uint32_t brk = cr | lf;
        std::uint32_t remove = eq;
        std::uint32_t escm;
        std::size_t step = 32;
        bool stop = false;

        if (brk == 0) {
            escm = ((eq << 1) | carry) & ~eq;
            carry = eq >> 31;
        } else {
            const unsigned pos = static_cast<unsigned>(__builtin_ctz(brk));
            const bool plain_break = pos >= 1 && pos <= 29 && cr == (1u << pos) && lf == (2u << pos) &&
                                     p[pos + 2] != '.' && !(p[pos + 2] == '=' && p[pos + 3] == 'y');
            if (plain_break) {
                // One CR LF between ordinary bytes: drop it and let an "=" just before
                // it escape the first byte of the next line.
                const std::uint32_t bridged = eq | (((eq >> (pos - 1)) & 1u) << (pos + 1));
                escm = ((bridged << 1) | carry) & ~eq & ~brk;
                remove |= brk;
                carry = eq >> 31;
            } else {
                // Decode up to the first CR/LF and hand the rest back to the caller.
                const std::uint32_t below = (1u << pos) - 1;  // pos <= 31
                escm = ((eq << 1) | carry) & ~eq & below;
                remove |= ~below;
                if (pos > 0) carry = (eq >> (pos - 1)) & 1u;
                step = pos;
                stop = true;
            }
        }

        // Branch-free on purpose: whether a block holds an "=" is a coin toss on
        // random data, and a mispredicted branch costs more than the shuffles.
        const __m256i d = _mm256_sub_epi8(_mm256_sub_epi8(v, v_42), _mm256_and_si256(expand_bits(escm), v_64));
        o = compress_store(d, ~remove, o);
        p += step;
        if (stop) {
            out = o;
            esc = carry != 0;
            return p;
        }
    }
    out = o;
    esc = carry != 0;
    if (p >= limit && end - p >= 34) return p;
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
