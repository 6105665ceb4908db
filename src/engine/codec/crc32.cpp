#include "engine/codec/crc32.h"

#include <array>
#include <cstring>

#include "engine/codec/crc32_fold.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVAN_CRC_X86 1
#endif
#if defined(__x86_64__)
#define CORVAN_CRC_X86_64 1
#endif

namespace corvan {

namespace {

constexpr std::uint32_t POLY = 0xEDB88320u;  // reflected 0x04C11DB7

using Tables = std::array<std::array<std::uint32_t, 256>, 16>;

constexpr Tables make_tables() {
    Tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ POLY : c >> 1;
        t[0][i] = c;
    }
    for (std::size_t s = 1; s < 16; ++s)
        for (std::size_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
    return t;
}

constexpr Tables TABLES = make_tables();

inline std::uint32_t load_le32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

// Internal (non-inverted) running value.
std::uint32_t slice16_raw(const std::uint8_t* p, std::size_t len, std::uint32_t c) {
    const auto& t = TABLES;
    while (len >= 16) {
        const std::uint32_t a = load_le32(p) ^ c;
        const std::uint32_t b = load_le32(p + 4);
        const std::uint32_t d = load_le32(p + 8);
        const std::uint32_t e = load_le32(p + 12);
        c = t[15][a & 0xFF] ^ t[14][(a >> 8) & 0xFF] ^ t[13][(a >> 16) & 0xFF] ^ t[12][a >> 24] ^
            t[11][b & 0xFF] ^ t[10][(b >> 8) & 0xFF] ^ t[9][(b >> 16) & 0xFF] ^ t[8][b >> 24] ^
            t[7][d & 0xFF] ^ t[6][(d >> 8) & 0xFF] ^ t[5][(d >> 16) & 0xFF] ^ t[4][d >> 24] ^
            t[3][e & 0xFF] ^ t[2][(e >> 8) & 0xFF] ^ t[1][(e >> 16) & 0xFF] ^ t[0][e >> 24];
        p += 16;
        len -= 16;
    }
    while (len--) c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    return c;
}

#ifdef CORVAN_CRC_X86
__attribute__((target("pclmul,sse4.1"))) std::uint32_t clmul_finish(__m128i x1, const std::uint8_t* buf,
                                                                      std::size_t len);

// Folding with carry-less multiplication: four 128-bit lanes are folded 64 bytes at
// a time, then merged into one lane, reduced to 64 and finally (Barrett) to 32 bits.
// The constants are x^k mod P in the bit-reflected domain for the distances used.
// `len` is a multiple of 16 and at least 64; `c` is the internal running value.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t clmul_raw(const std::uint8_t* buf, std::size_t len,
                                                                    std::uint32_t c) {
    alignas(16) static const std::uint64_t k1k2[] = {0x0154442bd4ull, 0x01c6e41596ull};
    alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0ull, 0x00ccaa009eull};

    __m128i x0, x1, x2, x3, x4, x5, x6, x7, x8, y5, y6, y7, y8;
    x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
    x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
    x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
    x4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
    x1 = _mm_xor_si128(x1, _mm_cvtsi32_si128(static_cast<int>(c)));
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k1k2));
    buf += 64;
    len -= 64;

    while (len >= 64) {
        x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x6 = _mm_clmulepi64_si128(x2, x0, 0x00);
        x7 = _mm_clmulepi64_si128(x3, x0, 0x00);
        x8 = _mm_clmulepi64_si128(x4, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x2 = _mm_clmulepi64_si128(x2, x0, 0x11);
        x3 = _mm_clmulepi64_si128(x3, x0, 0x11);
        x4 = _mm_clmulepi64_si128(x4, x0, 0x11);
        y5 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x00));
        y6 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x10));
        y7 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x20));
        y8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf + 0x30));
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x5), y5);
        x2 = _mm_xor_si128(_mm_xor_si128(x2, x6), y6);
        x3 = _mm_xor_si128(_mm_xor_si128(x3, x7), y7);
        x4 = _mm_xor_si128(_mm_xor_si128(x4, x8), y8);
        buf += 64;
        len -= 64;
    }

    // Four lanes into one.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x3), x5);
    x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
    x1 = _mm_xor_si128(_mm_xor_si128(x1, x4), x5);
    return clmul_finish(x1, buf, len);
}

