/*
 * Turns stored JSON values into the types the settings keys use, and back again. The lenient
 * decode overloads go through shared helpers that return none for an unusable value, which the
 * overload then replaces with the caller's fallback. The decode_exact pair passes that none on to
 * the caller instead, so a wrong kind can be told apart from a missing value. The encode overloads
 * give the form that is stored.
 */
#include "core/settings/settings_keys.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/system/app_paths.h"
#include "core/system/text.h"

namespace corvan::settings {
namespace {

// A whole text read as a number: "12", " 12 ", "-5", "12.5", "1e3"; nothing else.
std::optional<SettingNumber> parse_number(std::string_view text) {
    // The copy supplies the terminating zero that strtoll and strtod need; a string_view does not
    // promise one.
    const std::string s(trim_view(text));
    // Without this test an empty text would pass as 0: strtoll consumes nothing, so its end
    // pointer already equals the end of the text.
    if (s.empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long i = std::strtoll(s.c_str(), &end, 10);
    // The end test demands that the whole text was used. "12.5" stops at the point and goes on to
    // strtod, as does an integer too large for long long, which sets errno and comes back as a
    // float.
    if (errno == 0 && end == s.c_str() + s.size()) return SettingNumber{static_cast<double>(i), true};
    errno = 0;
    end = nullptr;
    const double d = std::strtod(s.c_str(), &end);
    // strtod also accepts words such as "inf" and "nan"; isfinite keeps them out.
    if (errno == 0 && end == s.c_str() + s.size() && std::isfinite(d)) return SettingNumber{d, false};
    return std::nullopt;
}

std::optional<SettingNumber> as_number(const Json& v) {
    if (v.is_number_integer()) return SettingNumber{v.get<double>(), true};
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (std::isfinite(d)) return SettingNumber{d, false};
        return std::nullopt;
    }
    if (v.is_string()) return parse_number(v.get_ref<const std::string&>());
    return std::nullopt;  // booleans are no numbers
}

std::optional<int> as_int(const Json& v) {
    const auto n = as_number(v);
    if (!n) return std::nullopt;
    const double cut = std::trunc(n->value);
    // The range is tested before the cast because converting an out-of-range double to int is
    // undefined. Cutting comes first, so 2147483647.9 still fits as 2147483647.
    if (cut < static_cast<double>(std::numeric_limits<int>::min()) ||
        cut > static_cast<double>(std::numeric_limits<int>::max())) {
        return std::nullopt;
    }
    return static_cast<int>(cut);
}

std::optional<std::string> as_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    // Only integers become text: 42 reads as "42", but 12.5 or true gives the fallback.
    if (v.is_number_integer()) return v.dump();
    return std::nullopt;
}

}  // namespace

bool decode(const Json& v, bool fallback) {
    if (v.is_boolean()) return v.get<bool>();
    // Compared as a double so that 0.5 counts as true; cut to an integer it would be 0.
    if (v.is_number()) return v.get<double>() != 0.0;
    if (v.is_string()) {
        const std::string t = to_lower(trim_view(v.get_ref<const std::string&>()));
        if (t == "true" || t == "yes" || t == "on" || t == "1") return true;
        if (t == "false" || t == "no" || t == "off" || t == "0" || t.empty()) return false;
    }
    return fallback;
}

int decode(const Json& v, int fallback) { return as_int(v).value_or(fallback); }

SettingNumber decode(const Json& v, SettingNumber fallback) { return as_number(v).value_or(fallback); }

std::string decode(const Json& v, const std::string& fallback) { return as_text(v).value_or(fallback); }

std::optional<int> decode(const Json& v, const std::optional<int>& fallback) {
    if (auto n = as_int(v)) return n;
    return fallback;
}

std::optional<std::string> decode(const Json& v, const std::optional<std::string>& fallback) {
    // Must come before as_text, which would return the empty text as a real value. The result is
    // none even when the fallback holds a text.
    if (v.is_string() && v.get_ref<const std::string&>().empty()) return std::nullopt;
    if (auto t = as_text(v)) return t;
    return fallback;
}

TextList decode(const Json& v, const TextList& fallback) {
    TextList out;
    if (v.is_array()) {
        for (const auto& e : v) {
            if (e.is_string()) out.push_back(e.get<std::string>());
        }
        // A stored list never gives the fallback, so an emptied list stays empty.
        return out;
    }
    if (!v.is_string()) return fallback;
    const std::string& text = v.get_ref<const std::string&>();
    std::size_t start = 0;
    for (;;) {
        const auto comma = text.find(',', start);
        const auto piece = trim_view(std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!piece.empty()) out.emplace_back(piece);
        // Tested after the piece is added, so the text behind the last comma is kept: "a, b,,c"
        // gives a, b and c.
        if (comma == std::string::npos) return out;
        start = comma + 1;
    }
}

Json decode(const Json& v, const Json& fallback) {
    if (v.is_null()) return fallback;
    if (fallback.is_array() && !v.is_array()) return fallback;
    if (fallback.is_object() && !v.is_object()) return fallback;
    return v;
}

std::optional<int> decode_exact(const Json& v, int fallback) {
    if (v.is_null()) return fallback;
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned()) {
        // Limited while still unsigned, since a value above the long long range could turn
        // negative if converted first; 3000000000 becomes 2147483647.
        return static_cast<int>(std::min<std::uint64_t>(v.get<std::uint64_t>(), std::numeric_limits<int>::max()));
    }
    return static_cast<int>(std::clamp<long long>(v.get<long long>(), std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
}

std::optional<TextList> decode_exact(const Json& v, const TextList& fallback) {
    if (v.is_null()) return fallback;
    if (!v.is_array()) return std::nullopt;
    TextList out;
    for (const auto& e : v) {
        // One entry of another kind refuses the whole list, where the lenient decode would just
        // drop that entry.
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

Json encode(bool v) { return v; }
Json encode(int v) { return v; }
Json encode(SettingNumber v) {
    // {20, true} is stored as 20 and {20.0, false} as 20.0. The trunc test keeps a fraction from
    // being lost if the flag is set on a value that has one.
    if (v.integer && std::trunc(v.value) == v.value) return static_cast<long long>(v.value);
    return v.value;
}
Json encode(const std::string& v) { return v; }
// None is stored as null, which decode reads as the fallback; it comes back as none only for a key
// whose default is none.
Json encode(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }
Json encode(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Json encode(const TextList& v) {
    Json out = Json::array();
    for (const auto& s : v) out.push_back(s);
    return out;
}
Json encode(const Json& v) { return v; }

std::string default_data_dir() { return (home_dir() / DATA_DIR_NAME).string(); }
std::string default_download_dir() { return (home_dir() / "Downloads").string(); }

}  // namespace corvan::settings
