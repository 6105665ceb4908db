// The root helper is the program's privilege boundary: whoever may run it (behind pkexec,
// or a polkit rule without a password) gets exactly the wrapper's own commands for the
// program's own interface, nothing else, and only for the tunnel its own program makes for
// its own caller. Checked twice: the request check on its own (a table of hostile requests
// against the wrapper's own), and the helper installed as a user installs it
// (installed_helper.h), run as root in a network namespace of the test's own, where each
// hostile request must be refused without a side effect and without a crash (also in the
// AddressSanitizer build), another caller's requests must leave a live tunnel as it is,
// and the wrapper's own requests must set a tunnel up and take it down again.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "vpn/installed_helper.h"
#include "vpn/netns_fixture.h"
#include "vpn/vpn_test_support.h"
#include "wrappers/iface_owner.h"
#include "wrappers/root_plan.h"
#include "wrappers/root_tools.h"
#include "wrappers/wireguard_config.h"
#include "wrappers/wireguard_wrapper.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::ScratchDir;

constexpr const char* KEY1 = "qKEwyoT/jMVLXF9wwfPRM5zzbgNnymYFJ6bfeJlFFmY=";
constexpr const char* KEY2 = "CH6R6n15BlMByIhdZW4bo6hAOJD4KZ8jmG31s6SvqkA=";

// The WireGuard program of the build tree's tool folder (for the request check alone).
fs::path tool_folder_wireguard() { return helper_wireguard_program(CORVAN_VPN_HELPER_PATH); }

WireGuardConfig full_tunnel_config() {
    return parse_wireguard_text(std::string("[Interface]\nPrivateKey=") + KEY1 +
                                "\nAddress=10.77.0.2/24\nMTU=1420\n[Peer]\nPublicKey=" + KEY2 +
                                "\nEndpoint=198.51.100.7:51820\nAllowedIPs=0.0.0.0/0\n");
}

// The wrapper's connect request for `iface`, its endpoint routed through `gateway`, with
// `wireguard` as the tool folder's program.
RootPlan wrapper_connect_request(const std::string& iface, const WireGuardWrapper::Gateway& gateway,
                                 const fs::path& wireguard = tool_folder_wireguard()) {
    const WireGuardConfig c = full_tunnel_config();
    return WireGuardWrapper::helper_plan(c, iface, wireguard.string(), build_setconf_text(c, {}), gateway,
                                         std::nullopt, {});
}

struct Hostile {
    const char* what;
    std::function<void(RootPlan&)> change;
};

// Requests the wrapper never makes, each a change of its own connect request for
// `iface` (ip: the system's ip; gateway: the default route the helper finds; other_dev:
// another device of the machine; user_dir: a folder of a user's).
std::vector<Hostile> hostile_requests(const std::string& iface, const std::string& gw_via, const std::string& gw_dev,
                                      const std::string& other_dev, const fs::path& user_dir) {
    const std::string ip = find_root_tool("ip").string();
    const std::string wg = find_root_tool("wg").string();
    // The hostile step comes first: a helper that took it would run it before anything.
    const auto add = [](RootStep step) { return [step](RootPlan& p) { p.steps.insert(p.steps.begin(), step); }; };
    return {
        {"a program other than the tool folder's WireGuard", add({"program", "fail", {"/usr/bin/touch"}, {}, {}})},
        {"the WireGuard program from elsewhere",
         add({"program", "fail", {find_root_tool("wireguard-go").string()}, {}, {}})},
        {"a shell", add({"run", "fail", {"/bin/sh", "-c", "id"}, {}, {}})},
        {"a bare tool name", add({"run", "fail", {"ip", "link", "del", "dev", iface}, {}, {}})},
        {"a system tool through a user's folder link",
         add({"run", "fail", {(user_dir / "sbin/ip").string(), "link", "del", "dev", iface}, {}, {}})},
        {"a root-owned copy of a tool outside the system folders",
         add({"run", "fail", {(user_dir / "root-bin/ip").string(), "link", "del", "dev", iface}, {}, {}})},
        {"another interface", add({"run", "fail", {ip, "link", "del", "dev", other_dev}, {}, {}})},
        {"a request for another interface",
         [other_dev, ip](RootPlan& p) {
             p.iface = other_dev;
             p.steps = {{"run", "fail", {ip, "link", "del", "dev", other_dev}, {}, {}}};
         }},
        {"an interface name with shell characters", [](RootPlan& p) { p.iface = "x;y"; }},
        {"another ip verb", add({"run", "fail", {ip, "netns", "exec", "x", "sh"}, {}, {}})},
        {"a route that is no prefix",
         add({"run", "route", {ip, "-4", "route", "add", "$(id)", "dev", iface}, {}, {}})},
        {"a route deleted", add({"run", "ignore", {ip, "-4", "route", "del", "0.0.0.0/0", "via", gw_via, "dev", gw_dev}, {}, {}})},
        {"an endpoint route through another device",
         add({"run", "ignore", {ip, "-4", "route", "add", "198.51.100.7/32", "via", gw_via, "dev", other_dev}, {}, {}})},
        {"an endpoint route through another gateway",
         add({"run", "ignore", {ip, "-4", "route", "add", "198.51.100.7/32", "via", "192.0.2.254", "dev", gw_dev}, {}, {}})},
        {"a host route to no endpoint of the request",
         add({"run", "ignore", {ip, "-4", "route", "add", "203.0.113.9/32", "via", gw_via, "dev", gw_dev}, {}, {}})},
        {"an undo that is not its step's",
         add({"run", "ignore", {ip, "-4", "route", "add", "198.51.100.7/32", "via", gw_via, "dev", gw_dev}, {},
              {ip, "-4", "route", "del", "0.0.0.0/0", "via", gw_via, "dev", gw_dev}})},
        {"an undo on a step that has none",
         add({"run", "ignore", {ip, "link", "set", "dev", iface, "up"}, {}, {ip, "link", "del", "dev", other_dev}})},
        {"a route failure rule on a 4-argument command",
         add({"run", "route", {wg, "setconf", iface, "/dev/stdin"}, "x", {}})},
        {"an address failure rule on another command", add({"run", "address", {ip, "link", "del", "dev", iface}, {}, {}})},
        {"a stop of no number", add({"stop", "fail", {"1 2"}, {}, {}})},
        {"an unknown step", add({"exec", "fail", {ip}, {}, {}})},
    };
}

