#pragma once

// CRC-32 folding on 512-bit registers, shared by crc32.cpp and the kernels that take
// the CRC of data while they produce it (yenc_avx512.cpp): the running state is one
// register of four 128-bit lanes that is folded over the next 64 bytes at a time.
// Everything here needs AVX-512 F/BW/VL and VPCLMULQDQ (see
// crc32_detail::vclmul512_available()); no state is shared.

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>

#define CORVAN_CRC_FOLD512 __attribute__((target("avx512f,avx512bw,avx512vl,vpclmulqdq,pclmul,sse4.1")))

namespace corvan::crc32_fold {

// Per lane x^(512+32) and x^(512-32) mod P (bit-reflected): folds over 64 bytes.
CORVAN_CRC_FOLD512 inline __m512i k64() {
    return _mm512_set4_epi64(0x01c6e41596ll, 0x0154442bd4ll, 0x01c6e41596ll, 0x0154442bd4ll);
}

// Each 128-bit lane of x times k (both halves) xor data, in one ternary logic step.
CORVAN_CRC_FOLD512 inline __m512i fold(__m512i x, __m512i k, __m512i data) {
    return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), data,
                                     0x96);
}

// State after the first 64 bytes at p, continuing from `crc` (as crc32() takes it).
CORVAN_CRC_FOLD512 inline __m512i start(const std::uint8_t* p, std::uint32_t crc) {
    return _mm512_xor_si512(_mm512_loadu_si512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
}

// CRC (as crc32() returns it) of everything folded into `state` followed by
// rest[0, len).
CORVAN_CRC_FOLD512 std::uint32_t finish(const __m512i& state, const std::uint8_t* rest, std::size_t len);

}  // namespace corvan::crc32_fold

#endif
