/*
 * Collects facts from the running system and formats them as plain text, in two separate steps.
 * The readers fill OsFacts and Memory from uname, the os-release files and /proc/meminfo. os_text
 * and memory_text turn those values into one line each, and summary joins ready-made strings
 * without reading anything itself. No state is kept between calls, so each reader call looks at
 * the system afresh.
 */
#include "gui/tabs/support/system_info.h"

#include <sys/utsname.h>

#include <QtGlobal>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "i18n/shown_numbers.h"

namespace corvan::support_info {

namespace {

// The value of `key` in an os-release file, quotes removed.
std::optional<std::string> os_release_value(const std::string& text, const std::string& key) {
    // The first matching line wins. The key is compared with its "=" at the start of the line, so
    // NAME does not match PRETTY_NAME=. Quotes go only as a matching pair: "Debian" in quotes
    // gives Debian, while a lone quote stays.
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) != 0) continue;
        std::string value = line.substr(key.size() + 1);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        return value;
    }
    return std::nullopt;
}

// Pads to eight characters, so "OS:" gets five spaces. The do-while adds one space even when the
// name already fills the column.
std::string label(const std::string& name) {
    std::string out = name + ":";
    do {
        out += ' ';
    } while (out.size() < 8);
    return out;
}

}  // namespace

OsFacts read_os_facts() {
    OsFacts facts;
    struct utsname u {};
    if (::uname(&u) == 0) {
        facts.system = u.sysname;
        facts.release = u.release;
        facts.version = u.version;
    }
    // The second path is tried when the first cannot be opened or has no NAME. A missing
    // VERSION_ID still counts as a hit, with an empty version.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream in(file);
        if (!in) continue;
        std::ostringstream text;
        text << in.rdbuf();
        const auto name = os_release_value(text.str(), "NAME");
        if (!name) continue;
        facts.distribution = std::make_pair(*name, os_release_value(text.str(), "VERSION_ID").value_or(""));
        break;
    }
    return facts;
}

std::optional<Memory> read_memory() {
    std::ifstream in("/proc/meminfo");
    if (!in) return std::nullopt;
    std::optional<std::uint64_t> total, available;
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    // Reading stops at the first line that is not a word and a number. The getline swallows the
    // rest of the line, such as " kB", which would otherwise be taken as the next key.
    while (in >> key >> kib) {
        std::getline(in, unit);
        if (key == "MemTotal:") total = kib * 1024;
        if (key == "MemAvailable:") available = kib * 1024;
    }
    // Half a result is never returned: both figures must be found.
    if (!total || !available) return std::nullopt;
    return Memory{*total, *available};
}

std::string runtime_version() { return qVersion(); }

unsigned cpu_count() { return std::thread::hardware_concurrency(); }

std::string os_text(const OsFacts& facts) {
    if (facts.system == "Linux") {
        if (facts.distribution) return facts.distribution->first + " " + facts.distribution->second;
        return "Linux " + facts.release;
    }
    // Windows shows the full version string, where the plain Linux fallback shows the kernel
    // release.
    if (facts.system == "Windows") return "Windows " + facts.version;
    if (facts.system == "Darwin") return "macOS " + facts.mac_version;
    return facts.system;
}

std::string memory_text(const std::optional<Memory>& memory) {
    if (!memory) return "N/A";
    // Both figures are divided before formatting, so 17179869184 bytes become 16, and only the
    // total carries the unit.
    constexpr double GB = 1073741824.0;
    const NumberStyle numbers = shown_numbers();
    return numbers.number(static_cast<double>(memory->available) / GB, 1) + " / " +
           numbers.amount(static_cast<double>(memory->total) / GB, 1, ByteUnit::GB);
}

std::string summary(const std::string& os, const std::string& runtime_version, const std::string& cpu,
                    const std::string& memory, const std::string& log_dir) {
    std::string s;
    s += "Corvan Uploader — System Info\n";
    s += std::string(35, '=') + "\n";
    s += label("OS") + os + "\n";
    s += label(RUNTIME_NAME) + runtime_version + "\n";
    s += label("CPU") + cpu + "\n";
    s += label("RAM") + memory + "\n";
    s += label("Log") + log_dir + "\n";
    return s;
}

}  // namespace corvan::support_info