// A user's folder: "sbin" a link to /usr/sbin, "root-bin/ip" a root-owned copy of ip.
void make_user_dir(const ScratchDir& dir) {
    fs::create_directories(dir / "root-bin");
    fs::copy_file(fs::canonical(find_root_tool("ip")), dir / "root-bin/ip");
    fs::create_directory_symlink("/usr/sbin", dir / "sbin");
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown((dir / "sbin").c_str(), 65534, 65534), 0);
}

TEST(RootHelperRequests, OnlyTheWrappersOwnCommandsForTheProgramsInterfacePass) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of other owners need root; CI runs as root";
    ASSERT_TRUE(fs::is_regular_file(tool_folder_wireguard())) << tool_folder_wireguard();
    ScratchDir dir("corvan-helper-plan");
    make_user_dir(dir);
    HelperFacts facts;
    facts.wireguard = fs::canonical(tool_folder_wireguard()).string();
    facts.v4 = HelperFacts::Gateway{"192.168.1.1", "eth0"};
    const RootPlan own = wrapper_connect_request("corvan0", {"192.168.1.1", "eth0"});
    ASSERT_EQ(plan_problem(own, facts), "");
    // The wrapper's other request: the end of a running helper.
    EXPECT_EQ(plan_problem(RootPlan{"corvan0", {{"stop", "fail", {"4242"}, {}, {}}}}, facts), "");
    EXPECT_TRUE(is_stop_request(RootPlan{"corvan0", {{"stop", "fail", {"4242"}, {}, {}}}}));
    EXPECT_FALSE(is_stop_request(own));
    const RootPlan back = decode_plan(encode_plan(own));
    EXPECT_EQ(encode_plan(back), encode_plan(own));

    for (const auto& h : hostile_requests("corvan0", "192.168.1.1", "eth0", "veth9", dir.path())) {
        RootPlan bad = own;
        h.change(bad);
        EXPECT_NE(plan_problem(bad, facts), "") << h.what;
    }
    // Without a tool folder program nothing is started; without a default route no
    // endpoint route is made.
    HelperFacts no_program = facts;
    no_program.wireguard.clear();
    EXPECT_NE(plan_problem(own, no_program), "");
    HelperFacts no_gateway = facts;
    no_gateway.v4.reset();
    EXPECT_NE(plan_problem(own, no_gateway), "");

    // A request is a stop or a connect that starts its own program first: none of these
    // acts on an interface its own program made.
    const std::string ip = find_root_tool("ip").string();
    const std::string wg = find_root_tool("wg").string();
    const RootStep stale{"run", "ignore", {ip, "link", "del", "dev", "corvan0"}, {}, {}};
    const RootStep program{"program", "fail", {tool_folder_wireguard().string()}, {}, {}};
    const RootStep mtu{"run", "fail", {ip, "link", "set", "mtu", "576", "dev", "corvan0"}, {}, {}};
    const RootStep setconf{"run", "fail", {wg, "setconf", "corvan0", "/dev/stdin"}, own.steps.at(2).input, {}};
    const RootStep stop{"stop", "fail", {"4242"}, {}, {}};
    struct Shape {
        const char* what;
        std::vector<RootStep> steps;
    };
    const std::vector<Shape> no_connect_of_its_own = {
        {"nothing", {}},
        {"a step for the interface alone", {mtu}},
        {"a configuration alone", {setconf}},
        {"the stale interface alone", {stale}},
        {"the stale interface, then a configuration", {stale, setconf}},
        {"a step before the program", {mtu, program}},
        {"the stale interface after the program", {program, stale}},
        {"the stale interface twice", {stale, stale, program}},
        {"two programs", {stale, program, program}},
        {"a stop inside a connect", {stale, program, stop}},
        {"a stop with more steps", {stop, mtu}},
        {"two stops", {stop, stop}},
    };
    for (const auto& shape : no_connect_of_its_own) {
        EXPECT_NE(plan_problem(RootPlan{"corvan0", shape.steps}, facts), "") << shape.what;
    }
    EXPECT_EQ(plan_problem(RootPlan{"corvan0", {program}}, facts), "") << "the least connect";
    EXPECT_EQ(plan_problem(RootPlan{"corvan0", {stale, program, mtu}}, facts), "");

    EXPECT_THROW(decode_plan("18:corvan-root-plan-1,7:corvan0"), std::runtime_error);
    EXPECT_THROW(decode_plan(encode_plan(own) + "x"), std::runtime_error);
    EXPECT_THROW(decode_plan(std::string(ROOT_PLAN_MAX_BYTES + 1, '9')), std::runtime_error);
}

