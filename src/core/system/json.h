#pragma once

// The program's JSON type and the one guard every reader of outside JSON applies.
// Threads: pure functions.

#include <nlohmann/json.hpp>

namespace corvan {

// Settings, feed files and queue files keep their key order, and 20 stays apart from 20.0.
using Json = nlohmann::ordered_json;

// Whether `j` nests maps and lists more than `max_depth` levels deep (a map or list at
// the top is level 1; plain values add no level). Stops at the limit, so it is safe on
// any document; copying, merging and writing a document recurse once per level.
inline bool nested_deeper_than(const Json& j, int max_depth) {
    if (!j.is_structured()) return false;
    if (max_depth <= 0) return true;
    for (const auto& v : j) {
        if (nested_deeper_than(v, max_depth - 1)) return true;
    }
    return false;
}

}  // namespace corvan
