#pragma once

#include "core/system/json.h"

namespace corvan {

// Truth of a setting value as the settings pages store it: null gives the caller's
// fallback; numbers, texts, lists and maps are true when non-zero or non-empty.
inline bool truthy(const Json& v, bool fallback) {
    if (v.is_null()) return fallback;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number_integer()) return v.get<long long>() != 0;
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_array() || v.is_object()) return !v.empty();
    return fallback;
}

}  // namespace corvan