// The caller a helper run serves: the user pkexec names, or root for a helper that root
// runs directly; anything else is refused.
TEST(RootHelperRequests, TheCallerIsTheUserPkexecNamesOrRootRunningItDirectly) {
    struct Case {
        const char* pkexec_uid;  // null: not set
        uid_t parent;
        std::optional<uid_t> caller;  // nullopt: refused
    };
    const std::vector<Case> cases = {
        {"1001", 1001, 1001},
        {"0", 1001, 0},
        {"4294967294", 1001, 4294967294u},
        {nullptr, 0, 0},           // root ran it directly
        {nullptr, 1001, std::nullopt},  // a user's process started it as root, but not through pkexec
        {"", 1001, std::nullopt},
        {"1001x", 1001, std::nullopt},
        {"1001 ", 1001, std::nullopt},
        {" 1001", 1001, std::nullopt},
        {"+1001", 1001, std::nullopt},
        {"-1", 1001, std::nullopt},
        {"01001", 1001, std::nullopt},
        {"0x3e9", 1001, std::nullopt},
        {"4294967295", 1001, std::nullopt},  // (uid_t)-1: no user
        {"18446744073709552617", 1001, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pkexec_uid ? std::string("PKEXEC_UID=\"") + c.pkexec_uid + "\"" : "no PKEXEC_UID");
        const HelperCaller got = helper_caller(c.pkexec_uid, c.parent);
        EXPECT_EQ(got.problem.empty(), c.caller.has_value()) << got.problem;
        if (c.caller) EXPECT_EQ(got.uid, *c.caller);
    }
}

// Every folder and link on the way to a tool must be root's: a link a user may swap, or
// a folder a user may write, is refused even where it leads to the real tool.
TEST(RootHelperRequests, ToolPathsAreRootsAllTheWay) {
    if (::geteuid() != 0) GTEST_SKIP() << "root-owned files need root; CI runs as root";
    EXPECT_EQ(system_tool_problem(find_root_tool("ip"), "ip"), "");
    EXPECT_NE(system_tool_problem(find_root_tool("ip"), "wg"), "");
    {
        // Installed as a user installs it, the tool folder passes wherever the checkout lies;
        // under a folder that others may write, the check names that folder.
        const testing::InstalledHelper installed;
        EXPECT_EQ(root_chain_problem(installed.wireguard()), "");
        const testing::InstalledHelper open({.wireguard_script = std::nullopt, .under_open_folder = true});
        EXPECT_EQ(root_chain_problem(open.wireguard()), open.open_folder()->string() + " is writable by other users");
    }
    ScratchDir dir("corvan-helper-chain");
    make_user_dir(dir);
    EXPECT_NE(root_chain_problem(dir / "sbin/ip"), "") << "a user's link on the way";
    EXPECT_NE(root_chain_problem(dir / "root-bin/ip"), "") << "a user's folder on the way";
    EXPECT_NE(root_chain_problem("/tmp"), "");
    EXPECT_NE(root_chain_problem("relative/ip"), "");
    EXPECT_NE(root_chain_problem("/usr/sbin/no-such-tool"), "");
}

