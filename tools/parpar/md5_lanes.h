#pragma once

// MD5 of up to eight buffers of the same length at once, one buffer per 32-bit lane
// of AVX2 vectors. MD5 is a chain of dependent steps, so one buffer keeps a core's
// vector units mostly idle; eight independent chains side by side fill them. Used for
// the slice checksums, which are all one slice long.
//
// Threads: pure. Failure: none.

#include <cstddef>
#include <cstdint>

#include "par2_writer.h"

namespace corvan::par2 {

inline constexpr std::size_t MD5_LANES = 8;

// out[i] = MD5 of data[i][0, size) for i < count (count <= MD5_LANES). Uses the AVX2
// lanes where the CPU has them, else hashes the buffers one by one.
void md5_lanes(const std::uint8_t* const* data, std::size_t count, std::size_t size, Md5Hash* out);

// The MD5s of up to eight messages of the same length given piece by piece, side by
// side as md5_lanes does (whole files read through a small buffer). AVX2 only: use it
// where md5_lanes_have_avx2(). update() takes the next `size` bytes of each of the
// `count` messages (the same count every call); every piece but the last is a multiple
// of 64 bytes. finish() gives out[i] for i < count; the stream is then used up.
class Md5LaneStream {
public:
    Md5LaneStream();
    void update(const std::uint8_t* const* data, std::size_t count, std::size_t size);
    void finish(std::size_t count, Md5Hash* out);

private:
    alignas(32) std::uint32_t _state[4][MD5_LANES];
    alignas(32) std::uint8_t _tail[MD5_LANES][128];  // the last piece's rest, then the padding
    std::size_t _rest = 0;
    std::uint64_t _total = 0;
};

// The two paths, for the tests.
void md5_lanes_avx2(const std::uint8_t* const* data, std::size_t count, std::size_t size, Md5Hash* out);
void md5_lanes_serial(const std::uint8_t* const* data, std::size_t count, std::size_t size, Md5Hash* out);
bool md5_lanes_have_avx2();

}  // namespace corvan::par2
