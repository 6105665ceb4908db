/*
 * Builds a character set from the chosen classes and has secure_random pick a password from it, or
 * hands back the caller's own password unchanged, depending on the mode string.
 */
#include "utils/password_generator.h"

#include <algorithm>

#include "utils/secure_random.h"

namespace corvan {

namespace {
constexpr std::string_view LETTERS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view DIGITS = "0123456789";
}  // namespace

std::string PasswordGenerator::automatic(int length, bool use_letters, bool use_digits, bool use_special) {
    std::string charset;
    if (use_letters) {
        charset += LETTERS;
    }
    if (use_digits) {
        charset += DIGITS;
    }
    if (use_special) {
        charset += SAFE_SPECIAL_CHARS;
    }
    if (charset.empty()) {
        charset = std::string(LETTERS) + std::string(DIGITS);
    }
    // Lengths outside the range are adjusted, not refused: 2 gives 4 and 40 gives 16.
    const int n = std::max(4, std::min(16, length));
    return secure_random::choose(charset, n);
}

std::string PasswordGenerator::manual(const std::string& password) {
    return password;
}

std::string PasswordGenerator::generate(const std::string& mode, int length, bool use_letters, bool use_digits,
                                        bool use_special, const std::string& manual_pw) {
    // The match is exact, so "Manual" or an empty mode falls through to a random password.
    if (mode == "manual") {
        return manual(manual_pw);
    }
    return automatic(length, use_letters, use_digits, use_special);
}

}  // namespace corvan
