// AVX2 kernels of the yEnc encoder and decoder. Compiled with function-level target
// attributes, so the rest of the program needs no special compiler flags; yenc.cpp
// calls them only when the processor reports AVX2, BMI2 and POPCNT.

#include "engine/codec/yenc.h"

#include <cstring>
#include <memory>

#include "engine/codec/crc32.h"
#include "engine/codec/yenc_internal.h"
#include "engine/codec/yenc_encode_tables.h"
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

// Stores the bytes of v0 (bits 0..31 of `keep`) and v1 (bits 32..63) whose bit is
// set, in order, at o; returns the new end. Writes up to 16 bytes beyond it. The four
// 16-byte pieces go to positions computed from o independently, so only one add per
// 64 bytes is on the chain of output positions.
CORVAN_YENC_AVX2 inline std::uint8_t* compact_store64(__m256i v0, __m256i v1, std::uint64_t keep, std::uint8_t* o,
                                                      const std::uint8_t* table) {
    const auto entry = [table](std::uint64_t k) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(table + 16 * (k & 0xFFFF)));
    };
    std::uint8_t* const o1 = o + _mm_popcnt_u64(keep & 0xFFFF);
    std::uint8_t* const o2 = o + _mm_popcnt_u64(keep & 0xFFFFFFFF);
    std::uint8_t* const o3 = o + _mm_popcnt_u64(keep & 0xFFFFFFFFFFFF);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm_shuffle_epi8(_mm256_castsi256_si128(v0), entry(keep)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o1),
                     _mm_shuffle_epi8(_mm256_extracti128_si256(v0, 1), entry(keep >> 16)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o2), _mm_shuffle_epi8(_mm256_castsi256_si128(v1), entry(keep >> 32)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o3),
                     _mm_shuffle_epi8(_mm256_extracti128_si256(v1, 1), entry(keep >> 48)));
    return o + _mm_popcnt_u64(keep);
}

CORVAN_YENC_AVX2 inline std::uint32_t mask_of(__m256i v, __m256i c) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, c)));
}

CORVAN_YENC_AVX2 inline std::uint64_t mask64(__m256i v0, __m256i v1, __m256i c) {
    return mask_of(v0, c) | (static_cast<std::uint64_t>(mask_of(v1, c)) << 32);
}

// True when the CR/LF bytes `brk` (not 0) of the 64 bytes at p are one CR LF pair
// that ends its line plainly: the byte before the CR is no "=" and the next line
// starts with neither "." nor "=y". Reads p[-1] up to p[66]. Branch-free: two scalar
// loads at the CR and a few compares instead of the masks of CR, LF, "." and "y" over
// the block.
CORVAN_YENC_AVX2 inline bool brk_is_plain(std::uint64_t brk, const std::uint8_t* p) {
    const std::uint64_t i = _tzcnt_u64(brk);
    std::uint32_t w;  // the byte before the CR, CR, LF, the next line's first byte
    std::memcpy(&w, p + i - 1, sizeof w);
    std::uint16_t next;  // the next line's first two bytes
    std::memcpy(&next, p + i + 2, sizeof next);
    // x: bytes 1 and 2 zero for CR LF, byte 0 zero for an "=", byte 3 for a ".".
    const std::uint32_t x = w ^ ('=' | '\r' << 8 | '\n' << 16 | static_cast<std::uint32_t>('.') << 24);
    // (brk >> i) == 3: the CR and the byte after it are the block's only CR/LF bytes,
    // and both are inside it.
    return ((brk >> i) == 3) & ((x & 0x00FFFF00u) == 0) & ((x & 0xFFu) != 0) & (x >= 0x01000000u) &
           (next != ('=' | 'y' << 8));
}

// The decoder with the CRC folded in needs carry-less multiplication on 256-bit
// registers besides AVX2; data_kernel_avx2() takes that way only where the processor
// has it. (The same target also compiles the variant without CRC: the compiler emits
// carry-less multiplications only where the code asks for them.)
#define CORVAN_YENC_AVX2_CLMUL __attribute__((target("avx2,bmi,bmi2,popcnt,pclmul,vpclmulqdq")))