// One 128-bit lane, the remaining 16-byte blocks and the reduction to 32 bits.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t clmul_finish(__m128i x1, const std::uint8_t* buf,
                                                                      std::size_t len) {
    alignas(16) static const std::uint64_t k3k4[] = {0x01751997d0ull, 0x00ccaa009eull};
    alignas(16) static const std::uint64_t k5k0[] = {0x0163cd6124ull, 0x0000000000ull};
    alignas(16) static const std::uint64_t poly[] = {0x01db710641ull, 0x01f7011641ull};
    __m128i x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(k3k4));
    __m128i x2, x3, x5;

    while (len >= 16) {
        x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(buf));
        x5 = _mm_clmulepi64_si128(x1, x0, 0x00);
        x1 = _mm_clmulepi64_si128(x1, x0, 0x11);
        x1 = _mm_xor_si128(_mm_xor_si128(x1, x2), x5);
        buf += 16;
        len -= 16;
    }

    // 128 -> 64 bits.
    x2 = _mm_clmulepi64_si128(x1, x0, 0x10);
    x3 = _mm_setr_epi32(~0, 0, ~0, 0);
    x1 = _mm_srli_si128(x1, 8);
    x1 = _mm_xor_si128(x1, x2);
    x0 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(k5k0));
    x2 = _mm_srli_si128(x1, 4);
    x1 = _mm_and_si128(x1, x3);
    x1 = _mm_clmulepi64_si128(x1, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);

    // Barrett reduction to 32 bits.
    x0 = _mm_load_si128(reinterpret_cast<const __m128i*>(poly));
    x2 = _mm_and_si128(x1, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x10);
    x2 = _mm_and_si128(x2, x3);
    x2 = _mm_clmulepi64_si128(x2, x0, 0x00);
    x1 = _mm_xor_si128(x1, x2);
    return static_cast<std::uint32_t>(_mm_extract_epi32(x1, 1));
}

// The same folding on 256-bit registers (VPCLMULQDQ): eight 128-bit lanes, 128 bytes
// per step, then merged lane by lane. `len` is a multiple of 16 and at least 256.
__attribute__((target("avx2,vpclmulqdq,pclmul,sse4.1"))) std::uint32_t vclmul_raw(const std::uint8_t* buf,
                                                                                   std::size_t len,
                                                                                   std::uint32_t c) {
    const __m256i k = _mm256_setr_epi64x(0x01e88ef372ll, 0x014a7fe880ll, 0x01e88ef372ll, 0x014a7fe880ll);
    __m256i y0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 0x00));
    __m256i y1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 0x20));
    __m256i y2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 0x40));
    __m256i y3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 0x60));
    y0 = _mm256_xor_si256(y0, _mm256_zextsi128_si256(_mm_cvtsi32_si128(static_cast<int>(c))));
    buf += 128;
    len -= 128;
    while (len >= 128) {
        y0 = _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(y0, k, 0x00), _mm256_clmulepi64_epi128(y0, k, 0x11)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 0x00)));
        y1 = _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(y1, k, 0x00), _mm256_clmulepi64_epi128(y1, k, 0x11)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 0x20)));
        y2 = _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(y2, k, 0x00), _mm256_clmulepi64_epi128(y2, k, 0x11)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 0x40)));
        y3 = _mm256_xor_si256(_mm256_xor_si256(_mm256_clmulepi64_epi128(y3, k, 0x00), _mm256_clmulepi64_epi128(y3, k, 0x11)),
                              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + 0x60)));
        buf += 128;
        len -= 128;
    }
    // Eight lanes, in data order, into one.
    const __m128i lanes[8] = {_mm256_castsi256_si128(y0), _mm256_extracti128_si256(y0, 1),
                              _mm256_castsi256_si128(y1), _mm256_extracti128_si256(y1, 1),
                              _mm256_castsi256_si128(y2), _mm256_extracti128_si256(y2, 1),
                              _mm256_castsi256_si128(y3), _mm256_extracti128_si256(y3, 1)};
    const __m128i k34 = _mm_setr_epi32(0x751997d0, 0x1, static_cast<int>(0xccaa009eu), 0x0);
    __m128i x = lanes[0];
    for (int i = 1; i < 8; ++i)
        x = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k34, 0x00), _mm_clmulepi64_si128(x, k34, 0x11)),
                          lanes[i]);
    return clmul_finish(x, buf, len);
}

