#pragma once

// Shared body of the AVX-512 yEnc kernels, compiled once in each kernel file with
// that file's instruction set: yenc_avx512.cpp (with VBMI2 byte compress/expand and
// the CRC folded in) and yenc_avx512bw.cpp (AVX-512 BW only, table-driven). The
// including file defines CORVAN_YENC512 as its target attribute first. Everything
// here has internal linkage, so the two compilations never mix; no state is shared.
//
// A kernel file supplies two policies:
//   Ops: static std::uint8_t* compress_store(std::uint8_t* o, __m512i d, std::uint64_t keep)
//          stores the bytes of d flagged in keep, in order, at o; returns the new end
//          (may write 64 bytes from o);
//        static void encode_step(__m512i v, std::uint32_t escm, std::uint32_t count,
//                                EncodeState& s)
//          writes the first count (1..32) bytes of v (encoded, escaped ones already
//          +64) with their "=" and the line end (see line_cut()); may write 66 bytes.
//   Crc: constructed from the caller's CrcCursor (may be null) and the output start;
//        kTakesCrc, step(o) after every stored block, finish(out) before returning.

#ifndef CORVAN_YENC512
#error "define CORVAN_YENC512 before including yenc_avx512_common.h"
#endif

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "engine/codec/yenc.h"
#include "engine/codec/yenc_internal.h"

namespace corvan::yenc_internal {
namespace {

// Slots of 32 input bytes in output order: two per byte, an "=" slot (even bits,
// present where the byte is escaped) and the byte's own slot (odd bits).
constexpr std::uint64_t EVEN = 0x5555555555555555ull;
constexpr std::uint64_t ODD = 0xAAAAAAAAAAAAAAAAull;

struct EncodeState {
    std::uint8_t* o;
    int line_len;  // characters already in the current line, below YENC_LINE_LENGTH
};

// Output of `count` (1..32) encoded bytes with escape mask `escm`: its length and the
// positions that carry a byte (the others carry its "=").
struct StepShape {
    std::uint64_t data;
    int len;
};

CORVAN_YENC512 inline StepShape step_shape(std::uint32_t escm, std::uint32_t count) {
    const std::uint64_t slots = _pdep_u64(escm, EVEN) | _bzhi_u64(ODD, 2 * count);
    return {_pext_u64(ODD, slots), static_cast<int>(count + static_cast<std::uint32_t>(_mm_popcnt_u32(escm)))};
}

// Where the line ends in a step whose output reaches the `need`-th character of the
// line (need <= len): after that character, or after the byte when it is an "="
// (a 129-character line).
inline int line_cut(std::uint64_t data, int need) { return need + static_cast<int>(((data >> (need - 1)) & 1) ^ 1); }

// Escape mask of encoded bytes: NUL, LF, CR, "." and "=".
CORVAN_YENC512 inline std::uint64_t escapes(__m512i v) {
    // Low-nibble table of 0, 10, 13 and 46 ("=" is tested apart, it shares its low
    // nibble with CR); 0x80 never matches a value below 128, and the shuffle yields 0
    // for values from 128, which never equal 0.
    const __m512i lut = _mm512_maskz_broadcast_i32x4(
        0xFFFF, _mm_setr_epi8(0, -128, -128, -128, -128, -128, -128, -128, -128, -128, 10, -128, -128, 13, 46, -128));
    return _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(lut, v), v) |
           _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('='));
}

template <class Ops>
CORVAN_YENC512 std::size_t encode(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    EncodeState s{out, 0};
    const __m512i v_42 = _mm512_set1_epi8(42);
    const __m512i v_64 = _mm512_set1_epi8(64);
    std::size_t i = 0;
    for (; n - i >= 64; i += 64) {
        __m512i v = _mm512_add_epi8(_mm512_loadu_si512(in + i), v_42);
        const std::uint64_t escm = escapes(v);
        v = _mm512_mask_add_epi8(v, escm, v, v_64);
        Ops::encode_step(v, static_cast<std::uint32_t>(escm), 32, s);
        Ops::encode_step(_mm512_maskz_shuffle_i64x2(0xFF, v, v, 0xEE), static_cast<std::uint32_t>(escm >> 32), 32, s);
    }
    for (; i < n; i += 32) {
        const auto count = static_cast<std::uint32_t>(n - i < 32 ? n - i : 32);
        const __mmask64 valid = _bzhi_u64(~0ull, count);
        __m512i v = _mm512_add_epi8(_mm512_maskz_loadu_epi8(valid, in + i), v_42);
        const std::uint64_t escm = escapes(v) & valid;
        v = _mm512_mask_add_epi8(v, escm, v, v_64);
        Ops::encode_step(v, static_cast<std::uint32_t>(escm), count, s);
    }
    // The text never ends with CR LF (CR and LF in the data are always escaped).
    if (s.o - out >= 2 && s.o[-2] == '\r' && s.o[-1] == '\n') s.o -= 2;
    return static_cast<std::size_t>(s.o - out);
}

