#pragma once

#include "core/system/json.h"

namespace corvan {

// The first settings document of every new installation and the base under every loaded
// one. Built once; callers take copies. Every number in it is an integer and its key order
// is the order a new document is written in.
const Json& settings_defaults();

}  // namespace corvan
