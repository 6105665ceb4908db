#pragma once

// Small UTF-8 helpers for texts that come from outside (tool output, links).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvan {

// Replaces every invalid UTF-8 sequence by U+FFFD: one U+FFFD per maximal broken
// subsequence (the longest start of a well-formed sequence that is cut off).
std::string sanitize_utf8(std::string_view text);

// Number of code points (continuation bytes are not counted).
std::size_t utf8_length(std::string_view text);

// The first `n` code points of `text`.
std::string utf8_prefix(std::string_view text, std::size_t n);

// `text` cut to its first `n` code points with "…" after them, so a reader sees that
// more followed; `text` itself when it is not longer.
std::string utf8_cut(std::string_view text, std::size_t n);

// `text` as valid UTF-8 that keeps every byte: each byte that is not part of a valid
// UTF-8 sequence becomes "%XX" (two upper-case hex digits), and with `escape_percent`
// every '%' becomes "%25" as well, so unescape_bytes gives back exactly `text`. File
// names that are not UTF-8 (Latin-1 names from old archives or shares) are stored in
// JSON this way.
std::string escape_invalid_utf8(std::string_view text, bool escape_percent);

// The bytes escape_invalid_utf8(…, true) made `text` from; nullopt when a '%' is not
// followed by two hex digits.
std::optional<std::string> unescape_bytes(std::string_view text);

}  // namespace corvan
