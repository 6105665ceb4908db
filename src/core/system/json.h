#pragma once

#include <nlohmann/json.hpp>

namespace corvan {

// Settings, feed files and queue files keep their key order, and 20 stays apart from 20.0.
using Json = nlohmann::ordered_json;

}  // namespace corvan
