#include "wrappers/iface_owner.h"

#include <net/if.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "utils/process.h"

namespace corvan {

namespace {

constexpr const char* RECORD_PREFIX = "corvan-owner ";

}  // namespace

unsigned long long process_start_time(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!in || !std::getline(in, stat)) return 0;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i) {
        if (!(rest >> field)) return 0;
    }
    try {
        return std::stoull(field);
    } catch (...) {
        return 0;
    }
}

std::string owner_record(pid_t pid) {
    return std::string(RECORD_PREFIX) + "pid=" + std::to_string(pid) + " start=" + std::to_string(process_start_time(pid));
}

IfaceOwner owner_from_link_line(const std::string& output) {
    IfaceOwner owner;
    owner.state = IfaceOwner::State::NoRecord;
    // "... \    alias corvan-owner pid=123 start=456" (one line with -o).
    const auto at = output.find(std::string("alias ") + RECORD_PREFIX);
    if (at == std::string::npos) return owner;
    std::istringstream words(output.substr(at + 6 + std::string(RECORD_PREFIX).size()));
    std::string pid_word, start_word;
    if (!(words >> pid_word >> start_word) || !pid_word.starts_with("pid=") || !start_word.starts_with("start=")) {
        return owner;
    }
    long long pid = 0;
    unsigned long long start = 0;
    try {
        pid = std::stoll(pid_word.substr(4));
        start = std::stoull(start_word.substr(6));
    } catch (...) {
        return owner;
    }
    if (pid <= 0 || start == 0) return owner;
    owner.pid = static_cast<pid_t>(pid);
    owner.state = process_start_time(owner.pid) == start ? IfaceOwner::State::OwnerRunning : IfaceOwner::State::OwnerGone;
    return owner;
}

IfaceOwner iface_owner(const std::string& ip, const std::string& iface) {
    if (::if_nametoindex(iface.c_str()) == 0) return {};
    ProcessOptions o;
    o.argv = {ip, "-o", "link", "show", "dev", iface};
    o.capture_stdout = true;
    o.timeout = std::chrono::seconds(10);
    const ProcessResult r = run_process(std::move(o));
    if (!r.ok()) {
        // Gone in between, or unreadable: only a readable record of an ended owner counts.
        return ::if_nametoindex(iface.c_str()) == 0 ? IfaceOwner{} : IfaceOwner{IfaceOwner::State::NoRecord, 0};
    }
    return owner_from_link_line(r.stdout_text);
}

std::string owner_note(const std::string& iface, const IfaceOwner& owner) {
    switch (owner.state) {
        case IfaceOwner::State::NoInterface:
            return "there is no interface " + iface + ".";
        case IfaceOwner::State::OwnerGone:
            return "the interface " + iface + " was left by a run that has ended (process " +
                   std::to_string(owner.pid) + "); removing it.";
        case IfaceOwner::State::OwnerRunning:
            return "the interface " + iface + " belongs to a running tunnel (process " + std::to_string(owner.pid) +
                   ", possibly another user's); it is left alone.";
        case IfaceOwner::State::NoRecord:
            return "the interface " + iface + " carries no owner record of this program; it is left alone.";
    }
    return {};
}

}  // namespace corvan