#ifdef CORVAN_CRC_X86_64
// The same folding on 512-bit registers (AVX-512 with VPCLMULQDQ): sixteen 128-bit
// lanes, 256 bytes per step, then four registers into one (crc32_fold::finish() does
// the rest). `len` is at least 256; returns the CRC as crc32() does.
CORVAN_CRC_FOLD512 std::uint32_t vclmul512(const std::uint8_t* buf, std::size_t len, std::uint32_t crc) {
    using crc32_fold::fold;
    const __m512i k256 = _mm512_set4_epi64(0x01322d1430ll, 0x011542778all, 0x01322d1430ll, 0x011542778all);
    const __m512i k64 = crc32_fold::k64();
    __m512i z0 = crc32_fold::start(buf, crc);
    __m512i z1 = _mm512_loadu_si512(buf + 0x40);
    __m512i z2 = _mm512_loadu_si512(buf + 0x80);
    __m512i z3 = _mm512_loadu_si512(buf + 0xC0);
    buf += 256;
    len -= 256;
    while (len >= 256) {
        z0 = fold(z0, k256, _mm512_loadu_si512(buf + 0x00));
        z1 = fold(z1, k256, _mm512_loadu_si512(buf + 0x40));
        z2 = fold(z2, k256, _mm512_loadu_si512(buf + 0x80));
        z3 = fold(z3, k256, _mm512_loadu_si512(buf + 0xC0));
        buf += 256;
        len -= 256;
    }
    return crc32_fold::finish(fold(fold(fold(z0, k64, z1), k64, z2), k64, z3), buf, len);
}

bool detect_vclmul512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("vpclmulqdq");
}
#endif

bool detect_vclmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq") &&
           __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

bool detect_clmul() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}
#endif

#ifdef CORVAN_CRC_X86
// A folding kernel over the whole 16-byte blocks of a buffer of at least `min_len`
// bytes, `tail` (a narrower kernel) over the rest.
using RawFn = std::uint32_t (*)(const std::uint8_t*, std::size_t, std::uint32_t);
using CrcFn = std::uint32_t (*)(const void*, std::size_t, std::uint32_t);
std::uint32_t folded(RawFn raw, std::size_t min_len, const void* data, std::size_t len, std::uint32_t crc, CrcFn tail) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (len >= min_len) {
        const std::size_t bulk = len & ~static_cast<std::size_t>(15);
        crc = ~raw(p, bulk, ~crc);
        p += bulk;
        len -= bulk;
    }
    return tail(p, len, crc);
}
#endif

#ifdef CORVAN_CRC_X86
const bool HAVE_CLMUL = detect_clmul();
const bool HAVE_VCLMUL = HAVE_CLMUL && detect_vclmul();
#ifdef CORVAN_CRC_X86_64
const bool HAVE_VCLMUL512 = HAVE_VCLMUL && detect_vclmul512();
#else
const bool HAVE_VCLMUL512 = false;
#endif
#else
const bool HAVE_CLMUL = false;
const bool HAVE_VCLMUL = false;
const bool HAVE_VCLMUL512 = false;
#endif

// GF(2) arithmetic modulo P for crc32_combine (reflected bit order: bit 31 is x^0).
std::uint32_t multmodp(std::uint32_t a, std::uint32_t b) {
    std::uint32_t m = 1u << 31, p = 0;
    for (;;) {
        if (a & m) {
            p ^= b;
            if ((a & (m - 1)) == 0) break;
        }
        m >>= 1;
        b = (b & 1) ? (b >> 1) ^ POLY : b >> 1;
    }
    return p;
}

// X2N[k] = x^(2^k) mod P.
constexpr std::array<std::uint32_t, 32> make_x2n() {
    std::array<std::uint32_t, 32> t{};
    std::uint32_t p = 1u << 30;  // x^1
    t[0] = p;
    for (std::size_t n = 1; n < 32; ++n) {
        // p = p * p mod P
        std::uint32_t a = p, b = p, m = 1u << 31, r = 0;
        for (;;) {
            if (a & m) {
                r ^= b;
                if ((a & (m - 1)) == 0) break;
            }
            m >>= 1;
            b = (b & 1) ? (b >> 1) ^ POLY : b >> 1;
        }
        t[n] = p = r;
    }
    return t;
}

constexpr std::array<std::uint32_t, 32> X2N = make_x2n();

// x^(n * 2^k) mod P.
std::uint32_t x2nmodp(std::size_t n, unsigned k) {
    std::uint32_t p = 1u << 31;  // x^0
    while (n) {
        if (n & 1) p = multmodp(X2N[k & 31], p);
        n >>= 1;
        ++k;
    }
    return p;
}

}  // namespace

