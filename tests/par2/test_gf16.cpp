// The GF(2^16) layer of the PAR2 creator against a bit-by-bit reference: the field
// tables, the layout conversions and every multiply-accumulate kernel this CPU runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gf16.h"

namespace corvan::par2 {
namespace {

// Carry-less multiply, then reduction by x^16 + x^12 + x^3 + x + 1.
std::uint16_t reference_mul(std::uint16_t a, std::uint16_t b) {
    std::uint32_t p = 0;
    for (int i = 0; i < 16; ++i) {
        if (b & (1u << i)) {
            p ^= static_cast<std::uint32_t>(a) << i;
        }
    }
    for (int i = 31; i >= 16; --i) {
        if (p & (1u << i)) {
            p ^= 0x1100Bu << (i - 16);
        }
    }
    return static_cast<std::uint16_t>(p);
}

std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937& gen) {
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        b = static_cast<std::uint8_t>(gen());
    }
    return v;
}

TEST(Gf16, FieldTablesMatchTheBitwiseProduct) {
    std::mt19937 gen(7);
    for (int k = 0; k < 20000; ++k) {
        const auto a = static_cast<std::uint16_t>(gen());
        const auto b = static_cast<std::uint16_t>(gen());
        ASSERT_EQ(gf16_mul(a, b), reference_mul(a, b)) << a << " * " << b;
    }
    // 2 generates the whole multiplicative group, and log inverts exp.
    std::set<std::uint16_t> seen;
    std::uint16_t v = 1;
    for (unsigned e = 0; e < GF16_ORDER; ++e) {
        ASSERT_EQ(gf16_exp(e), v);
        ASSERT_EQ(gf16_log(v), e);
        seen.insert(v);
        v = reference_mul(v, 2);
    }
    EXPECT_EQ(seen.size(), GF16_ORDER);
    EXPECT_EQ(v, 1);
}

// Every block holds its 64 low bytes, then its 64 high bytes; join undoes split.
TEST(Gf16, SplitAndJoinEveryPath) {
    using Fn = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t);
    struct Path {
        const char* name;
        Fn split;
        Fn join;
        bool available;
    };
    const Path paths[] = {
        {"scalar", gf16_split_scalar, gf16_join_scalar, true},
        {"ssse3", gf16_split_ssse3, gf16_join_ssse3, static_cast<bool>(__builtin_cpu_supports("ssse3"))},
        {"dispatched", gf16_split, gf16_join, true},
    };
    std::mt19937 gen(3);
    const auto natural = random_bytes(5 * GF16_BLOCK, gen);
    for (const auto& p : paths) {
        if (!p.available) {
            continue;
        }
        SCOPED_TRACE(p.name);
        std::vector<std::uint8_t> split(natural.size()), back(natural.size());
        p.split(split.data(), natural.data(), natural.size());
        for (std::size_t w = 0; w < natural.size() / 2; ++w) {
            const std::size_t block = w / 64 * GF16_BLOCK;
            ASSERT_EQ(split[block + w % 64], natural[2 * w]) << w;
            ASSERT_EQ(split[block + 64 + w % 64], natural[2 * w + 1]) << w;
        }
        p.join(back.data(), split.data(), split.size());
        EXPECT_EQ(back, natural);
    }
}

// The bit-plane layout: plane j of a 512-byte block is the 256-bit little-endian
// string of bit j of its 256 words. The portable conversion is checked bit by bit, the
// AVX2 one against it, and both ways are inverse to each other.
TEST(Gf16, BitPlaneLayoutEveryPath) {
    using Fn = void (*)(std::uint8_t*, const std::uint8_t*, std::size_t);
    struct Path {
        const char* name;
        Fn to_planes;
        Fn to_natural;
        bool available;
    };
    const Path paths[] = {
        {"scalar", gf16_planes_from_natural_scalar, gf16_planes_to_natural_scalar, true},
        {"avx2", gf16_planes_from_natural_avx2, gf16_planes_to_natural_avx2,
         static_cast<bool>(__builtin_cpu_supports("avx2"))},
    };
    std::mt19937 gen(11);
    const auto natural = random_bytes(3 * GF16_PLANE_BLOCK, gen);
    std::vector<std::uint8_t> want(natural.size());
    gf16_planes_from_natural_scalar(want.data(), natural.data(), natural.size());
    for (std::size_t at = 0; at < natural.size(); at += GF16_PLANE_BLOCK) {
        for (std::size_t w = 0; w < GF16_PLANE_BLOCK / 2; ++w) {
            const unsigned word = natural[at + 2 * w] | natural[at + 2 * w + 1] << 8;
            for (unsigned j = 0; j < 16; ++j) {
                ASSERT_EQ((want[at + 32 * j + w / 8] >> (w % 8)) & 1u, (word >> j) & 1u) << "word " << w << " bit " << j;
            }
        }
    }
    for (const auto& p : paths) {
        if (!p.available) {
            continue;
        }
        SCOPED_TRACE(p.name);
        // One byte off 32-byte alignment on both sides.
        std::vector<std::uint8_t> in(natural.size() + 1), planes(natural.size() + 1), back(natural.size() + 1);
        std::memcpy(in.data() + 1, natural.data(), natural.size());
        p.to_planes(planes.data() + 1, in.data() + 1, natural.size());
        EXPECT_TRUE(std::equal(want.begin(), want.end(), planes.begin() + 1));
        p.to_natural(back.data() + 1, planes.data() + 1, natural.size());
        EXPECT_TRUE(std::equal(natural.begin(), natural.end(), back.begin() + 1));
    }
}

