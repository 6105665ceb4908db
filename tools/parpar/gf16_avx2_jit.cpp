// AVX2 bit-plane kernel with code generated per set of factors.
//
// Same layout and the same arithmetic as the bit-plane kernel (gf16_avx2_planes.cpp):
// per source block the 128 XOR combinations of its three plane groups are tabled, and
// output plane p of factor * source is three table entries XORed. There the entries
// are found through offsets read at run time (a scalar load and an address per vector
// load, which halves the rate of the vector loads); here the offsets are constants in
// code generated for the call's factors: per row, 16 accumulators (ymm0-15) take the
// destination block, then `vpxor ymmP, ymmP, [tables + constant]` for every non-zero
// entry of every source of a group of six, then go back to the destination. One
// generated program covers up to 32 rows and 3 groups of sources; it is kept per
// thread and made again only when a call brings other factors (the creator hands a
// whole strip of a slice to one call, so a program runs over many blocks).
//
// Code memory: one buffer per thread, mapped once, written while read+write and run
// while read+execute (never both). Where the system refuses that (mmap or mprotect
// fails, or gf16_jit_refuse_for_testing), the thread computes the same thing with the
// table-driven bit-plane kernel, whose layout is the same.
//
// Compiled with function target attributes (no file-wide pragma, so any compiler
// builds it); called only when the CPU has AVX2.

#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include "gf16.h"

#define CORVAN_GF16_AVX2 __attribute__((target("avx2")))

namespace corvan::par2 {

namespace {

constexpr std::size_t PLANE = 32;
constexpr std::size_t PLANES = 16;
constexpr std::size_t GROUP = 6;       // sources per generated pass: their tables (24 KiB) stay in L1
constexpr std::size_t MAX_ROWS = 32;   // rows of one program
constexpr std::size_t MAX_GROUPS = 3;  // source groups of one program
constexpr std::size_t MAX_SOURCES = GROUP * MAX_GROUPS;
// Bytes of one row's code at most: the pointer load, 16 loads and 16 stores, and three
// XORs per plane and source; every instruction is at most 8 bytes.
constexpr std::size_t ROW_CODE = 7 + 2 * PLANES * 8 + GROUP * PLANES * 3 * 8;
constexpr std::size_t CODE_BYTES = (MAX_ROWS * MAX_GROUPS * ROW_CODE + MAX_GROUPS + 4095) / 4096 * 4096;

std::atomic<bool> g_refuse{false};

using Program = void (*)(const std::uint8_t* tables, std::uint8_t* const* dsts);

// ---- A small x86-64 encoder: the four instructions the programs are made of ----------

struct Emitter {
    std::uint8_t* p;

