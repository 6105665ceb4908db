#pragma once

// The engines report their lines as messages (tr_message) that the window renders in the
// user's language. Tests of the engines read them as the German locale shows them; the
// lines a test expects are made from their keys with de_text.
//
// Threads: any (the translator is read-only here).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The German text of `key` with `values` filled in. A test that expects a line builds it
// from the line's key, so the wording of the German file can change without the test.
inline std::string de_text(std::string_view key, const TrArgs& values = {}) {
    return german_translator().t(key, values);
}

inline const Translator& english_translator() {
    static const Translator tr(std::filesystem::path(CORVAN_SOURCE_DIR) / "src" / "i18n" / "locales", "en");
    return tr;
}

// `text` as the English window shows it.
inline std::string shown_en(const std::string& text) { return english_translator().render(text); }

}  // namespace corvan::testing
