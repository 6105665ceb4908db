#pragma once

// Characters that must not stand in a local file name made from outside text (an NZB's
// file names, a remote listing, a feed title): besides the ASCII controls, the C1
// controls (U+0080 to U+009F), the line and paragraph separators (U+2028, U+2029) and the
// bidirectional marks and controls (U+200E, U+200F, U+061C, U+202A to U+202E, U+2066 to
// U+2069), which make a file manager show "rlo\u202Egpj.exe" as "rloexe.jpg". The name
// makers replace each such character by "_". Threads: pure functions.

#include <cstddef>
#include <string_view>

namespace corvan {

// The length in bytes of the UTF-8 sequence at `at` when it is one of the characters above
// other than the ASCII controls; 0 otherwise (also for broken or cut sequences).
inline std::size_t unsafe_name_char_length(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned b0 = byte(at);
    const unsigned b1 = byte(at + 1);
    if (b0 == 0xC2 && b1 >= 0x80 && b1 <= 0x9F) return 2;  // C1 controls
    if (b0 == 0xD8 && b1 == 0x9C) return 2;                // U+061C arabic letter mark
    if (b0 != 0xE2) return 0;
    const unsigned b2 = byte(at + 2);
    if (b1 == 0x80 && (b2 == 0x8E || b2 == 0x8F)) return 3;  // U+200E, U+200F
    if (b1 == 0x80 && b2 >= 0xA8 && b2 <= 0xAE) return 3;    // U+2028, U+2029, U+202A..U+202E
    if (b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9) return 3;    // U+2066..U+2069
    return 0;
}

}  // namespace corvan
