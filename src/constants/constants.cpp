#include "constants/constants.h"

// The build writes tool_hashes.h into its generated include folder from the tool files it
// places in resources/bin/linux. Without it the Linux table stays empty and the tool
// check refuses to start ("Hash table mismatch"), which is the right answer for a build
// that ships no verified tools.
#if __has_include("tool_hashes.h")
#include "tool_hashes.h"
#endif

namespace corvan {
inline namespace constants {

namespace {

ToolDigests linux_digests() {
#ifdef CORVAN_LINUX_TOOL_HASHES
    return ToolDigests CORVAN_LINUX_TOOL_HASHES;
#else
    return {};
#endif
}

// No Windows tools are shipped by this build; a build that does ship them provides the
// table the same way as for Linux.
ToolDigests windows_digests() {
#ifdef CORVAN_WINDOWS_TOOL_HASHES
    return ToolDigests CORVAN_WINDOWS_TOOL_HASHES;
#else
    return {};
#endif
}

}  // namespace

const std::map<std::string, ToolDigests> BINARY_HASHES = {
    {"linux", linux_digests()},
    {"windows", windows_digests()},
};

const std::map<std::string, std::size_t> EXPECTED_BINARY_COUNT = {
    {"linux", 4},
    {"windows", 10},
};

const ToolDigests& binary_hashes_for(std::string_view platform) {
    static const ToolDigests empty;
    const auto it = BINARY_HASHES.find(std::string(platform));
    return it == BINARY_HASHES.end() ? empty : it->second;
}

std::size_t expected_binary_count(std::string_view platform) {
    const auto it = EXPECTED_BINARY_COUNT.find(std::string(platform));
    return it == EXPECTED_BINARY_COUNT.end() ? 0 : it->second;
}

}  // namespace constants
}  // namespace corvan
