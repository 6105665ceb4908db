/*
 * Formats sizes, speeds, durations and the clock as text, with number style and unit words taken
 * from NumberStyle. Sizes and speeds share one scaling helper, so both change unit at the same
 * limits.
 */
#include "app/display_format.h"

#include "core/system/number_text.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace corvan {

namespace {

constexpr double KB = 1024.0;
constexpr double MB = 1048576.0;
constexpr double GB = 1073741824.0;
const char* const DASH = "\u2014";

std::string scaled(double v, const NumberStyle& style, bool speed) {
    if (v < KB) return style.amount(v, 0, ByteUnit::B, speed);
    if (v < MB) return style.amount(v / KB, 1, ByteUnit::KB, speed);
    if (v < GB) return style.amount(v / MB, 1, ByteUnit::MB, speed);
    return style.amount(v / GB, 2, ByteUnit::GB, speed);
}

}  // namespace

std::string format_size(std::int64_t bytes) { return format_size(bytes, shown_numbers()); }

std::string format_size(std::int64_t bytes, const NumberStyle& style) {
    // Whole bytes, negative counts included, are printed as an integer and never pass through
    // double.
    if (bytes < 1024) return std::to_string(bytes) + " " + style.unit(ByteUnit::B);
    return scaled(static_cast<double>(bytes), style, false);
}

std::string format_speed(double bytes_per_second) {
    // NaN would fail each less-than test in scaled and come out as a GB figure, so it is stopped
    // here.
    if (!std::isfinite(bytes_per_second)) return DASH;
    return scaled(bytes_per_second, shown_numbers(), true);
}

std::string format_duration(double seconds) {
    if (!std::isfinite(seconds)) return DASH;
    return shown_numbers().duration(seconds);
}

std::string now_str() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's own struct, so threads do not share a buffer.
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    return buf;
}

}  // namespace corvan
