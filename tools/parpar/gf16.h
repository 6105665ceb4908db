#pragma once

// Arithmetic in GF(2^16) (polynomial x^16 + x^12 + x^3 + x + 1, generator 2), the field
// of PAR2 2.0 recovery data, and the multiply-accumulate kernels that make that data.
//
// Layout: while regions are worked on they are kept in the layout of the kernel in
// use, converted from and to the natural (file) layout with its to_layout /
// from_layout, a whole number of its `block` bytes at a time. Most kernels use the
// "split" layout: every block of GF16_BLOCK (128) bytes holds the low bytes of its 64
// little-endian words first, then their 64 high bytes (gf16_split / gf16_join). The
// bit-plane kernel keeps blocks of GF16_PLANE_BLOCK (512) bytes as 16 planes of 32
// bytes, plane j holding bit j of each of the block's 256 words.
//
// Kernels: a tiny C-style table, one entry per instruction set, each in its own
// file. A kernel multiplies `count` source regions by one factor per (row, source)
// and adds (XORs) the products into the destination region of each row. Factors are
// first turned into the kernel's own form with `prepare` (coeff_size bytes each).
// gf16_kernels() lists the kernels this CPU can run (chosen at run time, so one
// binary runs on any x86-64); gf16_best_kernel() is the fastest of them.
//
// Threads: everything here is pure or reads constant tables; any number of threads
// may run kernels at once on distinct destinations. Failure: none (lengths that are
// no multiple of GF16_BLOCK are a caller error and are not checked).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvan::par2 {

inline constexpr std::size_t GF16_BLOCK = 128;
inline constexpr std::size_t GF16_PLANE_BLOCK = 512;
inline constexpr std::size_t GF16_MAX_BLOCK = 512;  // every kernel's block divides it
inline constexpr std::uint32_t GF16_POLY = 0x1100B;
inline constexpr unsigned GF16_ORDER = 65535;  // number of non-zero elements

std::uint16_t gf16_exp(unsigned e);  // 2^e, e taken modulo 65535
unsigned gf16_log(std::uint16_t v);  // v != 0
std::uint16_t gf16_mul(std::uint16_t a, std::uint16_t b);
// factor * 2^j for j = 0..15: the images of the sixteen input bits (the columns of
// the factor's 16 x 16 bit matrix).
std::array<std::uint16_t, 16> gf16_bit_images(std::uint16_t factor);

// dst and src must not overlap; len is a multiple of GF16_BLOCK.
void gf16_split(std::uint8_t* dst, const std::uint8_t* src, std::size_t len);
void gf16_join(std::uint8_t* dst, const std::uint8_t* src, std::size_t len);

// For each row r < rows: dsts[r][0, len) ^= sum over i < count of
// factor(r, i) * (srcs[i] + offset)[0, len), all in the kernel's layout (len and
// offset multiples of its block). The prepared
// factors of row r are at coeffs + r * row_stride, one after the other. Kernels that
// can work on several rows at once load each source only once for them.
using Gf16MulAddFn = void (*)(std::uint8_t* const* dsts, std::size_t rows, const std::uint8_t* const* srcs,
                              std::size_t offset, const std::uint8_t* coeffs, std::size_t row_stride,
                              std::size_t count, std::size_t len);
// The same for a single row (dst, the factors of that row).
using Gf16RowFn = void (*)(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t offset, const void* coeffs,
                           std::size_t count, std::size_t len);

using Gf16LayoutFn = void (*)(std::uint8_t* dst, const std::uint8_t* src, std::size_t len);

struct Gf16Kernel {
    const char* name;
    std::size_t coeff_size;
    void (*prepare)(void* out, std::uint16_t factor);
    Gf16MulAddFn muladd;
    std::size_t block;         // layout unit in bytes: lengths and offsets are multiples of it
    Gf16LayoutFn to_layout;    // natural -> kernel layout (dst, src must not overlap)
    Gf16LayoutFn from_layout;  // kernel layout -> natural
    // Bytes of each source a caller should hand over per call with the same factors, or
    // 0 for any (a kernel that does set-up work per set of factors pays it off over them).
    std::size_t strip = 0;
};

// Kernels this CPU runs, the portable one first and the fastest last.
const Gf16Kernel* const* gf16_kernels(std::size_t* count);
const Gf16Kernel& gf16_best_kernel();
// The kernel of that name if this CPU runs it, else null.
const Gf16Kernel* gf16_kernel_named(std::string_view name);

// ---- Building blocks shared by the kernel files -------------------------------------

