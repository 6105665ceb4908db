// 128-bit yEnc kernels for processors without AVX2: SSSE3 byte shuffles, SSE4.1
// blends and tests, POPCNT. Compiled with function-level target attributes, so the
// rest of the program needs no special compiler flags; yenc.cpp calls them only when
// the processor reports all three.

#include "engine/codec/yenc.h"

#include <memory>

#include "engine/codec/yenc_encode_tables.h"
#include "engine/codec/yenc_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVAN_YENC_SSSE3_X86 1
#define CORVAN_YENC_SSSE3 __attribute__((target("ssse3,sse4.1,popcnt")))
#endif

namespace corvan {

#ifdef CORVAN_YENC_SSSE3_X86
namespace {

// Shuffles that compact 16 bytes: entry m holds the indices of the set bits of m,
// packed to the front (1 MiB, built on first use; real data reads only the entries
// of masks with few cleared bits, so few of them need to be in the caches).
const std::uint8_t* compact_table() {
    static const std::unique_ptr<std::uint8_t[]> table = [] {
        auto t = std::make_unique<std::uint8_t[]>(65536 * 16);
        for (unsigned m = 0; m < 65536; ++m) {
            std::uint8_t* e = t.get() + 16 * m;
            unsigned k = 0;
            for (unsigned j = 0; j < 16; ++j) {
                if ((m >> j) & 1u) e[k++] = static_cast<std::uint8_t>(j);
            }
            while (k < 16) e[k++] = 0x80;
        }
        return t;
    }();
    return table.get();
}

CORVAN_YENC_SSSE3 inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

CORVAN_YENC_SSSE3 inline void store(std::uint8_t* o, __m128i v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o), v);
}

CORVAN_YENC_SSSE3 inline std::uint32_t mask16(__m128i v, __m128i c) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, c)));
}

CORVAN_YENC_SSSE3 inline std::uint32_t mask32(__m128i v0, __m128i v1, __m128i c) {
    return mask16(v0, c) | (mask16(v1, c) << 16);
}

// Stores the bytes of v0 (bits 0..15 of `keep`) and v1 (bits 16..31) whose bit is
// set, in order, at o; returns the new end. Writes up to 16 bytes beyond it. Both
// pieces' positions come from o, so one add per step is on the chain of positions.
CORVAN_YENC_SSSE3 inline std::uint8_t* compact_store32(__m128i v0, __m128i v1, std::uint32_t keep, std::uint8_t* o,
                                                       const std::uint8_t* table) {
    const auto entry = [table](std::uint32_t k) {
        return _mm_load_si128(reinterpret_cast<const __m128i*>(table + 16 * (k & 0xFFFF)));
    };
    store(o, _mm_shuffle_epi8(v0, entry(keep)));
    store(o + _mm_popcnt_u32(keep & 0xFFFF), _mm_shuffle_epi8(v1, entry(keep >> 16)));
    return o + _mm_popcnt_u32(keep);
}

}  // namespace

namespace yenc_internal {

CORVAN_YENC_SSSE3 const std::uint8_t* data_kernel_ssse3(const std::uint8_t* p, const std::uint8_t* end,
                                                        const std::uint8_t* limit, std::uint8_t*& out, bool& esc,
                                                        CrcCursor* /*crc*/) {
    // A byte is escaped exactly when the input byte before it is an "=" (every "=" is
    // dropped and escapes the next byte, a second "=" too). The first byte is taken on
    // its own: it uses up an escape pending from before a line break or an earlier
    // call, and afterwards the byte before p is inside the input, so each step reads
    // its escapes from a second load one byte back.
    if (end - p < 33 || p >= limit) return data_kernel_scalar(p, end, limit, out, esc, nullptr);
    if (*p == '\r' || *p == '\n') return p;
    std::uint8_t* o = out;
    if (*p == '=') {
        esc = true;
    } else {
        *o++ = static_cast<std::uint8_t>(*p - (esc ? 106 : 42));
        esc = false;
    }
    ++p;

    const std::uint8_t* table = compact_table();
    const __m128i v_eq = _mm_set1_epi8('=');
    const __m128i v_cr = _mm_set1_epi8('\r');
    const __m128i v_lf = _mm_set1_epi8('\n');
    const __m128i v_dot = _mm_set1_epi8('.');
    const __m128i v_y = _mm_set1_epi8('y');
    const __m128i v_m42 = _mm_set1_epi8(-42);
    const __m128i v_m106 = _mm_set1_epi8(-106);
    // Low-nibble table mapping CR and LF to themselves and every other nibble to -1,
    // which no byte with that nibble equals (bytes from 128 shuffle to 0).
    const __m128i v_brk = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 10, -1, -1, 13, -1, -1);