    // VEX (two-byte form: no REX.X/B/W needed for base registers rax..rdi) + opcode +
    // ModRM with a base register and an 8- or 32-bit displacement.
    void vex_mem(std::uint8_t opcode, unsigned pp, unsigned reg, unsigned vvvv, unsigned base, std::int32_t disp) {
        *p++ = 0xC5;
        *p++ = static_cast<std::uint8_t>((((~reg) >> 3) & 1u) << 7 | ((~vvvv) & 15u) << 3 | 1u << 2 | pp);
        *p++ = opcode;
        modrm(reg, base, disp);
    }
    void modrm(unsigned reg, unsigned base, std::int32_t disp) {
        if (disp >= -128 && disp <= 127) {
            *p++ = static_cast<std::uint8_t>(0x40 | (reg & 7u) << 3 | base);
            *p++ = static_cast<std::uint8_t>(disp);
        } else {
            *p++ = static_cast<std::uint8_t>(0x80 | (reg & 7u) << 3 | base);
            std::memcpy(p, &disp, 4);
            p += 4;
        }
    }
    static constexpr unsigned RAX = 0;
    static constexpr unsigned RSI = 6;
    static constexpr unsigned RDI = 7;
    void vmovdqu_load(unsigned ymm, unsigned base, std::int32_t disp) { vex_mem(0x6F, 2, ymm, 0, base, disp); }
    void vmovdqu_store(unsigned base, std::int32_t disp, unsigned ymm) { vex_mem(0x7F, 2, ymm, 0, base, disp); }
    void vpxor_mem(unsigned ymm, unsigned base, std::int32_t disp) { vex_mem(0xEF, 1, ymm, ymm, base, disp); }
    void mov_rax_mem(unsigned base, std::int32_t disp) {  // mov rax, [base + disp32]
        *p++ = 0x48;
        *p++ = 0x8B;
        *p++ = static_cast<std::uint8_t>(0x80 | base);
        std::memcpy(p, &disp, 4);
        p += 4;
    }
    void ret() { *p++ = 0xC3; }
};

// The prepared form of a factor (GF16_JIT_FACTOR bytes): the factor itself, then its
// non-zero table entries in program order, each as the output plane (high four bits)
// and the entry's byte offset in a source's table (low twelve bits), so that making a
// program is a branch-free copy of instructions.
struct FactorCode {
    std::uint16_t factor;
    std::uint16_t entries;
    std::uint16_t entry[PLANES * 3];
};
static_assert(sizeof(FactorCode) <= GF16_JIT_FACTOR);

// The plane groups of an entry: first plane and the mask of its planes.
constexpr unsigned GROUP_FIRST[3] = {0, 6, 11};
constexpr unsigned GROUP_MASK[3] = {0x3F, 0x1F, 0x1F};

// The largest byte offset an entry holds (the last combination of a group) must fit its
// twelve bits and lie in the table; the plane must fit the four bits above it.
constexpr std::size_t LARGEST_ENTRY_OFFSET = [] {
    std::size_t largest = 0;
    for (unsigned g = 0; g < 3; ++g) {
        const std::size_t last = (GF16_PLANE_GROUP_ENTRY[g] + GROUP_MASK[g]) * PLANE;
        largest = last > largest ? last : largest;
    }
    return largest;
}();
static_assert(LARGEST_ENTRY_OFFSET <= 0xFFF);
static_assert(LARGEST_ENTRY_OFFSET + PLANE <= GF16_PLANE_COMBINATIONS);
static_assert(PLANES <= 16);

// `vpxor ymmP, ymmP, [rdi + disp32]` without its displacement, per P.
constexpr std::uint32_t vpxor_rdi_disp32(unsigned p) {
    const std::uint32_t vex = (((~p) >> 3) & 1u) << 7 | ((~p) & 15u) << 3 | 1u << 2 | 1u;
    const std::uint32_t modrm = 0x80 | (p & 7u) << 3 | Emitter::RDI;
    return 0xC5u | vex << 8 | 0xEFu << 16 | modrm << 24;
}

constexpr std::array<std::uint32_t, PLANES> VPXOR_RDI = [] {
    std::array<std::uint32_t, PLANES> t{};
    for (unsigned p = 0; p < PLANES; ++p) {
        t[p] = vpxor_rdi_disp32(p);
    }
    return t;
}();

// One thread's code buffer and the program in it.
class Worker {
public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        if (_code != nullptr) {
            ::munmap(_code, CODE_BYTES);
        }
    }

    // The program for these factors (rows x count, count <= MAX_SOURCES, rows <=
    // MAX_ROWS), made if the last one was for others; null if no code may be run.
    std::uint8_t* program(const std::uint8_t* coeffs, std::size_t row_stride, std::size_t rows,
                                std::size_t count) {
        if (_failed || g_refuse.load(std::memory_order_relaxed)) {
            return nullptr;
        }
        _want.clear();
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t i = 0; i < count; ++i) {
                std::uint16_t f;
                std::memcpy(&f, coeffs + r * row_stride + i * GF16_JIT_FACTOR, sizeof f);
                _want.push_back(f);
            }
        }
        if (_ready && rows == _rows && count == _count && _want == _have) {
            return _code;
        }
        _ready = false;
        if (!writable()) {
            return nullptr;
        }
        generate(coeffs, row_stride, rows, count);
        if (g_refuse.load(std::memory_order_relaxed) || ::mprotect(_code, CODE_BYTES, PROT_READ | PROT_EXEC) != 0) {
            _failed = true;
            return nullptr;
        }
        _executable = true;
        _have.swap(_want);
        _rows = rows;
        _count = count;
        _ready = true;
        return _code;
    }

    std::size_t entry(std::size_t group) const { return _entry[group]; }

