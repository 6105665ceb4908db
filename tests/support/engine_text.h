#pragma once

// The engines report their lines as messages (tr_message) that the window renders in the
// user's language. Tests of the engines read them as the German locale shows them: the
// texts those tests were written against.
//
// Threads: any (the translator is read-only here).

#include <filesystem>
#include <optional>
#include <string>

#include "i18n/translator.h"

namespace corvan::testing {

inline const Translator& german_translator() {
    static const Translator tr(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "de");
    return tr;
}

// `text` as the German window shows it (any text that is no message unchanged).
inline std::string shown_de(const std::string& text) { return german_translator().render(text); }

inline std::optional<std::string> shown_de(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return shown_de(*text);
}

inline const Translator& english_translator() {
    static const Translator tr(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en");
    return tr;
}

// `text` as the English window shows it.
inline std::string shown_en(const std::string& text) { return english_translator().render(text); }

}  // namespace corvan::testing