// row_r ^= sum of factor(r, i) * src_i, checked word by word in the file layout
// against the bitwise product, for each kernel (through its own layout conversion) and
// a spread of row and source counts (one row, a few, more than a group of four, the
// creator's 32 rows of 16 sources), lengths in the kernel's blocks (odd counts, and
// more than one 2 KiB piece), offsets, regions off 32-byte alignment and factors (0, 1
// and 0xFFFF among them).
TEST(Gf16, EveryKernelMatchesTheReference) {
    struct Case {
        std::size_t rows;
        std::size_t count;
        std::size_t blocks;  // len in the kernel's blocks
        std::size_t offset;  // in the kernel's blocks
        std::size_t misalign;  // bytes past 32-byte alignment of every region
    };
    const Case cases[] = {
        {1, 1, 1, 0, 0},  {2, 2, 3, 1, 0},  {3, 5, 8, 0, 1},    {1, 33, 13, 0, 0},
        {4, 7, 19, 2, 0}, {5, 16, 5, 0, 7}, {32, 16, 4, 0, 0}, {9, 3, 2, 1, 16},
        {40, 20, 2, 1, 0},  // more rows and sources than one generated program takes
    };
    std::size_t n_kernels = 0;
    const Gf16Kernel* const* kernels = gf16_kernels(&n_kernels);
    ASSERT_GE(n_kernels, 1u);
    EXPECT_STREQ(kernels[0]->name, "scalar");
    EXPECT_EQ(&gf16_best_kernel(), kernels[n_kernels - 1]);
    for (std::size_t k = 0; k < n_kernels; ++k) {
        const Gf16Kernel& kernel = *kernels[k];
        ASSERT_EQ(GF16_MAX_BLOCK % kernel.block, 0u) << kernel.name;
        for (const auto& c : cases) {
            const std::size_t len = c.blocks * kernel.block;
            const std::size_t offset = c.offset * kernel.block;
            SCOPED_TRACE(std::string(kernel.name) + " rows " + std::to_string(c.rows) + " count " +
                         std::to_string(c.count) + " len " + std::to_string(len) + " offset " +
                         std::to_string(offset) + " misalign " + std::to_string(c.misalign));
            std::mt19937 gen(static_cast<unsigned>(c.rows * 7 + c.count * 1000 + c.blocks + k));
            const std::size_t region = offset + len;
            // Regions start c.misalign bytes past a 32-byte boundary.
            auto place = [&](std::vector<std::uint8_t>& buf, std::size_t size) {
                buf.assign(size + 64, 0);
                const auto addr = reinterpret_cast<std::uintptr_t>(buf.data());
                return buf.data() + ((32 - addr % 32) % 32) + c.misalign;
            };
            std::vector<std::vector<std::uint8_t>> natural, laid(c.count);
            std::vector<const std::uint8_t*> srcs;
            for (std::size_t i = 0; i < c.count; ++i) {
                natural.push_back(random_bytes(region, gen));
                std::uint8_t* at = place(laid[i], region);
                kernel.to_layout(at, natural.back().data(), region);
                srcs.push_back(at);
            }
            const std::size_t row_stride = c.count * kernel.coeff_size;
            std::vector<std::uint16_t> factors;
            std::vector<std::uint8_t> coeffs(c.rows * row_stride);
            for (std::size_t f = 0; f < c.rows * c.count; ++f) {
                const std::uint16_t special[] = {0, 1, 0xFFFF};
                factors.push_back(f < 3 ? special[f] : static_cast<std::uint16_t>(gen()));
                kernel.prepare(coeffs.data() + f * kernel.coeff_size, factors.back());
            }
            std::vector<std::vector<std::uint8_t>> rows_natural, rows_laid(c.rows);
            std::vector<std::uint8_t*> dsts;
            for (std::size_t r = 0; r < c.rows; ++r) {
                rows_natural.push_back(random_bytes(len, gen));
                std::uint8_t* at = place(rows_laid[r], len);
                kernel.to_layout(at, rows_natural.back().data(), len);
                dsts.push_back(at);
            }
            kernel.muladd(dsts.data(), c.rows, srcs.data(), offset, coeffs.data(), row_stride, c.count, len);

            for (std::size_t r = 0; r < c.rows; ++r) {
                std::vector<std::uint8_t> got(len);
                kernel.from_layout(got.data(), dsts[r], len);
                for (std::size_t w = 0; w < len / 2; ++w) {
                    const auto* d = rows_natural[r].data() + 2 * w;
                    auto want = static_cast<std::uint16_t>(d[0] | d[1] << 8);
                    for (std::size_t i = 0; i < c.count; ++i) {
                        const std::uint8_t* s = natural[i].data() + offset + 2 * w;
                        want ^= reference_mul(factors[r * c.count + i], static_cast<std::uint16_t>(s[0] | s[1] << 8));
                    }
                    const auto have = static_cast<std::uint16_t>(got[2 * w] | got[2 * w + 1] << 8);
                    ASSERT_EQ(have, want) << "row " << r << " word " << w;
                }
            }
        }
    }
}