// No CRC in the kernel: it stops at the first step boundary at or after `limit`, and
// the caller takes the CRC of the output in pieces.
struct NoFold {
    static constexpr bool kTakesCrc = false;
    explicit NoFold(yenc_internal::CrcCursor* /*cursor*/) {}
    void step(const std::uint8_t* /*o*/) {}
    void finish(const std::uint8_t* /*out*/) {}
};

// Output bytes the folding stays behind the output: bytes stored in the last steps
// may still be in the store buffer, and loading them back would stall.
constexpr std::ptrdiff_t FOLD_LAG = 2048;

// The CRC of the output folded in 64 bytes at a time (four 128-bit lanes in two
// registers), FOLD_LAG bytes behind the output while it is still in the first-level
// cache. The carry-less multiplications run beside the decoding's shuffles and
// compares; a separate pass over the output would cost the sum of both. On return
// the cursor moves to the end of the output.
struct Fold {
    static constexpr bool kTakesCrc = true;
    yenc_internal::CrcCursor* cursor;
    const std::uint8_t* folded;  // output folded into s0, s1 up to here
    __m256i s0;
    __m256i s1;
    bool folding = false;

    CORVAN_YENC_AVX2_CLMUL explicit Fold(yenc_internal::CrcCursor* c)
        : cursor(c), folded(c->at), s0(_mm256_setzero_si256()), s1(_mm256_setzero_si256()) {}

    // Each 128-bit lane times x^(512+32) and x^(512-32) mod P (both halves), plus data.
    CORVAN_YENC_AVX2_CLMUL static __m256i fold(__m256i x, __m256i data) {
        const __m256i k = _mm256_setr_epi64x(0x0154442bd4ll, 0x01c6e41596ll, 0x0154442bd4ll, 0x01c6e41596ll);
        return _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x00),
                                _mm256_xor_si256(_mm256_clmulepi64_epi128(x, k, 0x11), data));
    }

    CORVAN_YENC_AVX2_CLMUL void step(const std::uint8_t* o) {
        if (o - folded < FOLD_LAG + 64) return;
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(folded));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(folded + 32));
        if (folding) [[likely]] {
            s0 = fold(s0, a);
            s1 = fold(s1, b);
        } else {
            s0 = _mm256_xor_si256(a, _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(~cursor->crc))));
            s1 = b;
            folding = true;
        }
        folded += 64;
    }

    // The 64 state bytes stand for everything folded so far: their CRC from a zero
    // register (crc32() with 0xFFFFFFFF, which it inverts to 0) continued over the
    // output not folded yet is the CRC of the whole.
    CORVAN_YENC_AVX2_CLMUL void finish(const std::uint8_t* out) {
        if (!folding) return;
        alignas(32) std::uint8_t state[64];
        _mm256_store_si256(reinterpret_cast<__m256i*>(state), s0);
        _mm256_store_si256(reinterpret_cast<__m256i*>(state + 32), s1);
        cursor->crc = crc32(folded, static_cast<std::size_t>(out - folded), crc32(state, sizeof state, 0xFFFFFFFFu));
        cursor->at = out;
    }
};