// ---- the built helper, as root --------------------------------------------------------

struct HelperOutcome {
    bool started = false;
    int exit_code = -1;
    int term_signal = 0;
    std::string out, err;
};

// Runs the helper to its end. `caller`: the PKEXEC_UID it gets (none: run by root directly).
HelperOutcome run_helper(const fs::path& helper, const std::string& request, const fs::path& cwd,
                         const std::optional<std::string>& caller = std::nullopt) {
    ProcessOptions o;
    o.argv = {helper.string()};
    o.stdin_data = request;
    o.capture_stdout = true;
    o.capture_stderr = true;
    o.working_dir = cwd;
    o.timeout = std::chrono::seconds(60);
    if (caller) o.env_set["PKEXEC_UID"] = *caller;
    o.env_unset = caller ? std::vector<std::string>{} : std::vector<std::string>{"PKEXEC_UID"};
    const ProcessResult r = run_process(std::move(o));
    return {r.started, r.exit_code, r.term_signal, r.stdout_text, r.stderr_text};
}

// A connect of the helper that stays as its tunnel's keeper: its output lines as they come.
class RunningHelper {
public:
    RunningHelper(const fs::path& helper, const RootPlan& request, const std::optional<std::string>& caller = std::nullopt) {
        ProcessOptions o;
        o.argv = {helper.string()};
        o.stdin_data = encode_plan(request);
        if (caller) o.env_set["PKEXEC_UID"] = *caller;
        o.env_unset = caller ? std::vector<std::string>{} : std::vector<std::string>{"PKEXEC_UID"};
        o.on_line = [this](std::string_view line, ProcessStream stream) {
            std::lock_guard lock(_mutex);
            _lines.push_back((stream == ProcessStream::Stdout ? "" : "stderr: ") + std::string(line));
        };
        _process = std::make_unique<Process>(std::move(o));
        _process->start();
    }
    Process& process() { return *_process; }
    bool said(const std::string& line) const {
        std::lock_guard lock(_mutex);
        return std::find(_lines.begin(), _lines.end(), line) != _lines.end();
    }
    // Waits until the helper says "up" or ends; true for "up".
    bool up() {
        EXPECT_TRUE(eventually([&] { return said("up") || !_process->running(); }));
        return said("up");
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(_mutex);
        return _lines;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _lines;
    std::unique_ptr<Process> _process;
};

RootPlan stop_request(const std::string& iface, pid_t helper) {
    return RootPlan{iface, {{"stop", "fail", {std::to_string(helper)}, {}, {}}}};
}

class RootHelper : public testing::NetnsPair {
protected:
    void SetUp() override {
        NetnsPair::SetUp();
        if (IsSkipped()) return;
        if (find_executable("wg").empty()) GTEST_SKIP() << "wg missing (scripts/setup.sh installs it)";
        iface = "corvan" + tag;
        veth = "cva" + tag;
        other = "cvd" + tag;
        installed = std::make_unique<testing::InstalledHelper>();
    }
    // Inside the namespace thread: the link, a default route through it, and another
    // device of the machine's (a tun device).
    void make_world() {
        make_link();
        testing::run_ok({"ip", "route", "add", "default", "via", "192.168.77.2", "dev", veth});
        testing::run_ok({"ip", "tuntap", "add", "dev", other, "mode", "tun"});
    }
    static std::string routes() { return testing::run_ok({"ip", "-4", "route", "show"}); }
    // The wrapper's connect request for the installed helper.
    RootPlan connect_request() const {
        return wrapper_connect_request(iface, {"192.168.77.2", veth}, installed->wireguard());
    }
    const std::vector<fs::path>& helpers_under_test() const { return installed->helpers(); }
    fs::path socket_file() const { return "/var/run/wireguard/" + iface + ".sock"; }

