// Field tables, factor preparation, the portable kernel and the run-time choice of
// kernel for GF(2^16).

#include "gf16.h"

#include <array>
#include <cstring>

namespace corvan::par2 {

namespace {

// Powers and logarithms for the generator 2, which turn a multiplication into an addition of
// exponents. exp has one entry for each non-zero value. log is indexed by the value itself and so
// needs one more. log[0] is never written and stays 0, although zero has no logarithm.
struct Tables {
    std::array<std::uint16_t, GF16_ORDER> exp{};
    std::array<std::uint16_t, GF16_ORDER + 1> log{};
    Tables() {
        // Wider than 16 bits so that the bit shifted out by the doubling can be seen and reduced.
        std::uint32_t v = 1;
        for (unsigned e = 0; e < GF16_ORDER; ++e) {
            exp[e] = static_cast<std::uint16_t>(v);
            log[v] = static_cast<std::uint16_t>(e);
            v <<= 1;
            if (v & 0x10000) {
                // Subtracts the field polynomial, which in this field is an XOR. It clears bit 16
                // and brings v back into 16 bits.
                v ^= GF16_POLY;
            }
        }
    }
};

// Built on the first call and shared from then on. C++ makes this initialisation happen once even
// if several threads arrive together.
const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

// factor * 2^j for j = 0..15: the images of the sixteen input bits.
std::array<std::uint16_t, 16> gf16_bit_images(std::uint16_t factor) {
    // Multiplying by a fixed factor is linear over XOR, so these sixteen values are enough for any
    // product: factor * 5 is col[0] ^ col[2]. Both prepare functions below build their tables from
    // them.
    std::array<std::uint16_t, 16> col{};
    std::uint32_t v = factor;
    for (auto& c : col) {
        c = static_cast<std::uint16_t>(v);
        v <<= 1;
        if (v & 0x10000) {
            v ^= GF16_POLY;
        }
    }
    return col;
}

// Exponents repeat after GF16_ORDER, so e = GF16_ORDER gives 1 again, just like e = 0.
std::uint16_t gf16_exp(unsigned e) {
    return tables().exp[e % GF16_ORDER];
}

// Meant for non-zero values: 0 returns 0, the same answer as for 1, so the caller has to treat
// zero apart.
unsigned gf16_log(std::uint16_t v) {
    return tables().log[v];
}

std::uint16_t gf16_mul(std::uint16_t a, std::uint16_t b) {
    // Zero has no logarithm, and without this test log[0] = 0 would make 0 * b come out as b.
    if (a == 0 || b == 0) {
        return 0;
    }
    const Tables& t = tables();
    return t.exp[(t.log[a] + t.log[b]) % GF16_ORDER];
}

// Writes one table for each of the four nibbles of a 16-bit word: 32 bytes, the low product bytes
// of the 16 nibble values first, then the high ones. For k = 1 and v = 3 the product is col[4] ^
// col[5], that is factor * 0x30, stored at bytes 35 and 51. out needs room for 128 bytes.
void gf16_prepare_nibbles(void* out, std::uint16_t factor) {
    const auto col = gf16_bit_images(factor);
    auto* o = static_cast<std::uint8_t*>(out);
    for (unsigned k = 0; k < 4; ++k) {
        for (unsigned v = 0; v < 16; ++v) {
            std::uint16_t p = 0;
            for (unsigned b = 0; b < 4; ++b) {
                if (v & (1u << b)) {
                    p ^= col[4 * k + b];
                }
            }
            o[k * 32 + v] = static_cast<std::uint8_t>(p);
            o[k * 32 + 16 + v] = static_cast<std::uint8_t>(p >> 8);
        }
    }
}

void gf16_prepare_affine(void* out, std::uint16_t factor) {
    const auto col = gf16_bit_images(factor);
    // Matrix (in_half, out_half): the row of output bit i sits in byte 7 - i, and its
    // bit j says whether input bit j of that half reaches output bit i of that half.
    std::uint64_t m[4] = {};
    // Bit 0 of q selects the input half and bit 1 the output half: 0 is low to low, 1 high to low,
    // 2 low to high, 3 high to high. The affine kernel relies on this order.
    for (unsigned q = 0; q < 4; ++q) {
        const unsigned in_base = (q & 1) ? 8 : 0;
        const unsigned out_base = (q & 2) ? 8 : 0;
        for (unsigned i = 0; i < 8; ++i) {
            std::uint64_t row = 0;
            for (unsigned j = 0; j < 8; ++j) {
                row |= static_cast<std::uint64_t>((col[in_base + j] >> (out_base + i)) & 1u) << j;
            }
            // Row 0 goes into the top byte, the order the GFNI affine instruction expects.
            m[q] |= row << (8 * (7 - i));
        }
    }
    // Copied as bytes, so out needs no special alignment, only 32 bytes of room.
    std::memcpy(out, m, sizeof m);
}

// Adds the products of count sources to dst. The data must be in the split layout, and len a
// multiple of GF16_BLOCK, since whole blocks are processed. offset applies to the sources only;
// dst already points at the place to write. As the results are XORed in, dst has to hold a valid
// start value, such as zeros.
void gf16_muladd_scalar(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t offset, const void* coeffs,
                        std::size_t count, std::size_t len) {
    const auto* tab = static_cast<const std::uint8_t*>(coeffs);
    for (std::size_t i = 0; i < count; ++i, tab += GF16_NIBBLE_TABLES) {
        const std::uint8_t* src = srcs[i] + offset;
        for (std::size_t pos = 0; pos < len; pos += GF16_BLOCK) {
            const std::uint8_t* s = src + pos;
            std::uint8_t* d = dst + pos;
            for (std::size_t w = 0; w < GF16_BLOCK / 2; ++w) {
                const unsigned lo = s[w];
                const unsigned hi = s[w + GF16_BLOCK / 2];
                // Each nibble looks up its share of the product, and the XOR of the four is the
                // low byte. A low input byte of 0x35 reads tab[5] and tab[32 + 3]. The high byte
                // uses the same nibbles, 16 entries further on.
                d[w] ^= tab[lo & 15] ^ tab[32 + (lo >> 4)] ^ tab[64 + (hi & 15)] ^ tab[96 + (hi >> 4)];
                d[w + GF16_BLOCK / 2] ^=
                    tab[16 + (lo & 15)] ^ tab[48 + (lo >> 4)] ^ tab[80 + (hi & 15)] ^ tab[112 + (hi >> 4)];
            }
        }
    }
}

namespace {

// May run while static objects are being built, so its callers call __builtin_cpu_init first.
bool has_ssse3() {
    return __builtin_cpu_supports("ssse3");
}

}  // namespace

// Sorts each block into its low bytes followed by its high bytes, so a kernel can handle many
// equal halves at once. Input bytes 0, 2, 4 go to the first half and 1, 3, 5 to the second. dst
// and src must not overlap, because the second half is written before it has been read. len is a
// multiple of GF16_BLOCK.
void gf16_split_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    for (std::size_t pos = 0; pos < len; pos += GF16_BLOCK) {
        for (std::size_t w = 0; w < GF16_BLOCK / 2; ++w) {
            dst[pos + w] = src[pos + 2 * w];
            dst[pos + GF16_BLOCK / 2 + w] = src[pos + 2 * w + 1];
        }
    }
}

// Undoes gf16_split_scalar block by block, with the same demands on len and on separate buffers.
void gf16_join_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    for (std::size_t pos = 0; pos < len; pos += GF16_BLOCK) {
        for (std::size_t w = 0; w < GF16_BLOCK / 2; ++w) {
            dst[pos + 2 * w] = src[pos + w];
            dst[pos + 2 * w + 1] = src[pos + GF16_BLOCK / 2 + w];
        }
    }
}