template <class Crc>
CORVAN_YENC_AVX2_CLMUL const std::uint8_t* decode_avx2(const std::uint8_t* p, const std::uint8_t* end,
                                                       const std::uint8_t* limit, std::uint8_t*& out, bool& esc,
                                                       yenc_internal::CrcCursor* cursor) {
    using yenc_internal::data_kernel_scalar;
    // The first byte on its own: afterwards the byte before p is inside the input, and
    // a byte is escaped exactly when the byte before it is an "=" (every "=" is
    // dropped and escapes the next byte, also a second "="), so the steps read that
    // from the input itself. Only an escape pending from before a line break (or from
    // an earlier call) needs the flag, and it is used up here.
    if (end - p < 65 || p >= limit) return data_kernel_scalar(p, end, limit, out, esc, nullptr);
    std::uint8_t* o = out;
    if (*p == '\r' || *p == '\n') return p;
    if (*p == '=') {
        esc = true;
    } else {
        *o++ = static_cast<std::uint8_t>(*p - (esc ? 106 : 42));
        esc = false;
    }
    ++p;

    Crc crc(cursor);
    // A kernel that takes the CRC itself needs no step limit. The steps read fewer
    // than 70 bytes ahead (see brk_is_plain()).
    const std::uint8_t* stop = p;
    if (end - p > 70) stop = Crc::kTakesCrc || limit >= end - 70 ? end - 70 : limit;
    const std::uint8_t* table = compact16_table();
    const __m256i v_eq = _mm256_set1_epi8('=');
    const __m256i v_cr = _mm256_set1_epi8('\r');
    const __m256i v_lf = _mm256_set1_epi8('\n');
    const __m256i v_dot = _mm256_set1_epi8('.');
    const __m256i v_y = _mm256_set1_epi8('y');
    const __m256i v_m42 = _mm256_set1_epi8(-42);
    const __m256i v_m106 = _mm256_set1_epi8(-106);
    // Low-nibble table that maps CR and LF to themselves and every other nibble to a
    // value no byte with that nibble equals (bytes from 128 shuffle to 0).
    const __m256i v_brk = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 10, -1, -1, 13, -1, -1, -1, -1, -1,
                                           -1, -1, -1, -1, -1, -1, -1, 10, -1, -1, 13, -1, -1);

    // 64 bytes per step. A plain line break is a CR LF whose next line starts with
    // neither "." nor "=y": it is dropped inside the step. Every other CR or LF ends
    // the kernel's work there, and so does a line break right after an "=".
    while (p < stop) {
        const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const __m256i e0 = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p - 1)), v_eq);
        const __m256i e1 = _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 31)), v_eq);
        const __m256i d0 = _mm256_add_epi8(v0, _mm256_blendv_epi8(v_m42, v_m106, e0));
        const __m256i d1 = _mm256_add_epi8(v1, _mm256_blendv_epi8(v_m42, v_m106, e1));
        const std::uint64_t eq = mask64(v0, v1, v_eq);
        const __m256i b0 = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(v_brk, v0), v0);
        const __m256i b1 = _mm256_cmpeq_epi8(_mm256_shuffle_epi8(v_brk, v1), v1);
        const std::uint64_t brk = static_cast<std::uint32_t>(_mm256_movemask_epi8(b0)) |
                                  (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(b1))) << 32);
        // Most blocks hold no CR or LF, or one plain line break: a CR LF inside the
        // block, not after an "=", the next line starting with neither "." nor "=y".
        // Both take the fast way. (Whether a block holds a line end follows the
        // pattern of line lengths, which the branch predictor learns; one test for
        // both kinds of block, without that branch, measured slower.)
        if (brk == 0 || brk_is_plain(brk, p)) [[likely]] {
            o = compact_store64(d0, d1, ~(eq | brk), o, table);
            p += 64;
            crc.step(o);
            continue;
        }
        // The next line's first two bytes are looked at inside the block, so a CR in
        // the last three bytes starts the next step. "." or "y" where "." or "=y"
        // would make the break no plain one: such a break goes to the driver (a line
        // starting with "y" or "=." merely takes the slower way).
        const std::uint64_t cr = mask64(v0, v1, v_cr);
        const std::uint64_t lf = mask64(v0, v1, v_lf);
        const std::uint64_t dy = mask64(v0, v1, v_dot) | mask64(v0, v1, v_y);
        const std::uint64_t escaped = (eq << 1) | (p[-1] == '=' ? 1u : 0u);
        unsigned step = 64;
        std::uint64_t lim = ~0ull;
        if (cr >> 61) [[unlikely]] {
            step = static_cast<unsigned>(__builtin_ctzll(cr & 0xE000000000000000ull));
            lim = (1ull << step) - 1;
        }
        const std::uint64_t plain = cr & (lf >> 1) & ~(dy >> 2) & ~((eq & (dy >> 1)) >> 2) & lim;
        const std::uint64_t pair = plain | (plain << 1);
        const std::uint64_t bad = (((cr | lf) & ~pair) | (escaped & plain)) & lim;
        const std::uint64_t keep = ~(eq | pair);
        if (bad != 0) [[unlikely]] {
            const unsigned pos = static_cast<unsigned>(__builtin_ctzll(bad));
            o = compact_store64(d0, d1, keep & ((1ull << pos) - 1), o, table);
            out = o;
            esc = ((escaped >> pos) & 1u) != 0;
            crc.finish(o);
            return p + pos;
        }
        o = compact_store64(d0, d1, keep & lim, o, table);
        p += step;
        crc.step(o);
    }
    out = o;
    esc = p[-1] == '=';
    if (end - p > 70) {  // stopped at `limit`
        crc.finish(o);
        return p;
    }
    p = data_kernel_scalar(p, end, limit, out, esc, nullptr);
    crc.finish(out);
    return p;
}

}  // namespace

