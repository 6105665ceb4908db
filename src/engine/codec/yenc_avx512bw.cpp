// AVX-512 kernels of the yEnc encoder and decoder for processors without VBMI2
// (AVX-512 F/BW/VL, BMI2): the 64-byte masks of AVX-512 BW, bytes compacted and
// spread out through the shuffle tables of yenc_tables.h. The decoder leaves the CRC
// to its caller (such processors have no VPCLMULQDQ either). Compiled with
// function-level target attributes; yenc.cpp calls them only when the processor
// reports all of these. Free of shared state.

#include "engine/codec/yenc.h"
#include "engine/codec/yenc_internal.h"

#if defined(__x86_64__)
#define CORVAN_YENC512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,bmi,bmi2,popcnt")))
#include "engine/codec/yenc_avx512_common.h"
#include "engine/codec/yenc_tables.h"
#endif

namespace corvan {

#ifdef CORVAN_YENC512
namespace yenc_internal {
namespace {

// The low 256 bits (_mm512_castsi512_si256() trips a false uninitialised-value
// warning in GCC 12's headers).
CORVAN_YENC512 inline __m256i low_half(__m512i v) {
    const auto q = reinterpret_cast<__v8di>(v);
    return reinterpret_cast<__m256i>(__builtin_shufflevector(q, q, 0, 1, 2, 3));
}

struct TableOps {
    CORVAN_YENC512 static std::uint8_t* compress_store(std::uint8_t* o, __m512i d, std::uint64_t keep) {
        o = yenc_tables::compress_store(low_half(d), static_cast<std::uint32_t>(keep), o);
        return yenc_tables::compress_store(_mm512_maskz_extracti64x4_epi64(0xF, d, 1),
                                           static_cast<std::uint32_t>(keep >> 32), o);
    }

    // The text is written through the tables; at a line end the characters after the
    // cut are read back and written two places on, to make room for CR LF.
    CORVAN_YENC512 static void encode_step(__m512i v, std::uint32_t escm, std::uint32_t count, EncodeState& s) {
        const StepShape shape = step_shape(escm, count);
        std::uint8_t* o = s.o;
        yenc_tables::expand_store(low_half(v), escm, o);
        const int need = YENC_LINE_LENGTH - s.line_len;  // 1..128
        if (shape.len < need) {
            s.o = o + shape.len;
            s.line_len += shape.len;
            return;
        }
        const int cut = line_cut(shape.data, need);
        const __mmask64 rest = _bzhi_u64(~0ull, static_cast<unsigned>(shape.len - cut));
        _mm512_mask_storeu_epi8(o + cut + 2, rest, _mm512_maskz_loadu_epi8(rest, o + cut));
        o[cut] = '\r';
        o[cut + 1] = '\n';
        s.o = o + shape.len + 2;
        s.line_len = shape.len - cut;
    }
};

}  // namespace

CORVAN_YENC512 const std::uint8_t* data_kernel_avx512bw(const std::uint8_t* p, const std::uint8_t* end,
                                                        const std::uint8_t* limit, std::uint8_t*& out, bool& esc,
                                                        CrcCursor* crc) {
    return decode<TableOps, NoCrc>(p, end, limit, out, esc, crc);
}

}  // namespace yenc_internal

namespace yenc_detail {

CORVAN_YENC512 std::size_t encode_avx512bw(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    return yenc_internal::encode<yenc_internal::TableOps>(in, n, out);
}

}  // namespace yenc_detail

#else  // no x86-64: the entry points fall back to the scalar kernels (never chosen)

namespace yenc_internal {
const std::uint8_t* data_kernel_avx512bw(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t* limit,
                                         std::uint8_t*& out, bool& esc, CrcCursor* crc) {
    return data_kernel_scalar(p, end, limit, out, esc, crc);
}
}  // namespace yenc_internal
namespace yenc_detail {
std::size_t encode_avx512bw(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    return encode_scalar(in, n, out);
}
}  // namespace yenc_detail

#endif

}  // namespace corvan