namespace {

// Gives a kernel for one output the form for several. The prepared factors of row r start
// row_stride bytes after those of the row before, and every row reads all sources again.
template <Gf16RowFn row_kernel>
void each_row(std::uint8_t* const* dsts, std::size_t rows, const std::uint8_t* const* srcs, std::size_t offset,
              const std::uint8_t* coeffs, std::size_t row_stride, std::size_t count, std::size_t len) {
    for (std::size_t r = 0; r < rows; ++r) {
        row_kernel(dsts[r], srcs, offset, coeffs + r * row_stride, count, len);
    }
}

// The parts of such a record belong together: a multiply function reads only factors from its own
// prepare function and data in the layout of its own split function.
constexpr Gf16Kernel SCALAR{"scalar",         GF16_NIBBLE_TABLES, gf16_prepare_nibbles, each_row<gf16_muladd_scalar>,
                            GF16_BLOCK,       gf16_split,         gf16_join};
constexpr Gf16Kernel SSSE3{"ssse3",           GF16_NIBBLE_TABLES, gf16_prepare_nibbles, each_row<gf16_muladd_ssse3>,
                           GF16_BLOCK,        gf16_split,         gf16_join};
constexpr Gf16Kernel AVX2{"avx2",     GF16_NIBBLE_TABLES, gf16_prepare_nibbles, gf16_muladd_avx2_rows,
                          GF16_BLOCK, gf16_split,         gf16_join};
// The bit-plane kernels use another data layout, with their own block size and conversion
// functions, so their buffers cannot be passed to the split-table kernels.
constexpr Gf16Kernel AVX2_PLANES{"avx2-planes",    GF16_PLANE_FACTORS,           gf16_prepare_planes,
                                 gf16_muladd_avx2_planes, GF16_PLANE_BLOCK, gf16_planes_from_natural_avx2,
                                 gf16_planes_to_natural_avx2, 64 * 1024};
constexpr Gf16Kernel AVX2_JIT{"avx2-jit",    GF16_JIT_FACTOR,      gf16_prepare_jit,
                              gf16_muladd_avx2_jit, GF16_PLANE_BLOCK, gf16_planes_from_natural_avx2,
                              gf16_planes_to_natural_avx2, 64 * 1024};
constexpr Gf16Kernel AVX512{"avx512bw",   GF16_NIBBLE_TABLES, gf16_prepare_nibbles, each_row<gf16_muladd_avx512>,
                            GF16_BLOCK,   gf16_split,         gf16_join};
constexpr Gf16Kernel GFNI{"gfni-avx512", GF16_AFFINE_MATRICES, gf16_prepare_affine, gf16_muladd_gfni,
                          GF16_BLOCK,    gf16_split,           gf16_join};

// Holds the kernels this processor can run, in rising order of preference, because
// gf16_best_kernel takes the last one. A new kernel has to be added at its place in that order,
// and the array has room for exactly the seven additions below.
struct KernelList {
    std::array<const Gf16Kernel*, 7> items{};
    std::size_t size = 0;
    KernelList() {
        __builtin_cpu_init();
        items[size++] = &SCALAR;
        if (has_ssse3()) {
            items[size++] = &SSSE3;
        }
        if (__builtin_cpu_supports("avx2")) {
            // The table-driven bit-plane kernel is level with the split-table one on the
            // AVX2 machine measured (two shuffle units per core); generated code on the
            // bit-plane layout beats both (see bench_par2).
            items[size++] = &AVX2_PLANES;
            items[size++] = &AVX2;
            // The bit-plane kernel with generated code, where the system lets a process
            // make code executable (else the split-table kernel stays the fastest).
            if (gf16_jit_available()) {
                items[size++] = &AVX2_JIT;
            }
        }
        // Both parts are required: the byte operations on 512-bit registers come with BW, not with
        // F.
        const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
        if (avx512) {
            items[size++] = &AVX512;
        }
        // GFNI also exists on processors without AVX-512, so the flag alone is not enough for this
        // kernel.
        if (avx512 && __builtin_cpu_supports("gfni")) {
            items[size++] = &GFNI;
        }
    }
};

const KernelList& kernel_list() {
    static const KernelList list;
    return list;
}

}  // namespace

