#pragma once

// Random header names: the name under which an upload's archive is packed and
// posted when the real name is to stay hidden.

#include <string>

namespace corvan {

class HeaderGenerator {
public:
    // `length` characters from a-z, A-Z, 0-9; empty for length <= 0.
    static std::string generate(int length = 24);
    // Lower-case hexadecimal text of length / 2 random bytes (an odd length
    // gives one character less). Throws std::invalid_argument for a negative
    // length.
    static std::string generate_hex(int length = 32);
};

}  // namespace corvan