    std::string iface, veth, other;
    std::unique_ptr<testing::InstalledHelper> installed;
};

TEST_F(RootHelper, HostileRequestsAreRefusedWithoutSideEffectOrCrash) {
    ScratchDir user("corvan-helper-user");
    make_user_dir(user);
    in_own_namespace([&] {
        make_world();
        const std::string routes_before = routes();
        ASSERT_NE(routes_before.find("default via 192.168.77.2 dev " + veth), std::string::npos) << routes_before;
        // The wrapper's request reduced to its configuration step (which carries the
        // endpoints): a helper that took a hostile step would end soon after it.
        RootPlan own = wrapper_connect_request(iface, {"192.168.77.2", veth});
        own.steps = {own.steps.at(2)};
        ASSERT_EQ(own.steps.front().argv.at(1), "setconf");
        struct Input {
            std::string what;
            std::string bytes;
        };
        std::vector<Input> inputs;
        for (const auto& h : hostile_requests(iface, "192.168.77.2", veth, other, user.path())) {
            RootPlan bad = own;
            h.change(bad);
            inputs.push_back({h.what, encode_plan(bad)});
        }
        inputs.push_back({"no request at all", ""});
        inputs.push_back({"garbage", "\xff\xfe not a request \n"});
        inputs.push_back({"a length beyond the input", "18:corvan-root-plan-1,99999999:x"});
        inputs.push_back({"an item count beyond the limit", "18:corvan-root-plan-17:corvan09:999999999"});
        inputs.push_back({"more than the request limit", encode_plan(own) + std::string(ROOT_PLAN_MAX_BYTES, 'x')});
        for (const auto& helper : helpers_under_test()) {
            for (const auto& in : inputs) {
                SCOPED_TRACE(helper.string() + ": " + in.what);
                const HelperOutcome r = run_helper(helper, in.bytes, user.path());
                ASSERT_TRUE(r.started);
                EXPECT_EQ(r.term_signal, 0) << r.err;
                EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
                EXPECT_TRUE(r.out.starts_with("started\nerror request refused: ")) << r.out;
                EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
                EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
                // Nothing happened: no file made by a program, the devices and routes as they were.
                EXPECT_FALSE(fs::exists(user / iface)) << "a program ran";
                EXPECT_NE(::if_nametoindex(veth.c_str()), 0u) << "the veth was deleted";
                EXPECT_NE(::if_nametoindex(other.c_str()), 0u) << "another device was deleted";
                EXPECT_EQ(::if_nametoindex(iface.c_str()), 0u);
                EXPECT_EQ(routes(), routes_before);
            }
        }
    });
}

TEST_F(RootHelper, TheWrappersOwnRequestsSetATunnelUpAndTakeItDown) {
    in_own_namespace([&] {
        make_world();
        const std::string routes_before = routes();
        for (const auto& helper : helpers_under_test()) {
            SCOPED_TRACE(helper);
            // The connect request: the helper stays as the tunnel's keeper after "up".
            RunningHelper connect(helper, connect_request());
            ASSERT_TRUE(connect.up()) << ::testing::PrintToString(connect.lines());
            EXPECT_NE(::if_nametoindex(iface.c_str()), 0u);
            const std::string up_routes = routes();
            EXPECT_NE(up_routes.find("198.51.100.7 via 192.168.77.2 dev " + veth), std::string::npos) << up_routes;
            EXPECT_NE(up_routes.find("0.0.0.0/1 dev " + iface), std::string::npos) << up_routes;
            // The helper keeps the tunnel for its caller (root here): it is the interface's
            // recorded owner.
            EXPECT_NE(testing::run_ok({"ip", "-o", "link", "show", "dev", iface})
                          .find("alias " + owner_record(connect.process().pid(), 0)),
                      std::string::npos);

            // The disconnect request: a second run stops the first, which undoes its tunnel.
            const HelperOutcome stop = run_helper(helper, encode_plan(stop_request(iface, connect.process().pid())), "/");
            EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
            EXPECT_EQ(stop.err.find("Sanitizer"), std::string::npos) << stop.err;
            ASSERT_TRUE(connect.process().wait_for(std::chrono::seconds(30)));
            EXPECT_EQ(connect.process().wait().exit_code, 0);
            EXPECT_EQ(::if_nametoindex(iface.c_str()), 0u);
            EXPECT_EQ(routes(), routes_before);
            for (const auto& line : connect.lines()) EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
        }
    });
}

// With user A's tunnel up, user B's requests cannot touch it: no step for A's interface
// without a program of B's own, no program of B's on A's interface, no stop of A's helper.
// Each is refused (an exit status below 128, no crash) and leaves A's interface, its
// addresses, key, peer, routes, owner record and helper as they were. A's own stop works.
TEST_F(RootHelper, ARequestActsOnlyOnTheTunnelItsOwnProgramMadeForItsOwnCaller) {
    in_own_namespace([&] {
        make_world();
        const std::string routes_before = routes();
        RunningHelper a(installed->helper(), connect_request(), "1001");
        ASSERT_TRUE(a.up()) << ::testing::PrintToString(a.lines());
        const auto tunnel = [&] {
            return testing::run_ok({"ip", "-o", "link", "show", "dev", iface}) + "\n" +
                   testing::run_ok({"ip", "-o", "address", "show", "dev", iface}) + "\n" +
                   testing::run_ok({"wg", "showconf", iface}) + "\n" + routes();
        };
        const std::string before = tunnel();
        EXPECT_NE(before.find("alias " + owner_record(a.process().pid(), 1001)), std::string::npos) << before;

        const std::string ip = find_root_tool("ip").string();
        const std::string wg = find_root_tool("wg").string();
        const RootStep stale{"run", "ignore", {ip, "link", "del", "dev", iface}, {}, {}};
        const RootStep program{"program", "fail", {installed->wireguard().string()}, {}, {}};
        // B's own key, and a peer of B's where A's traffic would go.
        const std::string other_conf = std::string("[Interface]\nPrivateKey=") + KEY2 + "\n[Peer]\nPublicKey=" + KEY1 +
                                       "\nEndpoint=192.168.77.2:51999\nAllowedIPs=0.0.0.0/0\n";
        const RootStep setconf{"run", "fail", {wg, "setconf", iface, "/dev/stdin"},
                               build_setconf_text(parse_wireguard_text(other_conf), {}), {}};
        struct Case {
            const char* what;
            RootPlan request;
            std::optional<std::string> caller;
        };
        const std::vector<Case> cases = {
            {"an MTU for A's interface", {iface, {{"run", "fail", {ip, "link", "set", "mtu", "576", "dev", iface}, {}, {}}}}, "1002"},
            {"an address on A's interface",
             {iface, {{"run", "fail", {ip, "address", "add", "10.99.0.9/32", "dev", iface}, {}, {}}}}, "1002"},
            {"another key and peer for A's interface", {iface, {setconf}}, "1002"},
            {"the stale interface step, then a configuration", {iface, {stale, setconf}}, "1002"},
            {"a lone program step", {iface, {program}}, "1002"},
            {"a program step, then a configuration", {iface, {program, setconf}}, "1002"},
            {"B's whole connect on A's interface", connect_request(), "1002"},
            {"a stop of A's helper", stop_request(iface, a.process().pid()), "1002"},
            {"a stop of A's helper by root running the helper directly", stop_request(iface, a.process().pid()), std::nullopt},
            {"a stop with an odd PKEXEC_UID that reads as A's", stop_request(iface, a.process().pid()), "1001x"},
            {"a stop with an empty PKEXEC_UID", stop_request(iface, a.process().pid()), ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const HelperOutcome r = run_helper(installed->helper(), encode_plan(c.request), "/", c.caller);
            ASSERT_TRUE(r.started);
            EXPECT_EQ(r.term_signal, 0) << r.err;
            EXPECT_GT(r.exit_code, 0) << r.out << r.err;
            EXPECT_LT(r.exit_code, 128) << r.out << r.err;
            EXPECT_NE(r.out.find("\nerror "), std::string::npos) << r.out;
            EXPECT_EQ(r.out.find("\nup\n"), std::string::npos) << r.out;
            EXPECT_TRUE(a.process().running()) << "A's helper ended";
            EXPECT_EQ(tunnel(), before);
        }

        // A's own stop still works, and undoes A's tunnel.
        const HelperOutcome stop = run_helper(installed->helper(), encode_plan(stop_request(iface, a.process().pid())), "/",
                                              "1001");
        EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
        ASSERT_TRUE(a.process().wait_for(std::chrono::seconds(30)));
        EXPECT_EQ(a.process().wait().exit_code, 0);
        EXPECT_EQ(::if_nametoindex(iface.c_str()), 0u);
        EXPECT_EQ(routes(), routes_before);
    });
}

// A helper killed outright undoes nothing: its program goes with it, but the control
// socket file and the endpoint's host route stay. The next connect takes both over: it
// comes up with its own owner record, and its end removes the endpoint route.
TEST_F(RootHelper, AConnectAfterAKilledHelperComesUpAndUndoesWhatTheKilledOneLeft) {
    in_own_namespace([&] {
        make_world();
        const std::string routes_before = routes();
        const std::string endpoint_route = "198.51.100.7 via 192.168.77.2 dev " + veth;
        {
            RunningHelper killed(installed->helper(), connect_request());
            ASSERT_TRUE(killed.up()) << ::testing::PrintToString(killed.lines());
            killed.process().kill();
            killed.process().wait();
        }
        ASSERT_TRUE(eventually([&] { return ::if_nametoindex(iface.c_str()) == 0; })) << "the program outlived its helper";
        ASSERT_NE(routes().find(endpoint_route), std::string::npos) << routes();

        RunningHelper next(installed->helper(), connect_request());
        ASSERT_TRUE(next.up()) << ::testing::PrintToString(next.lines());
        EXPECT_TRUE(next.said("log the route 198.51.100.7/32 left by an earlier run is taken over."))
            << ::testing::PrintToString(next.lines());
        EXPECT_NE(testing::run_ok({"ip", "-o", "link", "show", "dev", iface}).find("alias " + owner_record(next.process().pid(), 0)),
                  std::string::npos);
        const HelperOutcome stop = run_helper(installed->helper(), encode_plan(stop_request(iface, next.process().pid())), "/");
        EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
        ASSERT_TRUE(next.process().wait_for(std::chrono::seconds(30)));
        EXPECT_EQ(routes(), routes_before) << "the endpoint route stays for good";
    });
}

// Two full tunnels to the same endpoint: the second meets the first one's endpoint route,
// which is in use, so it leaves it alone; its own halves of the default route are the
// first one's, so it fails (never "up" with its traffic in another tunnel); its end takes
// nothing of the first tunnel's away.
TEST_F(RootHelper, AnEndpointRouteOfAnotherRunningTunnelIsNotTakenOver) {
    in_own_namespace([&] {
        make_world();
        const std::string endpoint_route = "198.51.100.7 via 192.168.77.2 dev " + veth;
        RunningHelper first(installed->helper(), connect_request(), "1001");
        ASSERT_TRUE(first.up()) << ::testing::PrintToString(first.lines());
        // Six digits: never the name of another test process's first tunnel (its PID's last
        // five), whose control socket lives in the same folder.
        const std::string second_iface = "corvan" + std::to_string(100000 + std::stoi(tag));
        RunningHelper second(installed->helper(),
                             wrapper_connect_request(second_iface, {"192.168.77.2", veth}, installed->wireguard()), "1002");
        // Its full tunnel's halves go through the first tunnel's interface ("File exists"):
        // up, it would send its traffic into the first tunnel. It fails naming that device.
        EXPECT_FALSE(second.up()) << ::testing::PrintToString(second.lines());
        EXPECT_TRUE(second.said("error route 0.0.0.0/1: the route 0.0.0.0/1 goes through " + iface + ", not " +
                                second_iface))
            << ::testing::PrintToString(second.lines());
        EXPECT_FALSE(second.said("log the route 198.51.100.7/32 left by an earlier run is taken over."));
        ASSERT_TRUE(second.process().wait_for(std::chrono::seconds(30)));
        EXPECT_EQ(::if_nametoindex(second_iface.c_str()), 0u);
        EXPECT_NE(routes().find(endpoint_route), std::string::npos) << "the first tunnel's endpoint route was removed";
        EXPECT_TRUE(first.process().running());
    });
}

// A control socket file left by a program that has ended is removed before the new
// program starts, and the set-up waits for the new program's own socket. The program here
// starts the real one only once the dead file is gone (bounded), so a helper that took the
// dead file for its program's answer would configure a socket nobody listens on.
TEST_F(RootHelper, ADeadControlSocketIsRemovedBeforeTheProgramStarts) {
    const fs::path program = find_executable("wireguard-go");
    if (program.empty()) GTEST_SKIP() << "wireguard-go missing (scripts/setup.sh installs it)";
    const fs::path sock = socket_file();
    testing::InstalledHelper waiting({.wireguard_script = start_once_gone(sock, program), .under_open_folder = false});
    in_own_namespace([&] {
        make_world();
        leave_dead_socket(sock);
        ASSERT_TRUE(fs::is_socket(sock));

        RunningHelper connect(waiting.helper(), wrapper_connect_request(iface, {"192.168.77.2", veth}, waiting.wireguard()));
        ASSERT_TRUE(connect.up()) << ::testing::PrintToString(connect.lines());
        EXPECT_NE(testing::run_ok({"wg", "show", iface, "private-key"}), "");
        const HelperOutcome stop = run_helper(waiting.helper(), encode_plan(stop_request(iface, connect.process().pid())), "/");
        EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
        ASSERT_TRUE(connect.process().wait_for(std::chrono::seconds(30)));
        EXPECT_EQ(::if_nametoindex(iface.c_str()), 0u);
    });
    std::error_code ec;
    fs::remove(sock, ec);
}

// Installed under a folder that others may write, the helper starts no program, and its
// refusal names that folder.
TEST_F(RootHelper, AProgramUnderAFolderOthersMayWriteIsRefusedNamingThatFolder) {
    const testing::InstalledHelper open({.wireguard_script = std::nullopt, .under_open_folder = true});
    in_own_namespace([&] {
        make_world();
        for (const auto& helper : open.helpers()) {
            SCOPED_TRACE(helper);
            const HelperOutcome r =
                run_helper(helper, encode_plan(wrapper_connect_request(iface, {"192.168.77.2", veth}, open.wireguard())), "/");
            EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
            EXPECT_EQ(r.out, "started\nerror request refused: not the WireGuard program of the tool folder: " +
                                 open.open_folder()->string() + " is writable by other users\n");
            EXPECT_EQ(::if_nametoindex(iface.c_str()), 0u);
        }
    });
}

// A caller that never ends its input does not keep a root process waiting, and a stop
// signal ends the wait at once.
TEST_F(RootHelper, TheRequestIsReadWithinATimeLimitAndAStopSignalEndsTheWait) {
    const fs::path fifo = dir / "request";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        bool signal;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"SIGTERM while the request is read", true, "error request refused: stopped"},
        {"the input never ends", false, "error request refused: not received within 10 s"},
    };
    for (const auto& helper : helpers_under_test()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(helper.string() + ": " + c.what);
            // The test holds the writing end open for the whole run.
            const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
            ASSERT_GE(writer, 0);
            std::mutex mutex;
            std::vector<std::string> lines;
            ProcessOptions o;
            o.argv = {"/bin/sh", "-c", "exec \"$0\" < \"$1\"", helper.string(), fifo.string()};
            o.env_unset = {"PKEXEC_UID"};
            o.on_line = [&](std::string_view line, ProcessStream) {
                std::lock_guard lock(mutex);
                lines.emplace_back(line);
            };
            Process p(std::move(o));
            ASSERT_TRUE(p.start());
            ASSERT_TRUE(eventually([&] {
                std::lock_guard lock(mutex);
                return !lines.empty();
            }));
            if (c.signal) ::kill(p.pid(), SIGTERM);
            const auto ended = p.wait_for(std::chrono::seconds(60));
            ::close(writer);
            ASSERT_TRUE(ended.has_value()) << "still reading";
            EXPECT_EQ(ended->exit_code, 2);
            std::lock_guard lock(mutex);
            EXPECT_EQ(lines, (std::vector<std::string>{"started", c.error}));
        }
    }
}

