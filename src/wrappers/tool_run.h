#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "utils/process.h"

namespace corvan {

// Runs a packing tool to its end: every output line that parse_progress turns into a
// percentage goes to `progress` (on the calling thread), and the child is reaped on
// every path before the result (or a callback's error) comes back. A tool that cannot
// be started throws "<label> could not be started: <reason>".
inline ProcessResult run_tool_with_progress(ProcessOptions options, std::string_view label,
                                            const std::function<void(double)>& progress,
                                            std::optional<double> (*parse_progress)(std::string_view)) {
    if (progress) {
        options.on_line = [&progress, parse_progress](std::string_view line, ProcessStream) {
            if (auto pct = parse_progress(line)) progress(*pct);
        };
    }
    Process process(std::move(options));
    std::string start_error;
    if (!process.start(&start_error)) {
        throw std::runtime_error(std::string(label) + " could not be started: " + start_error);
    }
    return process.wait();  // rethrows a callback's error after reaping
}

}  // namespace corvan
