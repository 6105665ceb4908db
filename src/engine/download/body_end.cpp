/*
 * Searches for the five-byte terminator by looking for its middle pair, LF then ".", and checking
 * the bytes around each hit. The vector scans compare the input with itself shifted by one byte,
 * visit candidates in ascending order and leave the tail to the scalar search, so the paths agree
 * on the first match. A terminator cut off by the end of the range gives npos, so a later call
 * must include its first bytes again.
 */
#include "engine/download/body_end.h"

#include <cstdint>
#include <cstring>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVAN_BODY_END_X86 1
#endif

namespace corvan {

namespace {

constexpr std::size_t npos = std::string::npos;

// A pair LF "." at `at` (the LF) is the terminator when CR comes before it and
// CR LF after it, all inside the range.
inline bool terminator_at(const char* p, std::size_t n, std::size_t at) {
    // In "ab\r\n.\r\n" (n = 7) the LF is at 3: 3 + 3 < 7 holds, the neighbours match, and the
    // scans return at - 1 = 2, the offset of the CR.
    return at >= 1 && at + 3 < n && p[at - 1] == '\r' && p[at + 2] == '\r' && p[at + 3] == '\n';
}

std::size_t scalar_from(const char* p, std::size_t n, std::size_t i) {
    // Keeps n - i from wrapping around.
    if (i >= n) return npos;
    const void* hit = ::memmem(p + i, n - i, "\r\n.\r\n", 5);
    return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - p) : npos;
}

#if defined(CORVAN_BODY_END_X86)

__attribute__((target("sse2"))) std::size_t sse2_scan(const char* p, std::size_t n) {
    std::size_t i = 0;
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i dot = _mm_set1_epi8('.');
    // The second load starts one byte later, so a turn reads 17 bytes although it advances by 16.
    while (i + 17 <= n) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, lf), _mm_cmpeq_epi8(b, dot))));
        while (mask) {
            const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
            if (terminator_at(p, n, at)) return at - 1;
            // Clears the lowest set bit, moving on to the next candidate.
            mask &= mask - 1;
        }
        i += 16;
    }
    // The CR of a terminator whose LF starts the rest lies one byte back.
    return scalar_from(p, n, i > 0 ? i - 1 : 0);
}

// 64 bytes a turn: both halves' LF "." pairs are tested together, so a block
// without one costs a single branch.
__attribute__((target("avx2"))) std::size_t avx2_scan(const char* p, std::size_t n) {
    std::size_t i = 0;
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i dot = _mm256_set1_epi8('.');
    while (i + 65 <= n) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 33));
        const __m256i m0 = _mm256_and_si256(_mm256_cmpeq_epi8(a0, lf), _mm256_cmpeq_epi8(b0, dot));
        const __m256i m1 = _mm256_and_si256(_mm256_cmpeq_epi8(a1, lf), _mm256_cmpeq_epi8(b1, dot));
        if (!_mm256_testz_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m0, m1))) {
            // movemask returns an int, negative when lane 31 matches; without the cast to 32
            // unsigned bits, widening would set the upper half too. Bits 32 to 63 then stand for
            // the second register, so ctz gives the offset within the 64 bytes.
            auto mask = static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(m0))) |
                        (static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(m1))) << 32);
            while (mask) {
                const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(mask));
                if (terminator_at(p, n, at)) return at - 1;
                mask &= mask - 1;
            }
        }
        i += 64;
    }
    // Each LF before i was already checked against the whole range, so only a terminator whose CR
    // is at i - 1 or later can remain.
    return scalar_from(p, n, i > 0 ? i - 1 : 0);
}

bool cpu_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

#endif

}  // namespace

BodyEndPath body_end_path() {
#if defined(CORVAN_BODY_END_X86)
    return cpu_has_avx2() ? BodyEndPath::Avx2 : BodyEndPath::Sse2;
#else
    return BodyEndPath::Scalar;
#endif
}

std::size_t find_body_end(const char* p, std::size_t n, BodyEndPath path) {
#if defined(CORVAN_BODY_END_X86)
    if (path == BodyEndPath::Avx2 && cpu_has_avx2()) return avx2_scan(p, n);
    // Also takes an Avx2 request on a CPU without it, where running avx2_scan would be an illegal
    // instruction.
    if (path != BodyEndPath::Scalar) return sse2_scan(p, n);
#else
    (void)path;
#endif
    return scalar_from(p, n, 0);
}

std::size_t find_body_end(const char* p, std::size_t n) {
#if defined(CORVAN_BODY_END_X86)
    static const BodyEndPath best = body_end_path();
    return find_body_end(p, n, best);
#else
    return scalar_from(p, n, 0);
#endif
}

}  // namespace corvan