private:
    bool writable() {
        if (_code == nullptr) {
            void* m = ::mmap(nullptr, CODE_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) {
                _failed = true;
                return false;
            }
            _code = static_cast<std::uint8_t*>(m);
        } else if (_executable) {
            if (::mprotect(_code, CODE_BYTES, PROT_READ | PROT_WRITE) != 0) {
                _failed = true;
                return false;
            }
            _executable = false;
        }
        return true;
    }

    // Program of group g: for each row with any non-zero factor in the group, take the
    // destination block (rsi[row]) into ymm0-15, add the table entries, store it back.
    void generate(const std::uint8_t* coeffs, std::size_t row_stride, std::size_t rows, std::size_t count) {
        Emitter e{_code};
        const std::size_t groups = (count + GROUP - 1) / GROUP;
        for (std::size_t g = 0; g < groups; ++g) {
            _entry[g] = static_cast<std::size_t>(e.p - _code);
            const std::size_t first = g * GROUP;
            const std::size_t n = std::min(GROUP, count - first);
            for (std::size_t r = 0; r < rows; ++r) {
                const std::uint8_t* row = coeffs + r * row_stride + first * GF16_JIT_FACTOR;
                bool any = false;
                for (std::size_t i = 0; i < n; ++i) {
                    any = any || _want[r * count + first + i] != 0;
                }
                if (!any) {
                    continue;
                }
                e.mov_rax_mem(Emitter::RSI, static_cast<std::int32_t>(8 * r));
                for (unsigned p = 0; p < PLANES; ++p) {
                    e.vmovdqu_load(p, Emitter::RAX, static_cast<std::int32_t>(PLANE * p));
                }
                for (std::size_t i = 0; i < n; ++i) {
                    FactorCode fc;
                    std::memcpy(&fc, row + i * GF16_JIT_FACTOR, sizeof fc);
                    const auto table = static_cast<std::uint64_t>(i * GF16_PLANE_COMBINATIONS);
                    for (unsigned k = 0; k < fc.entries; ++k) {
                        const std::uint64_t insn = VPXOR_RDI[fc.entry[k] >> 12] |
                                                   (table + (fc.entry[k] & 0xFFFu)) << 32;
                        std::memcpy(e.p, &insn, sizeof insn);
                        e.p += sizeof insn;
                    }
                }
                for (unsigned p = 0; p < PLANES; ++p) {
                    e.vmovdqu_store(Emitter::RAX, static_cast<std::int32_t>(PLANE * p), p);
                }
            }
            e.ret();
        }
    }

    std::uint8_t* _code = nullptr;
    bool _executable = false;
    bool _failed = false;
    bool _ready = false;
    std::size_t _rows = 0;
    std::size_t _count = 0;
    std::vector<std::uint16_t> _have;
    std::vector<std::uint16_t> _want;
    std::size_t _entry[MAX_GROUPS] = {};
};

Worker& worker() {
    thread_local Worker w;
    return w;
}

// Without generated code: the table-driven bit-plane kernel on the same layout.
void fallback(std::uint8_t* const* dsts, std::size_t rows, const std::uint8_t* const* srcs, std::size_t offset,
              const std::uint8_t* coeffs, std::size_t row_stride, std::size_t count, std::size_t len) {
    thread_local std::vector<std::uint8_t> prepared;
    prepared.resize(rows * count * GF16_PLANE_FACTORS);
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t f;
            std::memcpy(&f, coeffs + r * row_stride + i * GF16_JIT_FACTOR, sizeof f);
            gf16_prepare_planes(prepared.data() + (r * count + i) * GF16_PLANE_FACTORS, f);
        }
    }
    gf16_muladd_avx2_planes(dsts, rows, srcs, offset, prepared.data(), count * GF16_PLANE_FACTORS, count, len);
}

