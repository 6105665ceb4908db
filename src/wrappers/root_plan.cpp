#include "wrappers/root_plan.h"

#include <charconv>
#include <regex>
#include <stdexcept>

#include "wrappers/root_tools.h"
#include "wrappers/wireguard_config.h"

namespace corvan {

namespace {

constexpr std::size_t MAX_FIELD = 1u << 20;
constexpr std::size_t MAX_ITEMS = 4096;

void put(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

class Reader {
public:
    explicit Reader(std::string_view in) : _in(in) {}
    std::string field() {
        const auto colon = _in.find(':', _pos);
        if (colon == std::string_view::npos || colon == _pos || colon - _pos > 8) throw bad();
        std::size_t len = 0;
        const auto [p, ec] = std::from_chars(_in.data() + _pos, _in.data() + colon, len);
        if (ec != std::errc() || p != _in.data() + colon || len > MAX_FIELD || _in.size() - colon - 1 < len) {
            throw bad();
        }
        std::string out(_in.substr(colon + 1, len));
        _pos = colon + 1 + len;
        return out;
    }
    std::size_t count() {
        const std::string text = field();
        std::size_t n = 0;
        const auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        if (text.empty() || ec != std::errc() || p != text.data() + text.size() || n > MAX_ITEMS) throw bad();
        return n;
    }
    bool done() const { return _pos == _in.size(); }

private:
    static std::runtime_error bad() { return std::runtime_error("malformed root helper request"); }
    std::string_view _in;
    std::size_t _pos = 0;
};

bool valid_iface(const std::string& name) {
    static const std::regex NAME("[A-Za-z0-9_=+.-]{1,15}");
    return std::regex_match(name, NAME);
}

bool is_number(const std::string& s, long lo, long hi) {
    long n = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size() && n >= lo && n <= hi;
}

bool is_address(const std::string& s) { return is_ip_prefix(s) && s.find('/') == std::string::npos; }

std::string tool_of(const std::vector<std::string>& argv) {
    if (argv.empty()) return {};
    const std::filesystem::path p(argv.front());
    if (!p.is_absolute()) return {};
    return p.filename().string();
}

// The command shapes the WireGuard wrapper makes; `iface` is the plan's interface.
bool allowed_command(const std::vector<std::string>& a, const std::string& iface) {
    const std::string tool = tool_of(a);
    const std::size_t n = a.size();
    if (tool == "ip") {
        if (n == 5 && a[1] == "link" && a[2] == "del" && a[3] == "dev" && a[4] == iface) return true;
        if (n == 6 && a[1] == "address" && a[2] == "add" && is_ip_prefix(a[3]) && a[4] == "dev" && a[5] == iface) {
            return true;
        }
        if (n == 7 && a[1] == "link" && a[2] == "set" && a[3] == "mtu" && is_number(a[4], 576, 65535) &&
            a[5] == "dev" && a[6] == iface) {
            return true;
        }
        if (n == 6 && a[1] == "link" && a[2] == "set" && a[3] == "dev" && a[4] == iface && a[5] == "up") return true;
        const bool family = n >= 7 && (a[1] == "-4" || a[1] == "-6") && a[2] == "route" &&
                            (a[3] == "add" || a[3] == "del") && is_ip_prefix(a[4]);
        if (family && n == 7 && a[5] == "dev" && a[6] == iface) return true;
        // A host route to an endpoint through the old gateway.
        if (family && n == 9 && a[5] == "via" && is_address(a[6]) && a[7] == "dev" && valid_iface(a[8])) return true;
        return false;
    }
    if (tool == "wg") return n == 4 && a[1] == "setconf" && a[2] == iface && a[3] == "/dev/stdin";
    if (tool == "resolvconf") {
        if (n == 6 && a[1] == "-a" && a[2] == iface + ".wg" && a[3] == "-m" && a[4] == "0" && a[5] == "-x") return true;
        return n == 4 && a[1] == "-d" && a[2] == iface + ".wg" && a[3] == "-f";
    }
    return false;
}

}  // namespace

std::string encode_plan(const RootPlan& plan) {
    std::string out;
    put(out, ROOT_PLAN_MAGIC);
    put(out, plan.iface);
    put(out, std::to_string(plan.steps.size()));
    for (const auto& step : plan.steps) {
        put(out, step.action);
        put(out, step.on_fail);
        put(out, std::to_string(step.argv.size()));
        for (const auto& a : step.argv) put(out, a);
        put(out, step.input);
        put(out, std::to_string(step.undo.size()));
        for (const auto& a : step.undo) put(out, a);
    }
    return out;
}

RootPlan decode_plan(std::string_view bytes) {
    Reader in(bytes);
    if (in.field() != ROOT_PLAN_MAGIC) throw std::runtime_error("not a root helper request");
    RootPlan plan;
    plan.iface = in.field();
    const std::size_t steps = in.count();
    for (std::size_t i = 0; i < steps; ++i) {
        RootStep step;
        step.action = in.field();
        step.on_fail = in.field();
        for (std::size_t k = in.count(); k > 0; --k) step.argv.push_back(in.field());
        step.input = in.field();
        for (std::size_t k = in.count(); k > 0; --k) step.undo.push_back(in.field());
        plan.steps.push_back(std::move(step));
    }
    if (!in.done()) throw std::runtime_error("malformed root helper request");
    return plan;
}

std::string plan_problem(const RootPlan& plan) {
    if (!valid_iface(plan.iface)) return "bad interface name";
    int programs = 0;
    for (const auto& step : plan.steps) {
        if (step.on_fail != "fail" && step.on_fail != "ignore" && step.on_fail != "route" &&
            step.on_fail != "address") {
            return "bad failure rule";
        }
        if (step.action == "run") {
            if (!allowed_command(step.argv, plan.iface)) return "command not allowed: " + tool_of(step.argv);
            if (!step.undo.empty() && !allowed_command(step.undo, plan.iface)) return "undo command not allowed";
            if (auto why = root_program_problem(step.argv.front()); !why.empty()) return why;
        } else if (step.action == "program") {
            if (step.argv.size() != 1 || !step.undo.empty() || !step.input.empty()) return "bad program step";
            if (auto why = root_program_problem(step.argv.front()); !why.empty()) return why;
            if (++programs > 1) return "more than one program";
        } else if (step.action == "stop") {
            if (step.argv.size() != 1 || !is_number(step.argv.front(), 2, 1L << 30)) return "bad stop step";
        } else {
            return "unknown step";
        }
    }
    return {};
}

}  // namespace corvan
