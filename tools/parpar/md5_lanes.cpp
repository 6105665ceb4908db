// Eight MD5 chains side by side in AVX2 vectors: lane i of each state vector is the
// state of buffer i, and word j of the current block of every buffer is gathered into
// one vector by an 8 x 8 transpose of 32-bit words. Buffers of fewer than eight lanes
// repeat the first buffer in the unused lanes. The last block(s), with MD5's padding,
// are built per buffer in a small local area and run through the same rounds.
//
// Compiled with function target attributes (no file-wide pragma, so any compiler
// builds it); the vector path runs only when the CPU has AVX2.

#include "md5_lanes.h"

#include <immintrin.h>

#include <array>
#include <cmath>
#include <cstring>

#define CORVAN_MD5_AVX2 __attribute__((target("avx2")))

namespace corvan::par2 {

namespace {

constexpr std::size_t BLOCK = 64;

// The additive constants: floor(|sin(i + 1)| * 2^32).
const std::array<std::uint32_t, 64>& constants() {
    static const std::array<std::uint32_t, 64> k = [] {
        std::array<std::uint32_t, 64> t{};
        for (std::size_t i = 0; i < 64; ++i) {
            t[i] = static_cast<std::uint32_t>(std::floor(std::fabs(std::sin(static_cast<double>(i + 1))) * 4294967296.0));
        }
        return t;
    }();
    return k;
}

struct State {
    __m256i a, b, c, d;
};

template <int S>
CORVAN_MD5_AVX2 inline __m256i rotl(__m256i x) {
    return _mm256_or_si256(_mm256_slli_epi32(x, S), _mm256_srli_epi32(x, 32 - S));
}

// Word j of eight 32-byte rows: rows[i] holds words 0..7 of buffer i's half block.
CORVAN_MD5_AVX2 inline void transpose8(__m256i* r) {
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]);
    const __m256i t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]);
    const __m256i t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]);
    const __m256i t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]);
    const __m256i t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2);
    const __m256i u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3);
    const __m256i u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6);
    const __m256i u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7);
    const __m256i u7 = _mm256_unpackhi_epi64(t5, t7);
    r[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    r[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    r[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    r[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    r[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    r[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    r[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    r[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// a = b + ((a + f(b, c, d) + word + constant) <<< S), with f the round's function.
template <int S>
CORVAN_MD5_AVX2 inline void finish_step(__m256i& a, __m256i b, __m256i f, __m256i word, std::uint32_t k) {
    const __m256i sum =
        _mm256_add_epi32(_mm256_add_epi32(a, f), _mm256_add_epi32(word, _mm256_set1_epi32(static_cast<int>(k))));
    a = _mm256_add_epi32(b, rotl<S>(sum));
}

template <int S>
CORVAN_MD5_AVX2 inline void step_f(__m256i& a, __m256i b, __m256i c, __m256i d, __m256i w, std::uint32_t k) {
    finish_step<S>(a, b, _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d))), w, k);
}

template <int S>
CORVAN_MD5_AVX2 inline void step_g(__m256i& a, __m256i b, __m256i c, __m256i d, __m256i w, std::uint32_t k) {
    finish_step<S>(a, b, _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c))), w, k);
}

template <int S>
CORVAN_MD5_AVX2 inline void step_h(__m256i& a, __m256i b, __m256i c, __m256i d, __m256i w, std::uint32_t k) {
    finish_step<S>(a, b, _mm256_xor_si256(_mm256_xor_si256(b, c), d), w, k);
}

template <int S>
CORVAN_MD5_AVX2 inline void step_i(__m256i& a, __m256i b, __m256i c, __m256i d, __m256i w, std::uint32_t k) {
    const __m256i not_d = _mm256_xor_si256(d, _mm256_set1_epi32(-1));
    finish_step<S>(a, b, _mm256_xor_si256(c, _mm256_or_si256(b, not_d)), w, k);
}

// One 64-byte block of each of the eight buffers (block[i] points at buffer i's).
CORVAN_MD5_AVX2 void compress(State& s, const std::uint8_t* const* block, const std::uint32_t* k) {
    __m256i m[16];
    for (int half = 0; half < 2; ++half) {
        for (int i = 0; i < 8; ++i) {
            m[8 * half + i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block[i] + 32 * half));
        }
        transpose8(m + 8 * half);
    }
    __m256i a = s.a, b = s.b, c = s.c, d = s.d;
    // Four steps at a time; the roles of a, b, c and d turn by one each step.
    for (int i = 0; i < 16; i += 4) {
        step_f<7>(a, b, c, d, m[i], k[i]);
        step_f<12>(d, a, b, c, m[i + 1], k[i + 1]);
        step_f<17>(c, d, a, b, m[i + 2], k[i + 2]);
        step_f<22>(b, c, d, a, m[i + 3], k[i + 3]);
    }
    for (int i = 16; i < 32; i += 4) {
        step_g<5>(a, b, c, d, m[(5 * i + 1) % 16], k[i]);
        step_g<9>(d, a, b, c, m[(5 * i + 6) % 16], k[i + 1]);
        step_g<14>(c, d, a, b, m[(5 * i + 11) % 16], k[i + 2]);
        step_g<20>(b, c, d, a, m[(5 * i + 16) % 16], k[i + 3]);
    }
    for (int i = 32; i < 48; i += 4) {
        step_h<4>(a, b, c, d, m[(3 * i + 5) % 16], k[i]);
        step_h<11>(d, a, b, c, m[(3 * i + 8) % 16], k[i + 1]);
        step_h<16>(c, d, a, b, m[(3 * i + 11) % 16], k[i + 2]);
        step_h<23>(b, c, d, a, m[(3 * i + 14) % 16], k[i + 3]);
    }
    for (int i = 48; i < 64; i += 4) {
        step_i<6>(a, b, c, d, m[(7 * i) % 16], k[i]);
        step_i<10>(d, a, b, c, m[(7 * i + 7) % 16], k[i + 1]);
        step_i<15>(c, d, a, b, m[(7 * i + 14) % 16], k[i + 2]);
        step_i<21>(b, c, d, a, m[(7 * i + 21) % 16], k[i + 3]);
    }
    s.a = _mm256_add_epi32(s.a, a);
    s.b = _mm256_add_epi32(s.b, b);
    s.c = _mm256_add_epi32(s.c, c);
    s.d = _mm256_add_epi32(s.d, d);
}

}  // namespace