namespace crc32_detail {

std::uint32_t crc32_bytewise(const void* data, std::size_t len, std::uint32_t crc) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    std::uint32_t c = ~crc;
    for (std::size_t i = 0; i < len; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ POLY : c >> 1;
    }
    return ~c;
}

std::uint32_t crc32_slice16(const void* data, std::size_t len, std::uint32_t crc) {
    return ~slice16_raw(static_cast<const std::uint8_t*>(data), len, ~crc);
}

std::uint32_t crc32_vclmul(const void* data, std::size_t len, std::uint32_t crc) {
#ifdef CORVAN_CRC_X86
    return folded(vclmul_raw, 256, data, len, crc, crc32_clmul);
#else
    return crc32_clmul(data, len, crc);
#endif
}

bool vclmul_available() { return HAVE_VCLMUL; }

std::uint32_t crc32_vclmul512(const void* data, std::size_t len, std::uint32_t crc) {
#ifdef CORVAN_CRC_X86_64
    if (len >= 256) return vclmul512(static_cast<const std::uint8_t*>(data), len, crc);
#endif
    return crc32_clmul(data, len, crc);
}

bool vclmul512_available() { return HAVE_VCLMUL512; }

std::uint32_t crc32_clmul(const void* data, std::size_t len, std::uint32_t crc) {
#ifdef CORVAN_CRC_X86
    return folded(clmul_raw, 64, data, len, crc, crc32_slice16);
#else
    return crc32_slice16(data, len, crc);
#endif
}

bool clmul_available() { return HAVE_CLMUL; }

const char* kernel_name() {
    return HAVE_VCLMUL512 ? "vpclmul512" : HAVE_VCLMUL ? "vpclmul" : HAVE_CLMUL ? "pclmul" : "slice16";
}

}  // namespace crc32_detail

#ifdef CORVAN_CRC_X86_64
namespace crc32_fold {

CORVAN_CRC_FOLD512 std::uint32_t finish(const __m512i& state, const std::uint8_t* rest, std::size_t len) {
    __m512i z = state;
    while (len >= 64) {
        z = fold(z, k64(), _mm512_loadu_si512(rest));
        rest += 64;
        len -= 64;
    }
    // Four lanes, in data order, into one; then the 16-byte blocks and the reduction.
    const __m128i k16 = _mm_setr_epi32(0x751997d0, 0x1, static_cast<int>(0xccaa009eu), 0x0);
    __m128i x = _mm512_castsi512_si128(z);
    const __m128i lanes[3] = {_mm512_maskz_extracti32x4_epi32(0xF, z, 1), _mm512_maskz_extracti32x4_epi32(0xF, z, 2),
                              _mm512_maskz_extracti32x4_epi32(0xF, z, 3)};
    for (const __m128i& lane : lanes)
        x = _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k16, 0x00), _mm_clmulepi64_si128(x, k16, 0x11)), lane);
    const std::size_t bulk = len & ~static_cast<std::size_t>(15);
    const std::uint32_t c = clmul_finish(x, rest, bulk);
    return crc32_detail::crc32_clmul(rest + bulk, len - bulk, ~c);
}

}  // namespace crc32_fold
#endif

std::uint32_t crc32(const void* data, std::size_t len, std::uint32_t crc) {
    if (HAVE_VCLMUL512) return crc32_detail::crc32_vclmul512(data, len, crc);
    if (HAVE_VCLMUL) return crc32_detail::crc32_vclmul(data, len, crc);
    if (HAVE_CLMUL) return crc32_detail::crc32_clmul(data, len, crc);
    return crc32_detail::crc32_slice16(data, len, crc);
}

std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::size_t len_b) {
    return multmodp(x2nmodp(len_b, 3), crc_a) ^ crc_b;
}

std::string crc32_hex(std::uint32_t crc) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string s(8, '0');
    for (int i = 7; i >= 0; --i) {
        s[static_cast<std::size_t>(i)] = DIGITS[crc & 0xF];
        crc >>= 4;
    }
    return s;
}

bool parse_crc32_hex(std::string_view text, std::uint32_t& crc) {
    if (text.empty() || text.size() > 8) return false;
    std::uint32_t v = 0;
    for (char ch : text) {
        int d;
        if (ch >= '0' && ch <= '9') d = ch - '0';
        else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
        else return false;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    crc = v;
    return true;
}

}  // namespace corvan
