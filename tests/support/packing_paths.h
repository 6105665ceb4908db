#pragma once

// Paths of the build and small helpers for the tests of the tool wrappers and the
// process runner.

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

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

// Sets environment variables for the lifetime of the object (inherited by the
// child processes started meanwhile).
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> vars) : _vars(vars) {
        for (auto& [k, v] : _vars) {
            ::setenv(k.c_str(), v.c_str(), 1);
        }
    }
    ~ScopedEnv() {
        for (auto& [k, v] : _vars) {
            ::unsetenv(k.c_str());
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::string>> _vars;
};

}  // namespace corvan::testing
