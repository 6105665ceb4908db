#pragma once

// Finding the end of an NNTP article body in received bytes: the line "." that
// closes a multi-line reply, i.e. the first CR LF "." CR LF. Dot-stuffing makes it
// unique (a body line that starts with "." is sent as ".."), so its first
// occurrence is the end. The event loop runs this over every received byte, so it
// is the loop's largest cost after the receive copy: it looks for LF followed by
// "." (rare in yEnc data) a vector at a time, with AVX2 where the CPU has it.
//
// Threads: pure functions. Failures: none.

#include <cstddef>

namespace corvan {

enum class BodyEndPath { Scalar, Sse2, Avx2 };

// Offset of the first CR LF "." CR LF in [p, p + n), or npos (std::string::npos)
// when there is none yet. Uses the best path this CPU runs.
std::size_t find_body_end(const char* p, std::size_t n);

// The same through one path (for tests and benchmarks); a path the CPU lacks
// falls back to the next simpler one.
std::size_t find_body_end(const char* p, std::size_t n, BodyEndPath path);

// The path find_body_end(p, n) takes on this CPU.
BodyEndPath body_end_path();

}  // namespace corvan
