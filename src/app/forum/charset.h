#pragma once

// Text conversions of the forum engines: the board's charset (through iconv), form
// encoding as a browser does it, and HTML character references.
//
// Threads: any; nothing is shared. Failures: an unknown charset throws std::runtime_error;
// bytes that are invalid in a known charset never fail (they become U+FFFD).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvan::forum {

using FormFields = std::vector<std::pair<std::string, std::string>>;

// `utf8` converted to `charset`; a character the charset cannot hold becomes its decimal
// character reference ("&#8364;"), as browsers send it.
std::string encode_charset(std::string_view utf8, const std::string& charset);
// `bytes` in `charset` converted to UTF-8; invalid sequences become U+FFFD.
std::string decode_charset(std::string_view bytes, const std::string& charset);
// application/x-www-form-urlencoded body in `charset`: fields in the given order,
// unreserved bytes (letters, digits, "_.-~") as themselves, a space as "+", every other
// byte as %XX (upper-case hex).
std::string form_urlencode(const FormFields& fields, const std::string& charset);
// Percent-encoding of UTF-8 text for a place inside a URL: unreserved bytes stay, every
// other byte becomes %XX.
std::string percent_encode(std::string_view utf8);
// Named (HTML5 table), decimal and hexadecimal character references replaced by their
// characters; anything that is no reference stays as written.
std::string decode_html_references(std::string_view text);

}  // namespace corvan::forum
