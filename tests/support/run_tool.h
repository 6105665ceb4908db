#pragma once

// Runs a tool a test needs to make its data (7zz, par2) and fails the test when the
// tool fails. Threads: the calling test's thread.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/process.h"

namespace corvan::test {

inline void run_tool(std::vector<std::string> argv, const std::filesystem::path& cwd) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.working_dir = cwd;
    auto r = run_process(std::move(o));
    ASSERT_TRUE(r.ok()) << r.describe() << "\n" << r.tail();
}

}  // namespace corvan::test