    // 32 bytes per step. A plain line break is a CR LF whose next line starts with
    // neither "." nor "=y": it is dropped inside the step. Every other CR or LF ends
    // the kernel's work there, and so does a line break right after an "=".
    while (end - p >= 32 && p < limit) {
        const __m128i v0 = load(p);
        const __m128i v1 = load(p + 16);
        const __m128i e0 = _mm_cmpeq_epi8(load(p - 1), v_eq);
        const __m128i e1 = _mm_cmpeq_epi8(load(p + 15), v_eq);
        const __m128i d0 = _mm_add_epi8(v0, _mm_blendv_epi8(v_m42, v_m106, e0));
        const __m128i d1 = _mm_add_epi8(v1, _mm_blendv_epi8(v_m42, v_m106, e1));
        const std::uint32_t eq = mask32(v0, v1, v_eq);
        const __m128i brk = _mm_or_si128(_mm_cmpeq_epi8(_mm_shuffle_epi8(v_brk, v0), v0),
                                         _mm_cmpeq_epi8(_mm_shuffle_epi8(v_brk, v1), v1));
        if (_mm_testz_si128(brk, brk)) {
            o = compact_store32(d0, d1, ~eq, o, table);
            p += 32;
            continue;
        }
        // The next line's first two bytes are looked at inside the block, so a CR in
        // the last three bytes starts the next step. "." or "y" where "." or "=y"
        // would make the break no plain one sends it to the driver (a line starting
        // with "y" or "=." merely takes the slower way).
        const std::uint32_t cr = mask32(v0, v1, v_cr);
        const std::uint32_t lf = mask32(v0, v1, v_lf);
        const std::uint32_t dy = mask32(v0, v1, v_dot) | mask32(v0, v1, v_y);
        const std::uint32_t escaped = (eq << 1) | (p[-1] == '=' ? 1u : 0u);
        unsigned step = 32;
        std::uint32_t lim = ~0u;
        if (cr >> 29) [[unlikely]] {
            step = static_cast<unsigned>(__builtin_ctz(cr & 0xE0000000u));
            lim = (1u << step) - 1;
        }
        const std::uint32_t plain = cr & (lf >> 1) & ~(dy >> 2) & ~((eq & (dy >> 1)) >> 2) & lim;
        const std::uint32_t pair = plain | (plain << 1);
        const std::uint32_t bad = (((cr | lf) & ~pair) | (escaped & plain)) & lim;
        const std::uint32_t keep = ~(eq | pair);
        if (bad != 0) [[unlikely]] {
            const auto pos = static_cast<unsigned>(__builtin_ctz(bad));
            o = compact_store32(d0, d1, keep & static_cast<std::uint32_t>((1ull << pos) - 1), o, table);
            out = o;
            esc = ((escaped >> pos) & 1u) != 0;
            return p + pos;
        }
        o = compact_store32(d0, d1, keep & lim, o, table);
        p += step;
    }
    out = o;
    esc = p[-1] == '=';
    if (p >= limit && end - p >= 32) return p;
    return data_kernel_scalar(p, end, limit, out, esc, nullptr);
}

}  // namespace yenc_internal

