#pragma once

// CRC-32 as used by yEnc, zlib and PNG (ISO-HDLC: reflected polynomial 0xEDB88320,
// initial value and final xor 0xFFFFFFFF).
//
// crc32() picks the fastest kernel the processor offers at run time (carry-less
// multiplication folding on 512-, 256- or 128-bit registers where VPCLMULQDQ with
// AVX-512, VPCLMULQDQ with AVX2 or PCLMULQDQ exists, slice-by-16 tables otherwise). The
// running-value convention matches zlib: crc32(b, nb, crc32(a, na)) equals the CRC of
// a followed by b, and the start value is 0.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace corvan {

// CRC of `len` bytes at `data`, continuing from `crc` (0 to start).
std::uint32_t crc32(const void* data, std::size_t len, std::uint32_t crc = 0);

// CRC of A followed by B, given crc(A), crc(B) and the length of B.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::size_t len_b);

// Exactly eight lowercase hexadecimal digits with leading zeros ("0000abcd").
std::string crc32_hex(std::uint32_t crc);

// Parses one to eight hexadecimal digits (either case). False for anything else.
bool parse_crc32_hex(std::string_view text, std::uint32_t& crc);

namespace crc32_detail {
// The individual kernels, exposed so tests can cross-check them.
std::uint32_t crc32_bytewise(const void* data, std::size_t len, std::uint32_t crc);
std::uint32_t crc32_slice16(const void* data, std::size_t len, std::uint32_t crc);
// Only callable when clmul_available() is true.
std::uint32_t crc32_clmul(const void* data, std::size_t len, std::uint32_t crc);
bool clmul_available();
// 256-bit folding; only callable when vclmul_available() is true.
std::uint32_t crc32_vclmul(const void* data, std::size_t len, std::uint32_t crc);
bool vclmul_available();
// 512-bit folding; only callable when vclmul512_available() is true.
std::uint32_t crc32_vclmul512(const void* data, std::size_t len, std::uint32_t crc);
bool vclmul512_available();
// Name of the kernel crc32() uses on this machine ("vpclmul512", "vpclmul", "pclmul"
// or "slice16").
const char* kernel_name();
}  // namespace crc32_detail

}  // namespace corvan
