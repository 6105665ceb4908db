#pragma once

// Shared between the yEnc driver (yenc.cpp) and its vector kernels (yenc_*.cpp).
// Each kernel file is compiled for its own instruction set through function target
// attributes; yenc.cpp calls a kernel only after the processor has reported that set.

#include <cstddef>
#include <cstdint>

namespace corvan::yenc_internal {

// Output whose CRC is known: the bytes before `at` have the CRC `crc` (as crc32()
// returns it).
struct CrcCursor {
    const std::uint8_t* at;
    std::uint32_t crc;
};

// Decodes yEnc data that starts inside a line (the line-start rules have been applied
// by the caller) up to the first CR or LF byte the kernel does not settle itself, or
// to `end`. Writes decoded bytes at `out` (advanced), keeps the pending-escape flag in
// `esc` and returns where it stopped. A kernel may step over a plain line break (one
// CR LF between ordinary bytes, the next line starting with neither "." nor "=y");
// anything else it leaves to the caller. Writes may reach up to 64 bytes beyond the
// returned output position, but never beyond out + (end - p).
// CRC: with `crc` non-null a kernel may take the CRC of the output it writes and move
// the cursor on (the AVX-512 kernel and, where VPCLMULQDQ exists, the AVX2 kernel do,
// folding the output while it is still in the cache); a kernel that does not returns at the first step boundary at or after
// `limit`, so the caller can take the CRC in cache-sized pieces (the scalar kernel
// ignores `limit`).
using DataKernel = const std::uint8_t* (*)(const std::uint8_t* p, const std::uint8_t* end,
                                           const std::uint8_t* limit, std::uint8_t*& out, bool& esc, CrcCursor* crc);

const std::uint8_t* data_kernel_scalar(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t* limit,
                                       std::uint8_t*& out, bool& esc, CrcCursor* crc);
const std::uint8_t* data_kernel_ssse3(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t* limit,
                                      std::uint8_t*& out, bool& esc, CrcCursor* crc);
const std::uint8_t* data_kernel_avx2(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t* limit,
                                     std::uint8_t*& out, bool& esc, CrcCursor* crc);
const std::uint8_t* data_kernel_avx512(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t* limit,
                                       std::uint8_t*& out, bool& esc, CrcCursor* crc);
const std::uint8_t* data_kernel_avx512bw(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t* limit,
                                         std::uint8_t*& out, bool& esc, CrcCursor* crc);

// The scalar encoder from in[0, n) on: writes the text at o, continuing a line that
// already holds `line_len` characters, and returns the length of the whole text that
// starts at `out` (a CR LF at its end taken back). The vector encoders finish with it.
std::size_t encode_finish(const std::uint8_t* in, std::size_t n, std::uint8_t* o, int line_len,
                          const std::uint8_t* out);

// Bytes the vector encoder may write past the length it returns.
inline constexpr std::size_t ENCODE_SLACK = 128;

}  // namespace corvan::yenc_internal
