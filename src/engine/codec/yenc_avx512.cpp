// AVX-512 kernels of the yEnc encoder and decoder: AVX-512 F/BW/VL, VBMI2 for the
// byte compress and expand instructions, VPCLMULQDQ for the CRC the decoder takes on
// the way, BMI2 for the bit deposits. Compiled with function-level target attributes,
// so the rest of the program needs no special compiler flags; yenc.cpp calls them only
// when the processor reports all of these (processors with AVX-512 but without VBMI2
// run the AVX2 kernels). Free of shared state.

#include "engine/codec/crc32_fold.h"
#include "engine/codec/yenc.h"
#include "engine/codec/yenc_internal.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define CORVAN_YENC_X86_64 1
#endif

namespace corvan {

#ifdef CORVAN_YENC_X86_64
namespace {

#define CORVAN_AVX512 \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,vpclmulqdq,pclmul,sse4.1,bmi,bmi2,popcnt")))

// Slots of 32 input bytes in output order: two per byte, an "=" slot (even bits,
// present where the byte is escaped) and the byte's own slot (odd bits).
constexpr std::uint64_t EVEN = 0x5555555555555555ull;
constexpr std::uint64_t ODD = 0xAAAAAAAAAAAAAAAAull;

struct EncodeState {
    std::uint8_t* o;
    int line_len;  // characters already in the current line, below YENC_LINE_LENGTH
};

// Writes the first `count` (1..32) bytes of `v` (encoded, escaped bytes already
// +64) with an "=" before each byte flagged in `escm` at s.o, and ends the line where
// it reaches YENC_LINE_LENGTH characters. Writes up to 66 bytes from s.o.
CORVAN_AVX512 inline void encode_step(__m512i v, std::uint32_t escm, std::uint32_t count, EncodeState& s) {
    const std::uint64_t valid = _bzhi_u64(ODD, 2 * count);
    const std::uint64_t slots = _pdep_u64(escm, EVEN) | valid;
    // Output positions that carry a byte (the others carry its "=").
    const std::uint64_t data = _pext_u64(ODD, slots);
    const int len = static_cast<int>(count + static_cast<std::uint32_t>(_mm_popcnt_u32(escm)));
    const __m512i text = _mm512_mask_expand_epi8(_mm512_set1_epi8('='), data, v);
    std::uint8_t* o = s.o;
    _mm512_storeu_si512(o, text);
    const int need = YENC_LINE_LENGTH - s.line_len;  // 1..128
    if (len < need) {
        // Most steps. (A branch-free form that always runs the line end below, with
        // an empty mask, measured slower: it puts the line end on every step's path.)
        s.o = o + len;
        s.line_len += len;
        return;
    }
    // The line ends at the character that makes it YENC_LINE_LENGTH long; an "=" there
    // takes its byte along (129 characters). The characters after the cut move two
    // places on to make room for CR LF.
    const int cut = need + static_cast<int>(((data >> (need - 1)) & 1) ^ 1);
    _mm512_mask_storeu_epi8(o + 2, ~_bzhi_u64(~0ull, static_cast<unsigned>(cut)), text);
    o[cut] = '\r';
    o[cut + 1] = '\n';
    s.o = o + len + 2;
    s.line_len = len - cut;
}

// Escape mask of encoded bytes: NUL, LF, CR, "." and "=".
CORVAN_AVX512 inline std::uint64_t escapes(__m512i v) {
    // Low-nibble table of 0, 10, 13 and 46 ("=" is tested apart, it shares its low
    // nibble with CR); 0x80 never matches a value below 128, and the shuffle yields 0
    // for values from 128, which never equal 0.
    const __m512i lut = _mm512_maskz_broadcast_i32x4(
        0xFFFF, _mm_setr_epi8(0, -128, -128, -128, -128, -128, -128, -128, -128, -128, 10, -128, -128, 13, 46, -128));
    return _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(lut, v), v) |
           _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('='));
}

}  // namespace