// Nibble tables (128 bytes): for nibble k of a word (0: low byte & 15, 1: low byte >> 4,
// 2: high byte & 15, 3: high byte >> 4) and value v, byte [k * 32 + v] is the low byte
// and byte [k * 32 + 16 + v] the high byte of factor * (v << 4k).
inline constexpr std::size_t GF16_NIBBLE_TABLES = 128;
void gf16_prepare_nibbles(void* out, std::uint16_t factor);

// GFNI affine matrices (32 bytes): four 8x8 bit matrices in the qword order
// low->low, high->low, low->high, high->high, as gf2p8affineqb takes them.
inline constexpr std::size_t GF16_AFFINE_MATRICES = 32;
void gf16_prepare_affine(void* out, std::uint16_t factor);

// Bit-plane factors (128 bytes): for each output plane p, a 64-bit word holding three
// 16-bit byte offsets into the kernel's table of XOR combinations of a source block's
// plane groups (planes 0-5, 6-10, 11-15), one per group: the combinations whose XOR
// is plane p of the product.
inline constexpr std::size_t GF16_PLANE_FACTORS = 128;
void gf16_prepare_planes(void* out, std::uint16_t factor);

// The 128 XOR combinations of a bit-plane block's plane groups that the bit-plane
// kernels add up (GF16_PLANE_COMBINATIONS bytes, 32-byte aligned), and the byte offset
// in them of combination `c` of group `g` (0: planes 0-5, 1: planes 6-10, 2: planes 11-15;
// combination 0 of a group is a zero plane).
inline constexpr std::size_t GF16_PLANE_COMBINATIONS = 4096;
void gf16_planes_combinations(std::uint8_t* table, const std::uint8_t* block);
// For output plane p of factor * x: the combination of group g's input planes.
unsigned gf16_plane_combination(const std::array<std::uint16_t, 16>& bit_images, unsigned p, unsigned g);
inline constexpr unsigned GF16_PLANE_GROUP_ENTRY[3] = {0, 64, 96};

// Generated-code kernel (gf16_avx2_jit.cpp): a factor is prepared as itself followed by
// its non-zero table entries, plane and offset (GF16_JIT_FACTOR bytes). gf16_jit_available() says whether this process may make code
// executable (W^X: written, then made read+execute); gf16_jit_refuse_for_testing(true)
// makes every later attempt fail as on a system that refuses it, so the fallback runs.
inline constexpr std::size_t GF16_JIT_FACTOR = 104;
void gf16_prepare_jit(void* out, std::uint16_t factor);
void gf16_muladd_avx2_jit(std::uint8_t* const* dsts, std::size_t rows, const std::uint8_t* const* srcs,
                          std::size_t offset, const std::uint8_t* coeffs, std::size_t row_stride, std::size_t count,
                          std::size_t len);
bool gf16_jit_available();
void gf16_jit_refuse_for_testing(bool refuse);

// Kernel entry points of the instruction-set files: one row at a time, except GFNI and
// the *_rows form of AVX2.
void gf16_muladd_scalar(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t offset, const void* coeffs,
                        std::size_t count, std::size_t len);
void gf16_muladd_ssse3(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t offset, const void* coeffs,
                       std::size_t count, std::size_t len);
void gf16_muladd_avx2(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t offset, const void* coeffs,
                      std::size_t count, std::size_t len);
void gf16_muladd_avx2_rows(std::uint8_t* const* dsts, std::size_t rows, const std::uint8_t* const* srcs,
                           std::size_t offset, const std::uint8_t* coeffs, std::size_t row_stride, std::size_t count,
                           std::size_t len);
void gf16_muladd_avx512(std::uint8_t* dst, const std::uint8_t* const* srcs, std::size_t offset, const void* coeffs,
                        std::size_t count, std::size_t len);
void gf16_muladd_gfni(std::uint8_t* const* dsts, std::size_t rows, const std::uint8_t* const* srcs,
                      std::size_t offset, const std::uint8_t* coeffs, std::size_t row_stride, std::size_t count,
                      std::size_t len);
void gf16_muladd_avx2_planes(std::uint8_t* const* dsts, std::size_t rows, const std::uint8_t* const* srcs,
                             std::size_t offset, const std::uint8_t* coeffs, std::size_t row_stride,
                             std::size_t count, std::size_t len);
void gf16_planes_from_natural_avx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t len);
void gf16_planes_to_natural_avx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t len);
// Portable forms of the bit-plane layout conversion (the definition of the layout).
void gf16_planes_from_natural_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t len);
void gf16_planes_to_natural_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t len);
void gf16_split_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t len);
void gf16_join_scalar(std::uint8_t* dst, const std::uint8_t* src, std::size_t len);
void gf16_split_ssse3(std::uint8_t* dst, const std::uint8_t* src, std::size_t len);
void gf16_join_ssse3(std::uint8_t* dst, const std::uint8_t* src, std::size_t len);

}  // namespace corvan::par2