// True when every CR/LF byte of the block at p (masks eq, cr, lf; one of the last two
// non-zero) is part of a plain line break: CR directly followed by LF, the next line
// starting with neither CR, nor ".", nor "=y". Reads up to p[65].
CORVAN_YENC512 inline bool plain_breaks(__m512i v, const std::uint8_t* p, std::uint64_t eq, std::uint64_t cr,
                                        std::uint64_t lf) {
    // The usual block: one CR LF, its next line start looked at byte by byte.
    if (lf == cr + cr && (cr & (cr - 1)) == 0 && !(cr >> 63)) {
        const std::uint8_t* s = p + __builtin_ctzll(cr) + 2;
        return s[0] != '.' && !(s[0] == '=' && s[1] == 'y');
    }
    // Several: all line starts at once; those in the last two bytes one by one.
    const std::uint64_t starts = lf << 1;
    const std::uint64_t dot = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('.'));
    const std::uint64_t y = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('y'));
    if ((lf ^ (cr << 1)) | (cr >> 63) | (starts & (cr | dot | (eq & (y >> 1))))) return false;
    if ((lf >> 62) & 1 && p[63] == '=' && p[64] == 'y') return false;
    return !(lf >> 63) || (p[64] != '.' && !(p[64] == '=' && p[65] == 'y'));
}

// CRC policy of a kernel that leaves the CRC to its caller.
struct NoCrc {
    static constexpr bool kTakesCrc = false;
    NoCrc(CrcCursor* /*cursor*/, const std::uint8_t* /*out*/) {}
    void step(const std::uint8_t* /*o*/) {}
    void finish(const std::uint8_t* /*out*/) {}
};

// The data kernel (contract in yenc_internal.h).
template <class Ops, class Crc>
CORVAN_YENC512 const std::uint8_t* decode(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t* limit,
                                          std::uint8_t*& out, bool& esc, CrcCursor* cursor) {
    std::uint8_t* o = out;
    Crc crc(cursor, o);
    std::uint64_t carry = esc ? 1u : 0u;
    const __m512i v_eq = _mm512_set1_epi8('=');
    const __m512i v_cr = _mm512_set1_epi8('\r');
    const __m512i v_lf = _mm512_set1_epi8('\n');
    const __m512i v_42 = _mm512_set1_epi8(42);
    const __m512i v_64 = _mm512_set1_epi8(64);

    // 64 bytes per step plus two bytes of look-ahead past a line break. A kernel that
    // takes the CRC itself needs no step limit.
    const std::uint8_t* stop = p;
    if (end - p >= 66) stop = Crc::kTakesCrc || limit >= end - 65 ? end - 65 : limit;
    while (p < stop) {
        const __m512i v = _mm512_loadu_si512(p);
        const std::uint64_t eq = _mm512_cmpeq_epi8_mask(v, v_eq);
        const std::uint64_t cr = _mm512_cmpeq_epi8_mask(v, v_cr);
        const std::uint64_t lf = _mm512_cmpeq_epi8_mask(v, v_lf);
        const std::uint64_t brk = cr | lf;
        // Bit i: byte i follows an "=" (bit 0: one is pending from before).
        const std::uint64_t inc = (eq << 1) | carry;
        std::uint64_t keep;
        std::uint64_t escm;
        std::ptrdiff_t step = 64;
        if (brk != 0 && !plain_breaks(v, p, eq, cr, lf)) {
            // Decode up to the first CR/LF and hand the rest back to the caller.
            const auto pos = static_cast<unsigned>(__builtin_ctzll(brk));
            keep = ~eq & _bzhi_u64(~0ull, pos);
            escm = inc & keep;
            carry = (inc >> pos) & 1;
            step = pos;
        } else {
            // A plain break drops CR LF; an "=" before the CR escapes the byte after
            // the LF.
            const std::uint64_t bridge = inc & cr;
            keep = ~(eq | brk);
            escm = (inc | (bridge << 2)) & keep;
            carry = ((eq >> 63) | (bridge >> 62)) & 1;
        }
        __m512i d = _mm512_sub_epi8(v, v_42);
        d = _mm512_mask_sub_epi8(d, escm, d, v_64);
        o = Ops::compress_store(o, d, keep);
        p += step;
        crc.step(o);
        if (step != 64) break;
    }
    out = o;
    esc = carry != 0;
    // The tail (returns at once when p is at a line break left to the caller).
    if (end - p < 66) p = data_kernel_scalar(p, end, limit, out, esc, nullptr);
    crc.finish(out);
    return p;
}

}  // namespace
}  // namespace corvan::yenc_internal