namespace yenc_internal {

CORVAN_YENC_AVX2 const std::uint8_t* data_kernel_avx2(const std::uint8_t* p, const std::uint8_t* end,
                                                      const std::uint8_t* limit, std::uint8_t*& out, bool& esc,
                                                      CrcCursor* crc) {
    static const bool fold = crc32_detail::vclmul_available();
    return crc && fold ? decode_avx2<Fold>(p, end, limit, out, esc, crc)
                       : decode_avx2<NoFold>(p, end, limit, out, esc, crc);
}

}  // namespace yenc_internal

namespace yenc_detail {

namespace {

// Encoded form of 32 input bytes: each byte plus 42, plus another 64 where the byte
// is escaped; `esc` flags the escaped bytes.
struct EncodedBlock {
    __m256i v;
    std::uint32_t esc;
};

CORVAN_YENC_AVX2 inline EncodedBlock encode_block(const std::uint8_t* p) {
    // Low-nibble table of the escaped values 0, 10, 13 and 46 ("=" is tested apart,
    // it shares its low nibble with CR); 0x80 never matches a value below 128, and
    // the shuffle yields 0 for values from 128, which never equal 0.
    const __m256i lut = _mm256_setr_epi8(0, -128, -128, -128, -128, -128, -128, -128, -128, -128, 10, -128, -128, 13,
                                         46, -128, 0, -128, -128, -128, -128, -128, -128, -128, -128, -128, 10, -128,
                                         -128, 13, 46, -128);
    const __m256i v = _mm256_add_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), _mm256_set1_epi8(42));
    const __m256i e = _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(lut, v), v),
                                      _mm256_cmpeq_epi8(v, _mm256_set1_epi8(61)));
    return {_mm256_add_epi8(v, _mm256_and_si256(e, _mm256_set1_epi8(64))),
            static_cast<std::uint32_t>(_mm256_movemask_epi8(e))};
}

// Output slots of 32 input bytes in pairs: an "=" slot (even bits, set where the byte
// is escaped) and the byte's own slot (odd bits, always set).
CORVAN_YENC_AVX2 inline std::uint64_t output_slots(std::uint32_t esc) {
    return _pdep_u64(esc, 0x5555555555555555ull) | 0xAAAAAAAAAAAAAAAAull;
}

// Writes the text of 16 encoded bytes at o: `src` holds them in both lanes, m has
// their escape flags. 16 + popcount(m) characters; 32 bytes are written, the ones
// behind the text are overwritten later.
CORVAN_YENC_AVX2 inline void store_half(__m256i src, std::uint32_t m, std::uint8_t* o, const std::uint8_t* table) {
    const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(table + 32 * (m & 0xFFFF)));
    const __m256i text = _mm256_blendv_epi8(_mm256_shuffle_epi8(src, idx), _mm256_set1_epi8('='), idx);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), text);
}

// Writes the text of a block at o: 32 + popcount(esc) characters, 64 bytes written.
CORVAN_YENC_AVX2 inline void store_block(const EncodedBlock& b, std::uint8_t* o, const std::uint8_t* table) {
    store_half(_mm256_permute2x128_si256(b.v, b.v, 0x00), b.esc, o, table);
    store_half(_mm256_permute2x128_si256(b.v, b.v, 0x11), b.esc >> 16, o + 16 + _mm_popcnt_u32(b.esc & 0xFFFFu),
               table);
}