CORVAN_GF16_AVX2 void run(std::uint8_t* const* dsts, std::size_t rows, const std::uint8_t* const* srcs,
                          std::size_t offset, const std::uint8_t* coeffs, std::size_t row_stride, std::size_t count,
                          std::size_t len) {
    Worker& w = worker();
    std::uint8_t* code = w.program(coeffs, row_stride, rows, count);
    if (code == nullptr) {
        fallback(dsts, rows, srcs, offset, coeffs, row_stride, count, len);
        return;
    }
    alignas(64) std::uint8_t tables[GROUP * GF16_PLANE_COMBINATIONS];
    std::uint8_t* at_dsts[MAX_ROWS];
    const std::size_t groups = (count + GROUP - 1) / GROUP;
    for (std::size_t at = 0; at < len; at += GF16_PLANE_BLOCK) {
        for (std::size_t r = 0; r < rows; ++r) {
            at_dsts[r] = dsts[r] + at;
        }
        for (std::size_t g = 0; g < groups; ++g) {
            const std::size_t first = g * GROUP;
            const std::size_t n = std::min(GROUP, count - first);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint8_t* block = srcs[first + i] + offset + at;
                // The source's next block, asked for now: sixteen and more streams of
                // 512 bytes in turn are more than the hardware prefetcher follows.
                for (std::size_t line = 0; line < GF16_PLANE_BLOCK; line += 64) {
                    _mm_prefetch(reinterpret_cast<const char*>(block + GF16_PLANE_BLOCK + line), _MM_HINT_T0);
                }
                gf16_planes_combinations(tables + i * GF16_PLANE_COMBINATIONS, block);
            }
            reinterpret_cast<Program>(code + w.entry(g))(tables, at_dsts);
        }
    }
}

}  // namespace

void gf16_prepare_jit(void* out, std::uint16_t factor) {
    FactorCode fc{};
    fc.factor = factor;
    // Row p of the factor's bit matrix: bit j is bit p of factor * 2^j. Its slices by
    // plane group are the combinations (gf16_plane_combination for all p and g at once).
    const auto col = gf16_bit_images(factor);
    std::uint32_t row[PLANES] = {};
    for (unsigned j = 0; j < PLANES; ++j) {
        for (unsigned p = 0; p < PLANES; ++p) {
            row[p] |= ((col[j] >> p) & 1u) << j;
        }
    }
    for (unsigned p = 0; p < PLANES; ++p) {
        for (unsigned g = 0; g < 3; ++g) {
            const unsigned c = (row[p] >> GROUP_FIRST[g]) & GROUP_MASK[g];
            if (c != 0) {
                fc.entry[fc.entries++] = static_cast<std::uint16_t>(p << 12 | (GF16_PLANE_GROUP_ENTRY[g] + c) * PLANE);
            }
        }
    }
    std::memset(out, 0, GF16_JIT_FACTOR);
    std::memcpy(out, &fc, sizeof fc);
}

void gf16_muladd_avx2_jit(std::uint8_t* const* dsts, std::size_t rows, const std::uint8_t* const* srcs,
                          std::size_t offset, const std::uint8_t* coeffs, std::size_t row_stride, std::size_t count,
                          std::size_t len) {
    for (std::size_t r0 = 0; r0 < rows; r0 += MAX_ROWS) {
        const std::size_t nr = std::min(MAX_ROWS, rows - r0);
        for (std::size_t i0 = 0; i0 < count; i0 += MAX_SOURCES) {
            run(dsts + r0, nr, srcs + i0, offset, coeffs + r0 * row_stride + i0 * GF16_JIT_FACTOR, row_stride,
                std::min(MAX_SOURCES, count - i0), len);
        }
    }
}

bool gf16_jit_available() {
    static const bool probe = [] {
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        void* m = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) {
            return false;
        }
        static_cast<std::uint8_t*>(m)[0] = 0xC3;
        const bool ok = ::mprotect(m, page, PROT_READ | PROT_EXEC) == 0;
        ::munmap(m, page);
        return ok;
    }();
    return probe && !g_refuse.load(std::memory_order_relaxed);
}

void gf16_jit_refuse_for_testing(bool refuse) {
    g_refuse.store(refuse, std::memory_order_relaxed);
}

}  // namespace corvan::par2
