#include "wrappers/iface_owner.h"

#include <net/if.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

#include "utils/process.h"
#include "wrappers/root_plan.h"
#include "wrappers/wireguard_config.h"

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

std::optional<uid_t> parse_uid(std::string_view text) {
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    unsigned long long n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n >= static_cast<unsigned long long>(static_cast<uid_t>(-1))) return std::nullopt;
    return static_cast<uid_t>(n);
}

std::string owner_record(pid_t pid, uid_t uid) {
    return std::string(RECORD_PREFIX) + "pid=" + std::to_string(pid) + " start=" + std::to_string(process_start_time(pid)) +
           " uid=" + std::to_string(uid);
}

IfaceOwner owner_from_link_line(const std::string& output) {
    IfaceOwner owner;
    owner.state = IfaceOwner::State::NoRecord;
    // "... \    alias corvan-owner pid=123 start=456 uid=1000" (one line with -o).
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
    if (std::string uid_word; words >> uid_word && uid_word.starts_with("uid=")) {
        owner.uid = parse_uid(uid_word.substr(4));
    }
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
        return ::if_nametoindex(iface.c_str()) == 0 ? IfaceOwner{} : IfaceOwner{IfaceOwner::State::NoRecord, 0, std::nullopt};
    }
    return owner_from_link_line(r.stdout_text);
}

std::optional<std::vector<std::string>> running_tunnel_endpoints(const std::string& ip, const std::string& wg,
                                                                 const std::string& except) {
    ProcessOptions o;
    o.argv = {ip, "-o", "link", "show"};
    o.capture_stdout = true;
    o.timeout = std::chrono::seconds(10);
    const ProcessResult links = run_process(std::move(o));
    if (!links.ok()) return std::nullopt;
    std::vector<std::string> hosts;
    std::istringstream lines(links.stdout_text);
    std::string line;
    while (std::getline(lines, line)) {
        // "7: corvan0: <POINTOPOINT,...> ... \    alias corvan-owner pid=..."
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        std::string name = line.substr(colon + 2, line.find(':', colon + 2) - colon - 2);
        name = name.substr(0, name.find('@'));
        if (name == except || owner_from_link_line(line).state != IfaceOwner::State::OwnerRunning) continue;
        ProcessOptions show;
        show.argv = {wg, "show", name, "endpoints"};
        show.capture_stdout = true;
        show.timeout = std::chrono::seconds(10);
        const ProcessResult r = run_process(std::move(show));
        if (!r.ok()) return std::nullopt;
        // "<public key>\t<host>:<port>" or "<public key>\t(none)"
        std::istringstream peers(r.stdout_text);
        std::string peer;
        while (std::getline(peers, peer)) {
            const auto tab = peer.find('\t');
            if (tab == std::string::npos) continue;
            try {
                hosts.push_back(split_endpoint(peer.substr(tab + 1)).host);
            } catch (const std::exception&) {
                // "(none)": no endpoint
            }
        }
    }
    return hosts;
}

bool endpoint_route_left_over(const std::vector<std::string>& add, const std::string& wg, const std::string& own_iface) {
    if (add.size() != 9 || add[3] != "add") return false;
    ProcessOptions o;
    o.argv = {add[0], add[1], "route", "show", "exact", add[4]};
    o.capture_stdout = true;
    o.timeout = std::chrono::seconds(10);
    const ProcessResult shown = run_process(std::move(o));
    if (!shown.ok() || !shows_same_route(shown.stdout_text, add)) return false;
    const auto in_use = running_tunnel_endpoints(add[0], wg, own_iface);
    if (!in_use) return false;
    const std::string host = add[4].substr(0, add[4].find('/'));
    return std::find(in_use->begin(), in_use->end(), host) == in_use->end();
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
    return std::string();
}

}  // namespace corvan

namespace corvan {

std::optional<std::string> route_device(const std::string& ip, const std::string& family, const std::string& prefix) {
    // A dump that routes changed under ("Dump was interrupted") fails: asked again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ProcessOptions o;
        o.argv = {ip, family, "route", "show", "exact", prefix};
        o.capture_stdout = true;
        o.timeout = std::chrono::seconds(10);
        const ProcessResult r = run_process(std::move(o));
        if (!r.ok()) continue;
        // "0.0.0.0/1 dev corvan0 scope link" / "0.0.0.0/1 via 10.8.0.1 dev tun0"
        std::istringstream words(r.stdout_text);
        std::string word;
        while (words >> word) {
            if (word == "dev" && words >> word) return word;
        }
        return std::string();
    }
    return std::nullopt;
}

std::optional<std::string> tunnel_route_problem(const std::string& ip, const std::string& family,
                                                const std::string& prefix, const std::string& iface) {
    const auto dev = route_device(ip, family, prefix);
    if (!dev) return std::nullopt;
    if (dev->empty()) return "the route " + prefix + " is gone";
    if (*dev != iface) return "the route " + prefix + " goes through " + *dev + ", not " + iface;
    return std::string();
}

}  // namespace corvan
