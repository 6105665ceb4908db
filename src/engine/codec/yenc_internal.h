#pragma once

// Shared between the yEnc driver (yenc.cpp) and its vector kernels (yenc_*.cpp).
// Each kernel file is compiled for its own instruction set through function target
// attributes; yenc.cpp calls a kernel only after the processor has reported that set.

#include <cstddef>
#include <cstdint>

namespace corvan::yenc_internal {

// Decodes yEnc data that starts inside a line (the line-start rules have been applied
// by the caller) up to the first CR or LF byte the kernel does not settle itself, or
// to `end`. Writes decoded bytes at `out` (advanced), keeps the pending-escape flag in
// `esc` and returns where it stopped. A kernel may step over a plain line break (one
// CR LF between ordinary bytes, the next line starting with neither "." nor "=y");
// anything else it leaves to the caller. A vector kernel also returns at the first
// step boundary at or after `limit` (so the caller can checksum the output while it
// is still in the cache); the scalar kernel ignores `limit`. Writes may reach up to
// 64 bytes beyond the returned output position, but never beyond out + (end - p).
using DataKernel = const std::uint8_t* (*)(const std::uint8_t* p, const std::uint8_t* end,
                                           const std::uint8_t* limit, std::uint8_t*& out, bool& esc);

const std::uint8_t* data_kernel_scalar(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t* limit,
                                       std::uint8_t*& out, bool& esc);
const std::uint8_t* data_kernel_avx2(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t* limit,
                                     std::uint8_t*& out, bool& esc);
const std::uint8_t* data_kernel_avx512(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t* limit,
                                       std::uint8_t*& out, bool& esc);

// Bytes the vector encoder may write past the length it returns.
inline constexpr std::size_t ENCODE_SLACK = 128;

}  // namespace corvan::yenc_internal