namespace yenc_detail {

namespace {

// Encoded form of 16 input bytes: each byte plus 42, plus another 64 where the byte
// is escaped; `e` is 0xFF at the escaped bytes, `m` their bits.
struct Block {
    __m128i v;
    __m128i e;
    std::uint32_t m;
};

CORVAN_YENC_SSSE3 inline Block encode_block(const std::uint8_t* p) {
    // Low-nibble table of the escaped values 0, 10, 13 and 46 ("=" is tested apart,
    // it shares its low nibble with CR); 0x80 never matches a value below 128, and
    // the shuffle yields 0 for values from 128, which never equal 0.
    const __m128i lut = _mm_setr_epi8(0, -128, -128, -128, -128, -128, -128, -128, -128, -128, 10, -128, -128, 13, 46,
                                      -128);
    const __m128i v = _mm_add_epi8(load(p), _mm_set1_epi8(42));
    const __m128i e = _mm_or_si128(_mm_cmpeq_epi8(_mm_shuffle_epi8(lut, v), v), _mm_cmpeq_epi8(v, _mm_set1_epi8(61)));
    return {_mm_add_epi8(v, _mm_and_si128(e, _mm_set1_epi8(64))), e,
            static_cast<std::uint32_t>(_mm_movemask_epi8(e))};
}

// Characters of a block's text.
CORVAN_YENC_SSSE3 inline unsigned chars(const Block& b) { return 16 + static_cast<unsigned>(_mm_popcnt_u32(b.m)); }

// Writes the text of a block at o (16 + popcount(m) characters, 32 bytes written;
// the ones behind the text are overwritten later). The index table's entry for m
// says, per output slot, which byte goes there, or has its top bit set for an "=".
CORVAN_YENC_SSSE3 inline void store_block(const Block& b, std::uint8_t* o, const std::uint8_t* table) {
    const __m128i eq = _mm_set1_epi8('=');
    const std::uint8_t* entry = table + 32 * b.m;
    const __m128i i0 = _mm_load_si128(reinterpret_cast<const __m128i*>(entry));
    const __m128i i1 = _mm_load_si128(reinterpret_cast<const __m128i*>(entry + 16));
    store(o, _mm_blendv_epi8(_mm_shuffle_epi8(b.v, i0), eq, i0));
    store(o + 16, _mm_blendv_epi8(_mm_shuffle_epi8(b.v, i1), eq, i1));
}

// Where a line that needs `need` more characters (1..chars(b)) ends inside block b:
// the index of the byte whose text holds the need-th character, and the characters
// up to and including that byte (need, or need + 1 when the need-th one is that
// byte's "=").
struct Cut {
    unsigned byte;
    unsigned chars;
};

CORVAN_YENC_SSSE3 inline Cut cut_in_block(const Block& b, unsigned need) {
    // Characters up to and including each byte: prefix sums of 1 or 2 per byte.
    __m128i w = _mm_sub_epi8(_mm_set1_epi8(1), b.e);
    w = _mm_add_epi8(w, _mm_slli_si128(w, 1));
    w = _mm_add_epi8(w, _mm_slli_si128(w, 2));
    w = _mm_add_epi8(w, _mm_slli_si128(w, 4));
    w = _mm_add_epi8(w, _mm_slli_si128(w, 8));
    const auto reached = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpgt_epi8(w, _mm_set1_epi8(static_cast<char>(need - 1)))));
    const auto j = static_cast<unsigned>(__builtin_ctz(reached));
    return {j, j + 1 + static_cast<unsigned>(_mm_popcnt_u32(b.m & ((2u << j) - 1)))};
}

}  // namespace

