#pragma once

// Shuffle table of the AVX2 yEnc encoder: the text of 16 input bytes (up to 32
// characters) in one 32-byte shuffle. The 16 bytes sit in both 128-bit lanes of the
// source; entry m (the escape flags of the 16 bytes) holds, per output slot, the
// index of the byte that goes there, or 0x80 for an "=" slot (the shuffle gives 0
// there and the "=" is blended in on the same index's top bit). Slots behind the
// text hold 0.
//
// 65,536 entries of 32 bytes (2 MiB), built on first use. Ordinary data has few
// escapes, so only the entries of the few patterns with none or one or two of them
// are read often and stay in the caches. Two 256-entry tables (the second one
// per escape count of the first eight bytes, or shifted by an unaligned load) were
// measured too: the extra address arithmetic per 16 bytes cost about a fifth of the
// throughput on random data.

#include <cstdint>
#include <memory>

namespace corvan::yenc_encode_tables {

inline const std::uint8_t* expand16_table() {
    struct Table {
        std::unique_ptr<std::uint8_t[]> storage;
        const std::uint8_t* entries;
    };
    static const Table table = [] {
        Table t;
        t.storage = std::make_unique<std::uint8_t[]>(65536 * 32 + 32);
        const auto addr = reinterpret_cast<std::uintptr_t>(t.storage.get());
        std::uint8_t* base = t.storage.get() + ((32 - (addr & 31)) & 31);  // 32-byte aligned
        for (unsigned m = 0; m < 65536; ++m) {
            std::uint8_t* e = base + 32 * m;
            unsigned k = 0;
            for (unsigned j = 0; j < 16; ++j) {
                if (m & (1u << j)) e[k++] = 0x80;
                e[k++] = static_cast<std::uint8_t>(j);
            }
            while (k < 32) e[k++] = 0;
        }
        t.entries = base;
        return t;
    }();
    return table.entries;
}

}  // namespace corvan::yenc_encode_tables