namespace yenc_internal {

namespace {

// True when every CR/LF byte of the block at p (masks eq, cr, lf; one of the last two
// non-zero) is part of a plain line break: CR directly followed by LF, the next line
// starting with neither CR, nor ".", nor "=y". Reads up to p[65].
CORVAN_AVX512 inline bool plain_breaks(__m512i v, const std::uint8_t* p, std::uint64_t eq, std::uint64_t cr,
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

}  // namespace

// Output bytes the CRC folding stays behind the output: bytes just stored are not
// read back at once (that would stall on the store).
constexpr std::ptrdiff_t FOLD_LAG = 128;

// The decoder loop; with kCrc the output is folded into the CRC 64 bytes at a time,
// FOLD_LAG bytes behind, and the cursor is moved to the end of the output on return.
template <bool kCrc>
CORVAN_AVX512 inline const std::uint8_t* decode(const std::uint8_t* p, const std::uint8_t* end,
                                                const std::uint8_t* limit, std::uint8_t*& out, bool& esc,
                                                CrcCursor* crc) {
    std::uint8_t* o = out;
    std::uint64_t carry = esc ? 1u : 0u;
    const __m512i v_eq = _mm512_set1_epi8('=');
    const __m512i v_cr = _mm512_set1_epi8('\r');
    const __m512i v_lf = _mm512_set1_epi8('\n');
    const __m512i v_42 = _mm512_set1_epi8(42);
    const __m512i v_64 = _mm512_set1_epi8(64);
    const __m512i k64 = crc32_fold::k64();
    const std::uint8_t* folded = kCrc ? crc->at : nullptr;  // output folded into `state` up to here
    __m512i state = _mm512_setzero_si512();
    bool folding = false;

    // 64 bytes per step plus two bytes of look-ahead past a line break. With the CRC
    // taken here the step limit is not needed.
    const std::uint8_t* stop = p;
    if (end - p >= 66) stop = kCrc || limit >= end - 65 ? end - 65 : limit;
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
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, d));
        o += _mm_popcnt_u64(keep);
        p += step;
        if constexpr (kCrc) {
            if (o - folded >= FOLD_LAG + 64) {
                state = folding ? crc32_fold::fold(state, k64, _mm512_loadu_si512(folded))
                                : crc32_fold::start(folded, crc->crc);
                folding = true;
                folded += 64;
            }
        }
        if (step != 64) break;
    }
    out = o;
    esc = carry != 0;
    // The tail (returns at once when p is at a line break left to the caller).
    if (end - p < 66) p = data_kernel_scalar(p, end, limit, out, esc, nullptr);
    if constexpr (kCrc) {
        if (folding) {
            const __m512i last = state;  // keeps `state` itself in a register in the loop
            crc->crc = crc32_fold::finish(last, folded, static_cast<std::size_t>(out - folded));
            crc->at = out;
        }
    }
    return p;
}

CORVAN_AVX512 const std::uint8_t* data_kernel_avx512(const std::uint8_t* p, const std::uint8_t* end,
                                                     const std::uint8_t* limit, std::uint8_t*& out, bool& esc,
                                                     CrcCursor* crc) {
    return crc ? decode<true>(p, end, limit, out, esc, crc) : decode<false>(p, end, limit, out, esc, crc);
}

}  // namespace yenc_internal

namespace yenc_detail {

CORVAN_AVX512 std::size_t encode_avx512(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    EncodeState s{out, 0};
    const __m512i v_42 = _mm512_set1_epi8(42);
    const __m512i v_64 = _mm512_set1_epi8(64);
    std::size_t i = 0;
    for (; n - i >= 64; i += 64) {
        __m512i v = _mm512_add_epi8(_mm512_loadu_si512(in + i), v_42);
        const std::uint64_t escm = escapes(v);
        v = _mm512_mask_add_epi8(v, escm, v, v_64);
        encode_step(v, static_cast<std::uint32_t>(escm), 32, s);
        encode_step(_mm512_maskz_shuffle_i64x2(0xFF, v, v, 0xEE), static_cast<std::uint32_t>(escm >> 32), 32, s);
    }
    for (; i < n; i += 32) {
        const auto count = static_cast<std::uint32_t>(n - i < 32 ? n - i : 32);
        const __mmask64 valid = _bzhi_u64(~0ull, count);
        __m512i v = _mm512_add_epi8(_mm512_maskz_loadu_epi8(valid, in + i), v_42);
        const std::uint64_t escm = escapes(v) & valid;
        v = _mm512_mask_add_epi8(v, escm, v, v_64);
        encode_step(v, static_cast<std::uint32_t>(escm), count, s);
    }
    // The text never ends with CR LF (CR and LF in the data are always escaped).
    if (s.o - out >= 2 && s.o[-2] == '\r' && s.o[-1] == '\n') s.o -= 2;
    return static_cast<std::size_t>(s.o - out);
}

}  // namespace yenc_detail

#else  // no x86-64: the entry points fall back to the scalar kernels (never chosen)

namespace yenc_internal {
const std::uint8_t* data_kernel_avx512(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t* limit,
                                       std::uint8_t*& out, bool& esc, CrcCursor* crc) {
    return data_kernel_scalar(p, end, limit, out, esc, crc);
}
}  // namespace yenc_internal
namespace yenc_detail {
std::size_t encode_avx512(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    return encode_scalar(in, n, out);
}
}  // namespace yenc_detail

#endif

}  // namespace corvan