// CRC-32 state of the input folded so far: eight 128-bit lanes, each the running
// remainder of every eighth 16-byte block (as crc32()'s 256-bit kernel keeps it).
struct CrcLanes {
    __m256i y[4];

    // The first 128 bytes at p, starting from the CRC of nothing.
    CORVAN_YENC_AVX2_CLMUL void start(const std::uint8_t* p) {
        for (int k = 0; k < 4; ++k) y[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
        y[0] = _mm256_xor_si256(y[0], _mm256_setr_epi32(-1, 0, 0, 0, 0, 0, 0, 0));
    }

    // The next 128 bytes at p: every lane moves 128 bytes on (times x^1024 mod P).
    CORVAN_YENC_AVX2_CLMUL void fold(const std::uint8_t* p) {
        const __m256i k = _mm256_setr_epi64x(0x01e88ef372ll, 0x014a7fe880ll, 0x01e88ef372ll, 0x014a7fe880ll);
        for (int j = 0; j < 4; ++j) {
            y[j] = _mm256_xor_si256(
                _mm256_xor_si256(_mm256_clmulepi64_epi128(y[j], k, 0x00), _mm256_clmulepi64_epi128(y[j], k, 0x11)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * j)));
        }
    }

    // The CRC of everything folded followed by rest[0, len). The lanes, read as 128
    // bytes of a message, have the same remainder as the input folded into them
    // with the start value already applied, so crc32() finishes them from a zero
    // register (its argument ~0) and continues over the rest.
    CORVAN_YENC_AVX2_CLMUL std::uint32_t finish(const std::uint8_t* rest, std::size_t len) const {
        alignas(32) std::uint8_t bytes[128];
        for (int k = 0; k < 4; ++k) _mm256_store_si256(reinterpret_cast<__m256i*>(bytes + 32 * k), y[k]);
        return crc32(rest, len, crc32(bytes, sizeof bytes, 0xFFFFFFFFu));
    }
};

