/*
 * Encodes, decodes and judges the command lists by which a user process asks a root helper to
 * bring a WireGuard tunnel up or down. encode_plan writes a plan as length-prefixed fields,
 * decode_plan restores it and checks only its form, and plan_problem then compares its content
 * with facts the helper gathered itself. A decoded plan therefore has to pass plan_problem before
 * any step is run. Commands are matched word by word against fixed shapes, and whatever fits none
 * is refused. Nothing here runs a command; the other functions supply those facts or answer
 * questions about one route, caller or plan.
 */
#include "wrappers/root_plan.h"

#include <algorithm>
#include <charconv>
#include <regex>
#include <stdexcept>

#include "wrappers/iface_owner.h"
#include "wrappers/root_tools.h"
#include "wrappers/wireguard_config.h"

namespace corvan {

namespace {

// Limits for decoding only: encode_plan does not apply them, so a plan beyond them encodes but is
// refused on reading. The item limit holds for each count by itself, not for the sum over a plan.
constexpr std::size_t MAX_FIELD = 1u << 20;
constexpr std::size_t MAX_ITEMS = 4096;

// Writes "ip" as "2:ip" and an empty field as "0:". The length counts bytes, so a field may hold
// colons, newlines or zero bytes without escaping.
void put(std::string& out, std::string_view field) {
    out += std::to_string(field.size());
    out += ':';
    out += field;
}

// Reads the fields in sequence and throws on the first malformed one. It keeps only a view, so the
// request bytes must outlive it.
class Reader {
public:
    explicit Reader(std::string_view in) : _in(in) {}
    std::string field() {
        const auto colon = _in.find(':', _pos);
        if (colon == std::string_view::npos || colon == _pos || colon - _pos > 8) throw bad();
        std::size_t len = 0;
        const auto [p, ec] = std::from_chars(_in.data() + _pos, _in.data() + colon, len);
        // The colon lies inside the input, so this subtraction cannot wrap, while adding `len` to
        // a position is left until it is known to fit. In "3:abc" the colon is at 1, three bytes
        // remain, and the next field starts at 5.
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

// Accepts a whole decimal text within lo..hi, both ends included. Blanks, a leading plus and
// values too large for long fail in from_chars; a minus sign parses, so the range has to exclude
// negatives.
bool is_number(const std::string& s, long lo, long hi) {
    long n = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    return !s.empty() && ec == std::errc() && p == s.data() + s.size() && n >= lo && n <= hi;
}

bool is_address(const std::string& s) { return is_ip_prefix(s) && s.find('/') == std::string::npos; }

// "/usr/bin/ip" gives "ip", while a bare "ip" gives an empty name that matches no tool, so PATH
// lookup never decides what is meant. Only the file name is judged here; plan_problem passes the
// path itself to system_tool_problem.
std::string tool_of(const std::vector<std::string>& argv) {
    if (argv.empty()) return {};
    const std::filesystem::path p(argv.front());
    if (!p.is_absolute()) return {};
    return p.filename().string();
}

std::string lower_ascii(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The endpoint hosts of a "wg setconf" configuration text ("Endpoint = host:port").
std::vector<std::string> endpoint_hosts(const std::string& conf_text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < conf_text.size()) {
        auto end = conf_text.find('\n', pos);
        if (end == std::string::npos) end = conf_text.size();
        const std::string line = conf_text.substr(pos, end - pos);
        pos = end + 1;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        // For an all-blank key the search returns npos and everything is erased; the next line
        // then computes npos + 1 = 0, which is harmless on an empty string.
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t\r") + 1);
        if (lower_ascii(key) != "endpoint") continue;
        try {
            out.push_back(split_endpoint(line.substr(eq + 1)).host);
        } catch (const std::exception&) {
            // not an endpoint: no route may go to it
        }
    }
    return out;
}

// What the shape checks compare against. The first two members are references, so the plan and the
// facts must outlive it; plan_problem keeps it within one call.
struct Shapes {
    const std::string& iface;
    const HelperFacts& facts;
    std::vector<std::string> endpoints;
};

bool is_wg_setconf(const std::vector<std::string>& a, const std::string& iface) {
    // Only standard input is accepted as the source, which makes step.input the configuration wg
    // reads. plan_problem takes the permitted endpoints from that same text, so a file name here
    // would break the link between the two.
    return tool_of(a) == "wg" && a.size() == 4 && a[1] == "setconf" && a[2] == iface && a[3] == "/dev/stdin";
}

// `ip -4|-6 route add <prefix> dev <iface>`: a route into the tunnel.
bool is_tunnel_route(const std::vector<std::string>& a, const std::string& iface) {
    return tool_of(a) == "ip" && a.size() == 7 && (a[1] == "-4" || a[1] == "-6") && a[2] == "route" &&
           a[3] == "add" && is_ip_prefix(a[4]) && a[5] == "dev" && a[6] == iface;
}

bool is_address_add(const std::vector<std::string>& a, const std::string& iface) {
    return tool_of(a) == "ip" && a.size() == 6 && a[1] == "address" && a[2] == "add" && is_ip_prefix(a[3]) &&
           a[4] == "dev" && a[5] == iface;
}

// `ip -4|-6 route add|del <endpoint>/32|/128 via <gateway> dev <device>`: a host route to
// one of the request's peer endpoints through the system's own default route.
bool is_endpoint_route(const std::vector<std::string>& a, const Shapes& s, const char* verb) {
    // The size is tested before any index is used. `verb` lets the same check serve for "add" and
    // "del".
    if (tool_of(a) != "ip" || a.size() != 9 || a[2] != "route" || a[3] != verb || a[5] != "via" || a[7] != "dev") {
        return false;
    }
    const bool v6 = a[1] == "-6";
    if (!v6 && a[1] != "-4") return false;
    // The gateway must be the one found for the same address family; without a default route for
    // that family no endpoint route passes.
    const auto& gw = v6 ? s.facts.v6 : s.facts.v4;
    if (!gw || a[6] != gw->via || a[8] != gw->dev) return false;
    const auto slash = a[4].find('/');
    // Only a full-length prefix is accepted, so the route covers a single host and cannot divert a
    // wider range.
    if (slash == std::string::npos || a[4].substr(slash) != (v6 ? "/128" : "/32")) return false;
    const std::string host = a[4].substr(0, slash);
    if (!is_address(host) || is_ipv6(host) != v6) return false;
    // Compared as text: another spelling of the same IPv6 address does not match, so the route
    // must repeat the host as the configuration writes it.
    return std::find(s.endpoints.begin(), s.endpoints.end(), host) != s.endpoints.end();
}

// The commands of a "run" step the wrapper makes.
bool allowed_command(const std::vector<std::string>& a, const Shapes& s) {
    const std::string tool = tool_of(a);
    const std::size_t n = a.size();
    const std::string& iface = s.iface;
    if (tool == "ip") {
        if (is_address_add(a, iface)) return true;
        if (n == 7 && a[1] == "link" && a[2] == "set" && a[3] == "mtu" && is_number(a[4], 576, 65535) &&
            a[5] == "dev" && a[6] == iface) {
            return true;
        }
        if (n == 6 && a[1] == "link" && a[2] == "set" && a[3] == "dev" && a[4] == iface && a[5] == "up") return true;
        return is_tunnel_route(a, iface) || is_endpoint_route(a, s, "add");
    }
    if (tool == "wg") return is_wg_setconf(a, iface);
    if (tool == "resolvconf") {
        return n == 6 && a[1] == "-a" && a[2] == iface + ".wg" && a[3] == "-m" && a[4] == "0" && a[5] == "-x";
    }
    return false;
}

// The undo of a step: exactly the command that takes back what the step did, or none.
bool allowed_undo(const RootStep& step, const Shapes& s) {
    if (step.undo.empty()) return true;
    const auto& a = step.argv;
    if (is_endpoint_route(a, s, "add")) {
        // The expected undo is built from the step itself by swapping one word, so prefix,
        // gateway, device and tool path must all be the same. As the undo reuses the step's tool
        // path, plan_problem has to check that path only once.
        auto del = a;
        del[3] = "del";
        return step.undo == del;
    }
    if (tool_of(a) == "resolvconf") {
        return step.undo == std::vector<std::string>{a.front(), "-d", s.iface + ".wg", "-f"};
    }
    // Other commands may carry no undo at all; an empty one was accepted above.
    return false;
}

// `ip link del dev <iface>`: the connect's first step, for an interface a run left behind.
bool is_stale_step(const RootStep& step, const std::string& iface) {
    const auto& a = step.argv;
    return step.action == "run" && tool_of(a) == "ip" && a.size() == 5 && a[1] == "link" && a[2] == "del" &&
           a[3] == "dev" && a[4] == iface && step.input.empty() && step.undo.empty() &&
           (step.on_fail == "fail" || step.on_fail == "ignore");
}

std::string program_problem(const RootStep& step, const HelperFacts& facts) {
    if (step.argv.size() != 1 || !step.undo.empty() || !step.input.empty() || step.on_fail != "fail") {
        return "bad program step";
    }
    if (facts.wireguard.empty()) {
        // The empty std::string keeps both branches the same type and makes this a string
        // concatenation, although the constant is a plain char pointer.
        return NOT_TOOL_FOLDER_PROGRAM + (facts.wireguard_problem.empty() ? std::string() : ": " + facts.wireguard_problem);
    }
    std::error_code ec;
    const auto given = std::filesystem::canonical(step.argv.front(), ec);
    // Only the request's path is resolved here, symbolic links included, so facts.wireguard must
    // already hold the resolved path or nothing would match. A path that does not exist sets `ec`
    // and is refused.
    if (ec || given != std::filesystem::path(facts.wireguard)) return NOT_TOOL_FOLDER_PROGRAM;
    return {};
}

// The failure rules read arguments of their command's shape: only with that shape.
bool allowed_failure_rule(const RootStep& step, const std::string& iface) {
    if (step.on_fail == "fail" || step.on_fail == "ignore") return true;
    // An endpoint route has nine words instead of seven, so it cannot use this rule.
    if (step.on_fail == "route") return is_tunnel_route(step.argv, iface);
    if (step.on_fail == "address") return is_address_add(step.argv, iface);
    return false;
}

}  // namespace

// The field order is the format: magic, interface, step count, then for each step its action,
// failure rule, counted arguments, input and counted undo. decode_plan reads in the same order, so
// a change here needs the same change there.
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
    if (bytes.size() > ROOT_PLAN_MAX_BYTES) throw std::runtime_error("root helper request too long");
    Reader in(bytes);
    if (in.field() != ROOT_PLAN_MAGIC) throw std::runtime_error("not a root helper request");
    RootPlan plan;
    plan.iface = in.field();
    const std::size_t steps = in.count();
    for (std::size_t i = 0; i < steps; ++i) {
        RootStep step;
        step.action = in.field();
        step.on_fail = in.field();
        // The count is read once, in the loop's initialiser, so it is consumed before the items
        // that follow it.
        for (std::size_t k = in.count(); k > 0; --k) step.argv.push_back(in.field());
        step.input = in.field();
        for (std::size_t k = in.count(); k > 0; --k) step.undo.push_back(in.field());
        plan.steps.push_back(std::move(step));
    }
    // Bytes left after the last announced step mean that the counts and the content disagree.
    if (!in.done()) throw std::runtime_error("malformed root helper request");
    return plan;
}

// regex_match covers the whole name, so "corvan0x" and "corvan" both fail. Eight digits make at
// most 14 characters, within the 15 that Linux allows for an interface name.
bool is_program_iface(const std::string& name) {
    static const std::regex NAME("corvan[0-9]{1,8}");
    return std::regex_match(name, NAME);
}

std::filesystem::path helper_wireguard_program(const std::filesystem::path& helper_exe) {
    // Drops the file name and then its directory: /opt/app/libexec/helper leads to
    // /opt/app/resources/bin/linux/wireguard. This works on the path text alone and does not test
    // whether the program exists.
    return helper_exe.parent_path().parent_path() / "resources" / "bin" / "linux" / "wireguard";
}

std::optional<HelperFacts::Gateway> parse_default_route_text(const std::string& output) {
    std::size_t pos = 0;
    while (pos < output.size()) {
        auto end = output.find('\n', pos);
        if (end == std::string::npos) end = output.size();
        std::vector<std::string> words;
        std::string word;
        for (std::size_t i = pos; i <= end; ++i) {
            // Runs one step past the line and pretends a blank there, so the last word is stored
            // by the same branch as the others.
            const char c = i < end ? output[i] : ' ';
            if (c == ' ' || c == '\t' || c == '\r') {
                if (!word.empty()) words.push_back(std::move(word));
                word.clear();
            } else {
                word += c;
            }
        }
        pos = end + 1;
        if (words.empty() || words.front() != "default") continue;
        HelperFacts::Gateway gw;
        // Stops one word early so that a trailing "via" or "dev" without a value is not read past
        // the end. A default route with no gateway leaves `via` empty, and the search goes on with
        // the next line.
        for (std::size_t i = 1; i + 1 < words.size(); ++i) {
            if (words[i] == "via") gw.via = words[i + 1];
            if (words[i] == "dev") gw.dev = words[i + 1];
        }
        if (!gw.via.empty() && !gw.dev.empty() && is_address(gw.via)) return gw;
    }
    return std::nullopt;
}

// Test `problem` before using `uid`: the refusals also carry 0, which there does not mean root.
HelperCaller helper_caller(const char* pkexec_uid, uid_t parent_uid) {
    if (pkexec_uid == nullptr) {
        if (parent_uid != 0) {
            return {0, "started by user " + std::to_string(parent_uid) + " without PKEXEC_UID: not through pkexec"};
        }
        return {0, {}};
    }
    const auto uid = parse_uid(pkexec_uid);
    // A variable that is set but unreadable is refused outright, with no fallback to the parent's
    // user.
    if (!uid) return {0, "PKEXEC_UID is not a user id"};
    return {*uid, {}};
}

bool is_stop_request(const RootPlan& plan) { return plan.steps.size() == 1 && plan.steps.front().action == "stop"; }

bool shows_same_route(const std::string& output, const std::vector<std::string>& add) {
    if (add.size() != 9 || add[3] != "add") return false;
    // "198.51.100.7 via 192.168.1.1 dev eth0 " (a host route is shown without its length).
    std::vector<std::string> words;
    std::size_t pos = 0;
    while (pos < output.size()) {
        const auto start = output.find_first_not_of(" \t\r\n", pos);
        if (start == std::string::npos) break;
        const auto end = output.find_first_of(" \t\r\n", start);
        words.push_back(output.substr(start, end == std::string::npos ? std::string::npos : end - start));
        pos = end == std::string::npos ? output.size() : end;
    }
    const std::string host = add[4].substr(0, add[4].find('/'));
    // Exactly five words are required, so an extra attribute such as a metric, or a second route,
    // gives false. The destination may appear with or without its prefix length.
    return words.size() == 5 && (words[0] == host || words[0] == add[4]) && words[1] == "via" && words[2] == add[6] &&
           words[3] == "dev" && words[4] == add[8];
}

std::string plan_problem(const RootPlan& plan, const HelperFacts& facts) {
    if (!is_program_iface(plan.iface)) return "not the program's interface";
    if (plan.steps.empty()) return "an empty request";
    if (is_stop_request(plan)) {
        const RootStep& step = plan.steps.front();
        // Process ids start at 2 here because kill() gives 0 and negative numbers a group meaning
        // and 1 is the init process.
        if (step.argv.size() != 1 || !is_number(step.argv.front(), 2, 1L << 30) || !step.undo.empty() ||
            !step.input.empty() || step.on_fail != "fail") {
            return "bad stop step";
        }
        return {};
    }
    // A connect: the stale interface, its own program, then the steps for that interface.
    Shapes shapes{plan.iface, facts, {}};
    // Collects the endpoints in a pass of their own, so an endpoint route may stand before the "wg
    // setconf" step that names its host.
    for (const auto& step : plan.steps) {
        if (step.action == "run" && is_wg_setconf(step.argv, plan.iface)) {
            for (auto& host : endpoint_hosts(step.input)) shapes.endpoints.push_back(std::move(host));
        }
    }
    std::size_t i = 0;
    // front() is valid because an empty plan was refused above. The stale step is recognised only
    // in first place; later, "ip link del" fits no allowed command.
    if (is_stale_step(plan.steps.front(), plan.iface)) {
        if (auto why = system_tool_problem(plan.steps.front().argv.front(), "ip"); !why.empty()) return why;
        i = 1;
    }
    // `i` equals the size when the plan holds nothing but the stale step. The loop inside only
    // picks the message: an unknown action is named before the general refusal.
    if (i == plan.steps.size() || plan.steps[i].action != "program") {
        for (const auto& step : plan.steps) {
            if (step.action != "run" && step.action != "program" && step.action != "stop") return "unknown step";
        }
        return "not a stop, and no connect that starts its own program first";
    }
    if (auto why = program_problem(plan.steps[i], facts); !why.empty()) return why;
    for (++i; i < plan.steps.size(); ++i) {
        const RootStep& step = plan.steps[i];
        if (step.action == "program") return "more than one program";
        if (step.action == "stop") return "a stop inside a connect";
        if (step.action != "run") return "unknown step";
        // This has to come before the system_tool_problem call below: a command that passes has at
        // least one argument, which makes argv.front() valid there.
        if (!allowed_command(step.argv, shapes)) return "command not allowed: " + tool_of(step.argv);
        if (!allowed_failure_rule(step, plan.iface)) return "bad failure rule";
        if (!allowed_undo(step, shapes)) return "undo command not allowed";
        if (auto why = system_tool_problem(step.argv.front(), tool_of(step.argv)); !why.empty()) return why;
    }
    return {};
}

}  // namespace corvan