CORVAN_YENC_SSSE3 std::size_t encode_ssse3(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    std::uint8_t* o = out;
    std::size_t i = 0;
    const std::uint8_t* const table = yenc_encode_tables::expand16_table();

    // One line per step. A line of 128 characters takes at most 128 input bytes: the
    // text of the next 128 bytes is written and the line is cut where its 128th
    // character falls; the text behind the cut is written again by the next step.
    // Bytes 0..63 give at most 128 characters, so the line ends in bytes 64..127
    // unless all 64 are escaped (a line of its own, the steady case on escape-dense
    // data).
    while (n - i >= 256) {
        const std::uint8_t* p = in + i;
        const Block b0 = encode_block(p);
        const Block b1 = encode_block(p + 16);
        const Block b2 = encode_block(p + 32);
        const Block b3 = encode_block(p + 48);
        const std::uint64_t m0123 = b0.m | (b1.m << 16) | (static_cast<std::uint64_t>(b2.m | (b3.m << 16)) << 32);
        store_block(b0, o, table);
        store_block(b1, o + 16 + _mm_popcnt_u32(b0.m), table);
        store_block(b2, o + 32 + _mm_popcnt_u32(b0.m | (b1.m << 16)), table);
        store_block(b3, o + 48 + _mm_popcnt_u64(m0123 & 0xFFFFFFFFFFFFull), table);
        if (m0123 == ~0ull) [[unlikely]] {
            o[128] = '\r';
            o[129] = '\n';
            o += 130;
            i += 64;
            continue;
        }
        const auto c0123 = static_cast<unsigned>(64 + _mm_popcnt_u64(m0123));  // < 128
        const Block b4 = encode_block(p + 64);
        const Block b5 = encode_block(p + 80);
        const Block b6 = encode_block(p + 96);
        const Block b7 = encode_block(p + 112);
        // Characters before blocks 5, 6 and 7, counted from byte 64.
        const unsigned s5 = chars(b4);
        const unsigned s6 = s5 + chars(b5);
        const unsigned s7 = s6 + chars(b6);
        std::uint8_t* const o4 = o + c0123;
        store_block(b4, o4, table);
        store_block(b5, o4 + s5, table);
        store_block(b6, o4 + s6, table);
        store_block(b7, o4 + s7, table);
        // The block that holds the line's last character (encoded again rather than
        // picked from an array, so the four blocks can stay in registers), and the cut
        // inside it.
        const unsigned need = YENC_LINE_LENGTH - c0123;  // 1..64
        const unsigned k = (s5 < need) + (s6 < need) + (s7 < need);
        const unsigned before = k == 0 ? 0 : k == 1 ? s5 : k == 2 ? s6 : s7;
        const Cut cut = cut_in_block(encode_block(p + 64 + 16 * k), need - before);
        const unsigned len = c0123 + before + cut.chars;  // 128 or 129
        o[len] = '\r';
        o[len + 1] = '\n';
        o += len + 2;
        i += 64 + 16 * k + cut.byte + 1;
    }

    // The rest block by block, then byte by byte (the scalar encoder's loop).
    int line_len = 0;
    while (n - i >= 16) {
        const Block b = encode_block(in + i);
        store_block(b, o, table);
        const auto len = static_cast<int>(chars(b));
        if (line_len + len < YENC_LINE_LENGTH) {
            o += len;
            line_len += len;
            i += 16;
            continue;
        }
        const Cut cut = cut_in_block(b, static_cast<unsigned>(YENC_LINE_LENGTH - line_len));
        o[cut.chars] = '\r';
        o[cut.chars + 1] = '\n';
        o += cut.chars + 2;
        line_len = 0;
        i += cut.byte + 1;
    }
    return yenc_internal::encode_finish(in + i, n - i, o, line_len, out);
}

}  // namespace yenc_detail

#else  // no x86: the entry points fall back to the scalar kernels

namespace yenc_internal {
const std::uint8_t* data_kernel_ssse3(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t* limit,
                                      std::uint8_t*& out, bool& esc, CrcCursor* crc) {
    return data_kernel_scalar(p, end, limit, out, esc, crc);
}
}  // namespace yenc_internal
namespace yenc_detail {
std::size_t encode_ssse3(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    return encode_scalar(in, n, out);
}
}  // namespace yenc_detail

#endif

}  // namespace corvan