// A connect's stale-interface step removes an interface whose recorded owner has ended,
// and never one of a running tunnel (another user's) or one without a record.
TEST_F(RootHelper, AStaleInterfaceGoesOnlyWhenItsRecordedOwnerHasEnded) {
    in_own_namespace([&] {
        make_link();
        std::string ended;
        {
            Process gone(ProcessOptions{.argv = {"sleep", "60"}});
            ASSERT_TRUE(gone.start());
            ended = owner_record(gone.pid(), 1001);
            gone.kill();
            gone.wait();
        }
        struct Case {
            const char* what;
            std::string record;
            bool removed;
        };
        const std::vector<Case> cases = {
            {"left by a run that has ended", ended, true},
            {"a running tunnel (another user's)", owner_record(::getpid(), 1001), false},
            {"no owner record", "", false},
        };
        const std::string ip = find_root_tool("ip").string();
        // The least connect: the stale interface, then its own program.
        const RootPlan request{iface,
                               {{"run", "ignore", {ip, "link", "del", "dev", iface}, {}, {}},
                                {"program", "fail", {installed->wireguard().string()}, {}, {}}}};
        for (const auto& helper : helpers_under_test()) {
            for (const auto& c : cases) {
                SCOPED_TRACE(helper.string() + ": " + c.what);
                testing::run_ok({"ip", "tuntap", "add", "dev", iface, "mode", "tun"});
                if (!c.record.empty()) testing::run_ok({"ip", "link", "set", "dev", iface, "alias", c.record});
                RunningHelper connect(helper, request, "1002");
                EXPECT_EQ(connect.up(), c.removed) << ::testing::PrintToString(connect.lines());
                const auto lines = connect.lines();
                EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                    return l.starts_with("log the interface " + iface);
                })) << "not logged: " << ::testing::PrintToString(lines);
                if (c.removed) {
                    // The new tunnel's interface, recorded for its own caller.
                    EXPECT_NE(testing::run_ok({"ip", "-o", "link", "show", "dev", iface})
                                  .find("alias " + owner_record(connect.process().pid(), 1002)),
                              std::string::npos);
                    connect.process().terminate();
                    connect.process().wait();
                    EXPECT_TRUE(eventually([&] { return ::if_nametoindex(iface.c_str()) == 0; }));
                } else {
                    EXPECT_EQ(connect.process().wait().exit_code, 1);
                    EXPECT_NE(::if_nametoindex(iface.c_str()), 0u) << "another's interface was removed";
                    EXPECT_EQ(testing::run_ok({"ip", "-o", "link", "show", "dev", iface}).find("alias " + c.record) !=
                                  std::string::npos,
                              !c.record.empty());
                    testing::run_ok({"ip", "link", "del", "dev", iface});
                }
            }
        }
    });
}

}  // namespace
}  // namespace corvan
