#pragma once

// Fixed-point text of a number, the same under every C locale (a German desktop makes
// printf write a decimal comma): rounded from the exact binary value to the nearest,
// an exact tie going to the even digit ("0.5" with no decimals is "0", "1.5" is "2").
//
// Threads: pure function.

#include <string>

#include <fmt/format.h>

namespace corvan {

inline std::string fixed_point(double value, int decimals) {
    if (value == 0.0) value = 0.0;  // no "-0.0"
    return fmt::format("{:.{}f}", value, decimals);
}

}  // namespace corvan