// The encoder, with or without the CRC-32 of its input. Its target adds VPCLMULQDQ
// for the CRC; without it (WithCrc false) no carry-less multiplication is compiled
// in, and encode_avx2() runs on any processor with AVX2, BMI2 and POPCNT.
template <bool WithCrc>
CORVAN_YENC_AVX2_CLMUL std::size_t encode_lines(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                                                std::uint32_t* crc) {
    std::uint8_t* o = out;
    std::size_t i = 0;
    const std::uint8_t* const table = yenc_encode_tables::expand16_table();

    // The CRC: the input folded 128 bytes per line step (eight 128-bit lanes, as
    // crc32() folds), from the front, independently of the line cuts. A step takes
    // 64 to 128 bytes, so the folding keeps ahead of the encoding and is done before
    // it on escape-dense data (then one branch turns false for good). The lanes are
    // off the line-to-line chain; they use the slots the chain leaves idle.
    [[maybe_unused]] CrcLanes lanes;
    [[maybe_unused]] std::size_t folded = 0;
    if constexpr (WithCrc) {
        if (n >= 256) {
            lanes.start(in);
            folded = 128;
        }
    }

    // One line per step. A line of 128 characters takes at most 128 input bytes, so
    // the text of the next 128 bytes is written and the line is cut where its 128th
    // character falls; the text behind the cut is written again by the next step.
    // The cut comes from the escape masks alone (no branch on the data, except for
    // lines of 64 escaped bytes), so consecutive lines overlap in the pipeline.
    // Bytes 0..63 of a line give at most 128 characters: the line ends in bytes
    // 64..127 unless all 64 are escaped.
    while (n - i >= 256) {
        if constexpr (WithCrc) {
            if (n - folded >= 128) {
                lanes.fold(in + folded);
                folded += 128;
            }
        }
        const EncodedBlock b0 = encode_block(in + i);
        const EncodedBlock b1 = encode_block(in + i + 32);
        const std::uint64_t w01 = b0.esc | (static_cast<std::uint64_t>(b1.esc) << 32);
        store_block(b0, o, table);
        store_block(b1, o + 32 + _mm_popcnt_u32(b0.esc), table);
        if (w01 == ~0ull) [[unlikely]] {
            // 64 escaped bytes: exactly one line (steady on escape-dense data).
            o[128] = '\r';
            o[129] = '\n';
            o += 130;
            i += 64;
            continue;
        }
        const EncodedBlock b2 = encode_block(in + i + 64);
        const EncodedBlock b3 = encode_block(in + i + 96);
        const auto c01 = static_cast<unsigned>(64 + _mm_popcnt_u64(w01));  // characters of bytes 0..63, < 128
        const auto c2 = static_cast<unsigned>(32 + _mm_popcnt_u32(b2.esc));
        store_block(b2, o + c01, table);
        store_block(b3, o + c01 + c2, table);
        // The line's last character is the need-th set slot of bytes 64..127.
        const unsigned need = YENC_LINE_LENGTH - c01;  // 1..64
        const bool in3 = need > c2;
        const std::uint64_t slots = in3 ? output_slots(b3.esc) : output_slots(b2.esc);
        const unsigned r = in3 ? need - c2 : need;
        const auto last = static_cast<unsigned>(__builtin_ctzll(_pdep_u64(1ull << (r - 1), slots)));
        // An "=" slot as the last character pulls its byte into the line: 129.
        const unsigned len = YENC_LINE_LENGTH + 1 - (last & 1u);
        o[len] = '\r';
        o[len + 1] = '\n';
        o += len + 2;
        i += (in3 ? 97u : 65u) + (last >> 1);
    }

    // The rest block by block.
    int line_len = 0;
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
        // The block's text is stored in any case; where the line ends inside it, the
        // line is cut after the byte that completes it and the rest of the block is
        // encoded again behind the CR LF (a predicted branch: the next load must not
        // wait for this block's masks).
        std::uint8_t* const next = expand_store(_mm256_add_epi8(v, _mm256_and_si256(e, v_64)), escm, o);
        const int len = static_cast<int>(next - o);
        if (line_len + len < YENC_LINE_LENGTH) {
            o = next;
            line_len += len;
            i += 32;
            continue;
        }
        const int need = YENC_LINE_LENGTH - line_len;  // 1..len
        if (need > len - 1 - static_cast<int>(escm >> 31)) {
            // The block's last byte completes the line (a steady case on escape-dense
            // data): no search, and the next block follows on directly.
            o[len] = '\r';
            o[len + 1] = '\n';
            o += len + 2;
            line_len = 0;
            i += 32;
            continue;
        }
        // Output slots of the block in pairs: an "=" slot (even bits, where the byte
        // is escaped) and the byte's own slot (odd bits). The line's last character
        // is the need-th set slot; its byte ends the line.
        const std::uint64_t slots = _pdep_u64(escm, 0x5555555555555555ull) | 0xAAAAAAAAAAAAAAAAull;
        const auto last = static_cast<unsigned>(__builtin_ctzll(_pdep_u64(1ull << (need - 1), slots)));
        const unsigned j = last >> 1;
        const auto cut = static_cast<unsigned>(_mm_popcnt_u64(_bzhi_u64(slots, 2 * j + 2)));
        o[cut] = '\r';
        o[cut + 1] = '\n';
        o += cut + 2;
        line_len = 0;
        i += j + 1;
    }

    const std::size_t len = yenc_internal::encode_finish(in + i, n - i, o, line_len, out);
    if constexpr (WithCrc) *crc = folded != 0 ? lanes.finish(in + folded, n - folded) : crc32(in, n);
    return len;
}

}  // namespace

CORVAN_YENC_AVX2 std::size_t encode_avx2(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    return encode_lines<false>(in, n, out, nullptr);
}

CORVAN_YENC_AVX2_CLMUL std::size_t encode_crc_avx2(const std::uint8_t* in, std::size_t n, std::uint8_t* out,
                                                   std::uint32_t& crc) {
    return encode_lines<true>(in, n, out, &crc);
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
std::size_t encode_crc_avx2(const std::uint8_t* in, std::size_t n, std::uint8_t* out, std::uint32_t& crc) {
    crc = crc32(in, n);
    return encode_scalar(in, n, out);
}
}  // namespace yenc_detail

#endif

}  // namespace corvan