// Runs `kernel` for rows x sources with these factors (row-major) on random data in
// its layout and compares every word with the reference; `coeffs` is the caller's
// buffer, reused from call to call as the creator does.
void expect_kernel_matches(const Gf16Kernel& kernel, std::size_t rows, const std::vector<std::uint16_t>& factors,
                           std::size_t blocks, std::vector<std::uint8_t>& coeffs, std::mt19937& gen) {
    const std::size_t count = factors.size() / rows;
    const std::size_t len = blocks * kernel.block;
    std::vector<std::vector<std::uint8_t>> natural, laid(count), rows_natural, rows_laid(rows);
    std::vector<const std::uint8_t*> srcs;
    std::vector<std::uint8_t*> dsts;
    for (std::size_t i = 0; i < count; ++i) {
        natural.push_back(random_bytes(len, gen));
        laid[i].resize(len);
        kernel.to_layout(laid[i].data(), natural[i].data(), len);
        srcs.push_back(laid[i].data());
    }
    for (std::size_t r = 0; r < rows; ++r) {
        rows_natural.push_back(random_bytes(len, gen));
        rows_laid[r].resize(len);
        kernel.to_layout(rows_laid[r].data(), rows_natural[r].data(), len);
        dsts.push_back(rows_laid[r].data());
    }
    coeffs.resize(factors.size() * kernel.coeff_size);
    for (std::size_t f = 0; f < factors.size(); ++f) {
        kernel.prepare(coeffs.data() + f * kernel.coeff_size, factors[f]);
    }
    kernel.muladd(dsts.data(), rows, srcs.data(), 0, coeffs.data(), count * kernel.coeff_size, count, len);
    for (std::size_t r = 0; r < rows; ++r) {
        std::vector<std::uint8_t> got(len);
        kernel.from_layout(got.data(), dsts[r], len);
        for (std::size_t w = 0; w < len / 2; ++w) {
            auto want = static_cast<std::uint16_t>(rows_natural[r][2 * w] | rows_natural[r][2 * w + 1] << 8);
            for (std::size_t i = 0; i < count; ++i) {
                want ^= reference_mul(factors[r * count + i],
                                      static_cast<std::uint16_t>(natural[i][2 * w] | natural[i][2 * w + 1] << 8));
            }
            ASSERT_EQ(static_cast<std::uint16_t>(got[2 * w] | got[2 * w + 1] << 8), want)
                << kernel.name << " row " << r << " word " << w;
        }
    }
}

// Ones in a factor's 16 x 16 bit matrix.
unsigned matrix_weight(std::uint16_t factor) {
    unsigned n = 0;
    for (const std::uint16_t c : gf16_bit_images(factor)) {
        n += static_cast<unsigned>(__builtin_popcount(c));
    }
    return n;
}

