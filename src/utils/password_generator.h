#pragma once

// Archive passwords: random ones from chosen character classes, or the user's
// own fixed password.

#include <string>

namespace corvan {

class PasswordGenerator {
public:
    // The only special characters a generated password can contain.
    static constexpr const char* SAFE_SPECIAL_CHARS = "#+-=@";

    // ("auto" is a C++ keyword, hence the longer name.)
    // 4 to 16 characters (length clamped), each drawn from letters, digits and
    // SAFE_SPECIAL_CHARS as chosen; letters and digits when nothing is chosen.
    static std::string automatic(int length = 16, bool use_letters = true, bool use_digits = true,
                             bool use_special = false);
    // The password as given, unchanged.
    static std::string manual(const std::string& password);
    // "manual" gives manual(manual_pw); every other mode gives an automatic one.
    static std::string generate(const std::string& mode = "auto", int length = 16, bool use_letters = true,
                                bool use_digits = true, bool use_special = false,
                                const std::string& manual_pw = "");
};

}  // namespace corvan
