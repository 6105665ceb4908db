/*
 * Builds random names from the secure_random helpers, either by choosing characters from a fixed
 * alphabet or by spelling random bytes as hex.
 */
#include "utils/header_generator.h"

#include <stdexcept>

#include "utils/secure_random.h"

namespace corvan {

namespace {
constexpr std::string_view HEADER_ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
}

std::string HeaderGenerator::generate(int length) {
    return secure_random::choose(HEADER_ALPHABET, length);
}

std::string HeaderGenerator::generate_hex(int length) {
    // Tested before the cast below: -2 / 2 is -1, which as std::size_t would ask for an enormous
    // number of bytes.
    if (length < 0) {
        throw std::invalid_argument("length must not be negative");
    }
    static constexpr char HEX[] = "0123456789abcdef";
    const std::string raw = secure_random::bytes(static_cast<std::size_t>(length / 2));
    std::string out;
    out.reserve(raw.size() * 2);
    for (unsigned char b : raw) {
        out.push_back(HEX[b >> 4]);
        out.push_back(HEX[b & 0x0F]);
    }
    return out;
}

}  // namespace corvan
