#pragma once

#include <stdexcept>
#include <string>

namespace corvan {

// The tool program handed to a wrapper is not an existing regular file.
class ToolNotFoundError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace corvan
