#pragma once

// Facts about the machine for the support page: the operating-system line, the memory
// figure ("7.5 / 16.0 GB", available first; a GB is 1073741824 bytes), the runtime (Qt)
// and the seven-line summary that goes to the clipboard. The text rules are pure
// functions of the facts, so they can be checked with any machine's values; the readers
// take the facts from the running system (/etc/os-release, /proc/meminfo, uname).
//
// Threads: any. Failures: a fact that cannot be read is absent; nothing throws.

#include <cstdint>
#include <optional>
#include <string>

namespace corvan::support_info {

struct OsFacts {
    std::string system;   // "Linux", "Windows", "Darwin", ...
    std::string release;  // kernel release
    std::string version;  // Windows: the full version string
    std::string mac_version;
    // The distribution's name and version (Linux), when they can be read.
    std::optional<std::pair<std::string, std::string>> distribution;
};

struct Memory {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};

inline constexpr const char* RUNTIME_NAME = "Qt";

OsFacts read_os_facts();
std::optional<Memory> read_memory();
// The runtime's version text (Qt's).
std::string runtime_version();
// The number of logical processors; 0 when unknown.
unsigned cpu_count();

std::string os_text(const OsFacts& facts);
std::string memory_text(const std::optional<Memory>& memory);

// The summary: title, a rule of 35 "=", then OS, runtime, CPU, RAM and log folder with
// their values in the ninth column; a line feed after every line.
// `cpu` is the processor count with its noun in the interface language ("8 cores").
std::string summary(const std::string& os, const std::string& runtime_version, const std::string& cpu,
                    const std::string& memory, const std::string& log_dir);

}  // namespace corvan::support_info
