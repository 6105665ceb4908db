#pragma once

// Small UTF-8 helpers for texts that come from outside (tool output, links).

#include <cstddef>
#include <string>
#include <string_view>

namespace corvan {

// Replaces every invalid UTF-8 sequence by U+FFFD (one per maximal broken
// subsequence, as Python's "replace" error handler does).
std::string sanitize_utf8(std::string_view text);

// Number of code points (continuation bytes are not counted).
std::size_t utf8_length(std::string_view text);

// The first `n` code points of `text`.
std::string utf8_prefix(std::string_view text, std::size_t n);

}  // namespace corvan
