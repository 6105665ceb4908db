#pragma once

// Readers for the pages a vBulletin 3 board answers with: the form's security token and
// hidden fields, the refresh to a new thread, the error box, the charset a page declares.
//
// Board pages come from outside and may be of any size and shape. Every reader here is a
// plain forward search with bounded windows: no backtracking, no recursion, linear time
// in the page's size. A value longer than its bound counts as absent; the error text is
// cut to MAX_ERROR_CHARS code points, so it fits a message box and a log line.
//
// Threads: pure functions, callable from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvan::forum::board_page {

// Longest attribute value taken from a page (token, post hash, refresh target).
inline constexpr std::size_t MAX_FIELD_VALUE = 4096;
// Longest div start tag looked into for an error class.
inline constexpr std::size_t MAX_TAG = 4096;
// Bytes of an error box looked at after its start tag (an unclosed box ends here).
inline constexpr std::size_t ERROR_WINDOW = 16 * 1024;
// Code points of error text kept for the message and the log.
inline constexpr std::size_t MAX_ERROR_CHARS = 300;

// value of `name="securitytoken" value="…"` (or the two attributes the other way round),
// empty when there is none or it is empty or too long.
std::string security_token(std::string_view html);
// value of the hidden field `name="<field>"` next to its value attribute (may be empty).
std::string hidden_field(std::string_view html, std::string_view field);
// The target of `<meta http-equiv="refresh" content="N; url=…">`, as it stands in the page.
std::optional<std::string> refresh_target(std::string_view html);
// The text of the first `<div … class="…error…">` box: tags removed, character references
// (named, decimal, hexadecimal) replaced, white space (the no-break space too) collapsed,
// cut to MAX_ERROR_CHARS code points ("…" marks a cut). nullopt when the page has none.
std::optional<std::string> error_text(std::string_view html);
// Whether a board's error text (error_text) is its flood control: the post came too soon
// after another one ("…wait 30 seconds between posts…", "…zwischen den Beiträgen warten…").
bool is_flood_refusal(std::string_view error);
// The first `charset=NAME` in the text, lower-cased; empty when there is none.
std::string charset_name(std::string_view text);

// text cut to at most max_chars UTF-8 code points, "…" appended when something was cut.
std::string cap_text(std::string_view text, std::size_t max_chars = MAX_ERROR_CHARS);

}  // namespace corvan::forum::board_page