bool md5_lanes_have_avx2() {
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
    return avx2;
}

void md5_lanes_serial(const std::uint8_t* const* data, std::size_t count, std::size_t size, Md5Hash* out) {
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = md5_of(data[i], size);
    }
}

// ---- Eight messages of one length, piece by piece ------------------------------------

namespace {

CORVAN_MD5_AVX2 inline State load_state(const std::uint32_t (&w)[4][MD5_LANES]) {
    return {_mm256_load_si256(reinterpret_cast<const __m256i*>(w[0])),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(w[1])),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(w[2])),
            _mm256_load_si256(reinterpret_cast<const __m256i*>(w[3]))};
}

CORVAN_MD5_AVX2 inline void store_state(std::uint32_t (&w)[4][MD5_LANES], const State& s) {
    _mm256_store_si256(reinterpret_cast<__m256i*>(w[0]), s.a);
    _mm256_store_si256(reinterpret_cast<__m256i*>(w[1]), s.b);
    _mm256_store_si256(reinterpret_cast<__m256i*>(w[2]), s.c);
    _mm256_store_si256(reinterpret_cast<__m256i*>(w[3]), s.d);
}

}  // namespace

Md5LaneStream::Md5LaneStream() {
    constexpr std::uint32_t iv[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    for (int w = 0; w < 4; ++w) {
        for (std::size_t i = 0; i < MD5_LANES; ++i) {
            _state[w][i] = iv[w];
        }
    }
}

CORVAN_MD5_AVX2 void Md5LaneStream::update(const std::uint8_t* const* data, std::size_t count, std::size_t size) {
    if (count == 0 || size == 0) {
        return;
    }
    const std::uint32_t* k = constants().data();
    const std::uint8_t* lane[MD5_LANES];
    for (std::size_t i = 0; i < MD5_LANES; ++i) {
        lane[i] = data[i < count ? i : 0];  // unused lanes repeat the first message
    }
    State s = load_state(_state);
    const std::size_t whole = size / BLOCK * BLOCK;
    const std::uint8_t* at[MD5_LANES];
    for (std::size_t pos = 0; pos < whole; pos += BLOCK) {
        for (std::size_t i = 0; i < MD5_LANES; ++i) {
            at[i] = lane[i] + pos;
        }
        compress(s, at, k);
    }
    store_state(_state, s);
    _rest = size - whole;  // kept for finish(): only the last piece may end mid-block
    for (std::size_t i = 0; i < MD5_LANES; ++i) {
        std::memcpy(_tail[i], lane[i] + whole, _rest);
    }
    _total += size;
}

// The rest of each message, 0x80, zeros and the length in bits: one or two blocks.
CORVAN_MD5_AVX2 void Md5LaneStream::finish(std::size_t count, Md5Hash* out) {
    const std::uint32_t* k = constants().data();
    const std::size_t tail = _rest + 1 + 8 <= BLOCK ? BLOCK : 2 * BLOCK;
    const std::uint64_t bits = _total * 8;
    for (std::size_t i = 0; i < MD5_LANES; ++i) {
        std::memset(_tail[i] + _rest, 0, sizeof _tail[i] - _rest);
        _tail[i][_rest] = 0x80;
        for (int b = 0; b < 8; ++b) {
            _tail[i][tail - 8 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
        }
    }
    State s = load_state(_state);
    const std::uint8_t* at[MD5_LANES];
    for (std::size_t pos = 0; pos < tail; pos += BLOCK) {
        for (std::size_t i = 0; i < MD5_LANES; ++i) {
            at[i] = _tail[i] + pos;
        }
        compress(s, at, k);
    }
    store_state(_state, s);
    for (std::size_t i = 0; i < count; ++i) {
        for (int w = 0; w < 4; ++w) {
            for (int b = 0; b < 4; ++b) {
                out[i][4 * w + b] = static_cast<std::uint8_t>(_state[w][i] >> (8 * b));
            }
        }
    }
}

void md5_lanes_avx2(const std::uint8_t* const* data, std::size_t count, std::size_t size, Md5Hash* out) {
    if (count == 0) {
        return;
    }
    Md5LaneStream stream;
    stream.update(data, count, size);
    stream.finish(count, out);
}

void md5_lanes(const std::uint8_t* const* data, std::size_t count, std::size_t size, Md5Hash* out) {
    (md5_lanes_have_avx2() ? md5_lanes_avx2 : md5_lanes_serial)(data, count, size, out);
}

}  // namespace corvan::par2