// The array lives until the program ends and must not be freed. Only the first *count entries are
// set; the rest are null.
const Gf16Kernel* const* gf16_kernels(std::size_t* count) {
    const KernelList& list = kernel_list();
    *count = list.size;
    return list.items.data();
}

const Gf16Kernel& gf16_best_kernel() {
    const KernelList& list = kernel_list();
    // The list is never empty, since the scalar kernel is added without a condition.
    return *list.items[list.size - 1];
}

// Names must match exactly. Null means that the name is unknown or that this processor cannot run
// the kernel.
const Gf16Kernel* gf16_kernel_named(std::string_view name) {
    const KernelList& list = kernel_list();
    for (std::size_t k = 0; k < list.size; ++k) {
        if (name == list.items[k]->name) {
            return list.items[k];
        }
    }
    return nullptr;
}

void gf16_split(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    // The comma runs the processor detection before the query, and the static keeps the answer, so
    // later calls only test a flag.
    static const bool simd = (__builtin_cpu_init(), has_ssse3());
    (simd ? gf16_split_ssse3 : gf16_split_scalar)(dst, src, len);
}

void gf16_join(std::uint8_t* dst, const std::uint8_t* src, std::size_t len) {
    static const bool simd = (__builtin_cpu_init(), has_ssse3());
    (simd ? gf16_join_ssse3 : gf16_join_scalar)(dst, src, len);
}

}  // namespace corvan::par2
