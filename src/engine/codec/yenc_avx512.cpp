// AVX-512 kernels of the yEnc encoder and decoder with VBMI2: AVX-512 F/BW/VL, the
// VBMI2 byte compress and expand instructions, VPCLMULQDQ for the CRC the decoder
// takes on the way, BMI2 for the bit deposits. Compiled with function-level target
// attributes, so the rest of the program needs no special compiler flags; yenc.cpp
// calls them only when the processor reports all of these. Free of shared state.

#include "engine/codec/yenc.h"
#include "engine/codec/yenc_internal.h"

#if defined(__x86_64__)
#define CORVAN_YENC512 \
    __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi2,vpclmulqdq,pclmul,sse4.1,bmi,bmi2,popcnt")))
#include "engine/codec/crc32_fold.h"
#include "engine/codec/yenc_avx512_common.h"
#endif

namespace corvan {

#ifdef CORVAN_YENC512
namespace yenc_internal {
namespace {

struct Vbmi2Ops {
    CORVAN_YENC512 static std::uint8_t* compress_store(std::uint8_t* o, __m512i d, std::uint64_t keep) {
        _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, d));
        return o + _mm_popcnt_u64(keep);
    }

    // The text is built in a register: the bytes spread out to their output places,
    // the "=" filled in around them.
    CORVAN_YENC512 static void encode_step(__m512i v, std::uint32_t escm, std::uint32_t count, EncodeState& s) {
        const StepShape shape = step_shape(escm, count);
        const __m512i text = _mm512_mask_expand_epi8(_mm512_set1_epi8('='), shape.data, v);
        std::uint8_t* o = s.o;
        _mm512_storeu_si512(o, text);
        const int need = YENC_LINE_LENGTH - s.line_len;  // 1..128
        if (shape.len < need) {
            // Most steps. (A branch-free form that always runs the line end below, with
            // an empty mask, measured slower: it puts the line end on every step's path.)
            s.o = o + shape.len;
            s.line_len += shape.len;
            return;
        }
        // The characters after the cut move two places on to make room for CR LF.
        const int cut = line_cut(shape.data, need);
        _mm512_mask_storeu_epi8(o + 2, ~_bzhi_u64(~0ull, static_cast<unsigned>(cut)), text);
        o[cut] = '\r';
        o[cut + 1] = '\n';
        s.o = o + shape.len + 2;
        s.line_len = shape.len - cut;
    }
};

// Output bytes the CRC folding stays behind the output: bytes stored a few steps
// before may not have left the store buffer yet, and reading them back would stall.
constexpr std::ptrdiff_t FOLD_LAG = 512;

// The CRC of the output folded in 64 bytes at a time, FOLD_LAG bytes behind the
// output, while the bytes are still in the first-level cache; on return the cursor
// moves to the end of the output. (The decoding and the folding share the vector
// units: on the machine this was measured on, this is as fast as or a few per cent
// faster than a CRC pass over every 16 KB decoded.)
struct FoldCrc {
    static constexpr bool kTakesCrc = true;
    CrcCursor* cursor;
    const std::uint8_t* folded;  // output folded into `state` up to here
    __m512i state;
    bool folding = false;

    CORVAN_YENC512 FoldCrc(CrcCursor* c, const std::uint8_t* /*out*/)
        : cursor(c), folded(c->at), state(_mm512_setzero_si512()) {}

    CORVAN_YENC512 void step(const std::uint8_t* o) {
        if (o - folded < FOLD_LAG + 64) return;
        state = folding ? crc32_fold::fold(state, crc32_fold::k64(), _mm512_loadu_si512(folded))
                        : crc32_fold::start(folded, cursor->crc);
        folding = true;
        folded += 64;
    }

    CORVAN_YENC512 void finish(const std::uint8_t* out) {
        if (!folding) return;
        const __m512i last = state;  // passed on by reference; `state` stays in a register
        cursor->crc = crc32_fold::finish(last, folded, static_cast<std::size_t>(out - folded));
        cursor->at = out;
    }
};

}  // namespace

CORVAN_YENC512 const std::uint8_t* data_kernel_avx512(const std::uint8_t* p, const std::uint8_t* end,
                                                      const std::uint8_t* limit, std::uint8_t*& out, bool& esc,
                                                      CrcCursor* crc) {
    return crc ? decode<Vbmi2Ops, FoldCrc>(p, end, limit, out, esc, crc)
               : decode<Vbmi2Ops, NoCrc>(p, end, limit, out, esc, crc);
}

}  // namespace yenc_internal

namespace yenc_detail {

CORVAN_YENC512 std::size_t encode_avx512(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    return yenc_internal::encode<yenc_internal::Vbmi2Ops>(in, n, out);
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
