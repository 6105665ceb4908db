#pragma once

// Paths of the build and small helpers for the tests of the tool wrappers and the
// process runner.

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "support/env_override.h"
#include "utils/process.h"

namespace corvan::testing {

// The build folder: CORVAN_TEST_BIN_DIR when set, else the folder above the test
// executable (<build>/tests/test_<area>).
inline std::filesystem::path build_dir() {
    if (const char* dir = std::getenv("CORVAN_TEST_BIN_DIR"); dir && *dir) {
        return dir;
    }
    return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path();
}

// A helper program built from tests/helpers/<name>.cpp.
inline std::string helper_program(const std::string& name) {
    return (build_dir() / "tests" / "helpers" / name).string();
}

// The build's tool folder (7zz, parpar, openvpn, wireguard).
inline std::filesystem::path tool_dir() {
    return CORVAN_TOOL_DIR;
}

// Runs a tool (a path, or a name looked up in PATH) with its arguments in `cwd` and
// waits for it; both output streams are kept whole.
inline ProcessResult run_tool(std::vector<std::string> argv, const std::filesystem::path& cwd = {}) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.working_dir = cwd;
    o.capture_stdout = true;
    o.capture_stderr = true;
    return run_process(std::move(o));
}

}  // namespace corvan::testing