// The generated-code kernel makes its program for the factors of each call and keeps
// it for the next call with the same factors: one thread, one coefficient buffer,
// set after set (the sparsest and the densest bit matrices there are, single-bit
// factors, random ones, a set again after another, and a set that differs from the
// last in one factor only), each against the reference.
TEST(Gf16, GeneratedCodeFollowsEachNewSetOfFactors) {
    const Gf16Kernel* jit = gf16_kernel_named("avx2-jit");
    if (jit == nullptr) {
        GTEST_SKIP() << "no AVX2 or no executable memory here";
    }
    std::uint16_t sparse = 1;
    std::uint16_t dense = 1;
    for (unsigned f = 1; f <= 0xFFFF; ++f) {
        const auto v = static_cast<std::uint16_t>(f);
        if (matrix_weight(v) < matrix_weight(sparse)) {
            sparse = v;
        }
        if (matrix_weight(v) > matrix_weight(dense)) {
            dense = v;
        }
    }
    std::mt19937 gen(31);
    constexpr std::size_t ROWS = 7;
    constexpr std::size_t SOURCES = 9;
    auto all = [](std::uint16_t f) { return std::vector<std::uint16_t>(ROWS * SOURCES, f); };
    std::vector<std::uint16_t> random(ROWS * SOURCES), single_bits(ROWS * SOURCES);
    for (std::size_t f = 0; f < random.size(); ++f) {
        random[f] = static_cast<std::uint16_t>(gen());
        single_bits[f] = static_cast<std::uint16_t>(1u << (f % 16));
    }
    std::vector<std::uint16_t> one_changed = random;
    one_changed[ROWS * SOURCES / 2] ^= 0x0100;
    const std::vector<std::uint16_t> sets[] = {all(sparse), all(dense),     random,      single_bits, all(0),
                                               random,      one_changed,    all(0xFFFF), all(1),      random};
    std::vector<std::uint8_t> coeffs;
    for (std::size_t k = 0; k < std::size(sets); ++k) {
        SCOPED_TRACE("set " + std::to_string(k));
        expect_kernel_matches(*jit, ROWS, sets[k], 3, coeffs, gen);
        expect_kernel_matches(*jit, ROWS, sets[k], 1, coeffs, gen);  // the same program again
    }
}

// Where the system refuses to make code executable, the generated-code kernel gives
// the same results through its table-driven fallback, and says it cannot generate.
TEST(Gf16, GeneratedCodeRefusedFallsBackToTables) {
    const Gf16Kernel* jit = gf16_kernel_named("avx2-jit");
    if (jit == nullptr) {
        GTEST_SKIP() << "no AVX2 or no executable memory here";
    }
    std::mt19937 gen(17);
    std::vector<std::uint16_t> factors(5 * 20);
    for (auto& f : factors) {
        f = static_cast<std::uint16_t>(gen());
    }
    factors[0] = 0;
    factors[1] = 1;
    std::vector<std::uint8_t> coeffs;
    expect_kernel_matches(*jit, 5, factors, 2, coeffs, gen);  // this thread has a program now
    gf16_jit_refuse_for_testing(true);
    EXPECT_FALSE(gf16_jit_available());
    factors[7] ^= 0x4321;  // a new set: the program would have to be made again
    expect_kernel_matches(*jit, 5, factors, 2, coeffs, gen);
    std::thread other([&] {  // a thread that never had a code buffer
        std::mt19937 g(5);
        std::vector<std::uint8_t> c;
        expect_kernel_matches(*jit, 5, factors, 3, c, g);
    });
    other.join();
    gf16_jit_refuse_for_testing(false);
    EXPECT_TRUE(gf16_jit_available());
    expect_kernel_matches(*jit, 5, factors, 2, coeffs, gen);
}

// The kernel list follows the processor, in a fixed order from the portable kernel to
// the widest; the kernels this processor lacks are named as skipped, so a run on an
// older machine shows what it did not compare.
TEST(Gf16, KernelListFollowsTheProcessorInAFixedOrder) {
    __builtin_cpu_init();
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
    const std::pair<const char*, bool> all[] = {
        {"scalar", true},
        {"ssse3", __builtin_cpu_supports("ssse3") != 0},
        {"avx2-planes", __builtin_cpu_supports("avx2") != 0},
        {"avx2", __builtin_cpu_supports("avx2") != 0},
        {"avx2-jit", __builtin_cpu_supports("avx2") != 0 && gf16_jit_available()},
        {"avx512bw", avx512},
        {"gfni-avx512", avx512 && __builtin_cpu_supports("gfni")},
    };
    std::vector<std::string> want, missing;
    for (const auto& [name, runs] : all) {
        (runs ? want : missing).push_back(name);
    }
    std::size_t n = 0;
    const Gf16Kernel* const* kernels = gf16_kernels(&n);
    std::vector<std::string> got;
    for (std::size_t k = 0; k < n; ++k) {
        got.push_back(kernels[k]->name);
    }
    EXPECT_EQ(got, want);
    for (const auto& name : missing) {
        std::printf("gf16 kernel %s not compared: not supported by this processor\n", name.c_str());
    }
}

}  // namespace
}  // namespace corvan::par2
