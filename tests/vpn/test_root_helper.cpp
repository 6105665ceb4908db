// The root helper is the program's privilege boundary: whoever may run it (behind pkexec,
// or a polkit rule without a password) gets exactly the wrapper's own commands for the
// program's own interface, nothing else. Checked twice: the request check on its own
// (a table of hostile requests against the wrapper's own), and the built helper as root
// in a network namespace of the test's own, where each hostile request must be refused
// without a side effect and without a crash (also in the AddressSanitizer build), and
// the wrapper's own requests must set a tunnel up and take it down again.

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"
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

// The WireGuard program of the tool folder the built helper belongs to.
fs::path tool_folder_wireguard() { return helper_wireguard_program(CORVAN_VPN_HELPER_PATH); }

WireGuardConfig full_tunnel_config() {
    return parse_wireguard_text(std::string("[Interface]\nPrivateKey=") + KEY1 +
                                "\nAddress=10.77.0.2/24\nMTU=1420\n[Peer]\nPublicKey=" + KEY2 +
                                "\nEndpoint=198.51.100.7:51820\nAllowedIPs=0.0.0.0/0\n");
}

// The wrapper's connect request for `iface`, its endpoint routed through `gateway`.
RootPlan wrapper_connect_request(const std::string& iface, const WireGuardWrapper::Gateway& gateway) {
    const WireGuardConfig c = full_tunnel_config();
    return WireGuardWrapper::helper_plan(c, iface, tool_folder_wireguard().string(), build_setconf_text(c, {}),
                                         gateway, std::nullopt, {});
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
    ASSERT_TRUE(fs::is_regular_file(tool_folder_wireguard())) << tool_folder_wireguard();
    ScratchDir dir("corvan-helper-plan");
    make_user_dir(dir);
    HelperFacts facts;
    facts.wireguard = fs::canonical(tool_folder_wireguard()).string();
    facts.v4 = HelperFacts::Gateway{"192.168.1.1", "eth0"};
    const RootPlan own = wrapper_connect_request("corvan0", {"192.168.1.1", "eth0"});
    ASSERT_EQ(plan_problem(own, facts), "");
    // The wrapper's other requests: the stale interface, and the end of a running helper.
    const std::string ip = find_root_tool("ip").string();
    EXPECT_EQ(plan_problem(RootPlan{"corvan0", {{"run", "fail", {ip, "link", "del", "dev", "corvan0"}, {}, {}}}}, facts), "");
    EXPECT_EQ(plan_problem(RootPlan{"corvan0", {{"stop", "fail", {"4242"}, {}, {}}}}, facts), "");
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

    EXPECT_THROW(decode_plan("18:corvan-root-plan-1,7:corvan0"), std::runtime_error);
    EXPECT_THROW(decode_plan(encode_plan(own) + "x"), std::runtime_error);
    EXPECT_THROW(decode_plan(std::string(ROOT_PLAN_MAX_BYTES + 1, '9')), std::runtime_error);
}

// Every folder and link on the way to a tool must be root's: a link a user may swap, or
// a folder a user may write, is refused even where it leads to the real tool.
TEST(RootHelperRequests, ToolPathsAreRootsAllTheWay) {
    EXPECT_EQ(system_tool_problem(find_root_tool("ip"), "ip"), "");
    EXPECT_NE(system_tool_problem(find_root_tool("ip"), "wg"), "");
    EXPECT_EQ(root_chain_problem(tool_folder_wireguard()), "");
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

HelperOutcome run_helper(const std::string& helper, const std::string& request, const fs::path& cwd) {
    ProcessOptions o;
    o.argv = {helper};
    o.stdin_data = request;
    o.capture_stdout = true;
    o.capture_stderr = true;
    o.working_dir = cwd;
    o.timeout = std::chrono::seconds(60);
    const ProcessResult r = run_process(std::move(o));
    return {r.started, r.exit_code, r.term_signal, r.stdout_text, r.stderr_text};
}

std::vector<std::string> helpers_under_test() {
    std::vector<std::string> out = {CORVAN_VPN_HELPER_PATH};
#ifdef CORVAN_VPN_HELPER_ASAN_PATH
    out.push_back(CORVAN_VPN_HELPER_ASAN_PATH);
#endif
    return out;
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
    }
    // Inside the namespace thread: the link, a default route through it, and another
    // device of the machine's (a tun device).
    void make_world() {
        make_link();
        testing::run_ok({"ip", "route", "add", "default", "via", "192.168.77.2", "dev", veth});
        testing::run_ok({"ip", "tuntap", "add", "dev", other, "mode", "tun"});
    }
    static std::string routes() { return testing::run_ok({"ip", "-4", "route", "show"}); }
    std::string iface, veth, other;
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
                SCOPED_TRACE(helper + ": " + in.what);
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
    ASSERT_TRUE(fs::is_regular_file(tool_folder_wireguard()));
    in_own_namespace([&] {
        make_world();
        const std::string routes_before = routes();
        for (const auto& helper : helpers_under_test()) {
            SCOPED_TRACE(helper);
            // The connect request: the helper stays as the tunnel's keeper after "up".
            std::mutex mutex;
            std::vector<std::string> lines;
            ProcessOptions o;
            o.argv = {helper};
            o.stdin_data = encode_plan(wrapper_connect_request(iface, {"192.168.77.2", veth}));
            o.on_line = [&](std::string_view line, ProcessStream stream) {
                std::lock_guard lock(mutex);
                lines.push_back((stream == ProcessStream::Stdout ? "" : "stderr: ") + std::string(line));
            };
            Process connect(std::move(o));
            ASSERT_TRUE(connect.start());
            const auto said = [&](const std::string& what) {
                std::lock_guard lock(mutex);
                return std::find(lines.begin(), lines.end(), what) != lines.end();
            };
            ASSERT_TRUE(eventually([&] { return said("up") || !connect.running(); }))
                << ::testing::PrintToString(lines);
            ASSERT_TRUE(said("up")) << ::testing::PrintToString(lines);
            EXPECT_NE(::if_nametoindex(iface.c_str()), 0u);
            const std::string up_routes = routes();
            EXPECT_NE(up_routes.find("198.51.100.7 via 192.168.77.2 dev " + veth), std::string::npos) << up_routes;
            EXPECT_NE(up_routes.find("0.0.0.0/1 dev " + iface), std::string::npos) << up_routes;
            // The helper keeps the tunnel: it is the interface's recorded owner.
            EXPECT_NE(testing::run_ok({"ip", "-o", "link", "show", "dev", iface}).find("alias " + owner_record(connect.pid())),
                      std::string::npos);

            // The disconnect request: a second run stops the first, which undoes its tunnel.
            const HelperOutcome stop = run_helper(
                helper, encode_plan(RootPlan{iface, {{"stop", "fail", {std::to_string(connect.pid())}, {}, {}}}}), "/");
            EXPECT_EQ(stop.exit_code, 0) << stop.out << stop.err;
            EXPECT_EQ(stop.err.find("Sanitizer"), std::string::npos) << stop.err;
            ASSERT_TRUE(connect.wait_for(std::chrono::seconds(30)));
            EXPECT_EQ(connect.wait().exit_code, 0);
            EXPECT_EQ(::if_nametoindex(iface.c_str()), 0u);
            EXPECT_EQ(routes(), routes_before);
            std::lock_guard lock(mutex);
            for (const auto& line : lines) EXPECT_EQ(line.find("Sanitizer"), std::string::npos) << line;
        }
    });
}

// The wrapper's request to remove a stale interface removes one whose recorded owner has
// ended, and never one of a running tunnel (another user's) or one without a record.
TEST_F(RootHelper, AStaleInterfaceGoesOnlyWhenItsRecordedOwnerHasEnded) {
    in_own_namespace([&] {
        make_link();
        std::string ended;
        {
            Process gone(ProcessOptions{.argv = {"sleep", "60"}});
            ASSERT_TRUE(gone.start());
            ended = owner_record(gone.pid());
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
            {"a running tunnel (another user's)", owner_record(::getpid()), false},
            {"no owner record", "", false},
        };
        const std::string ip = find_root_tool("ip").string();
        const std::string request = encode_plan(RootPlan{iface, {{"run", "fail", {ip, "link", "del", "dev", iface}, {}, {}}}});
        for (const auto& helper : helpers_under_test()) {
            for (const auto& c : cases) {
                SCOPED_TRACE(helper + ": " + c.what);
                testing::run_ok({"ip", "tuntap", "add", "dev", iface, "mode", "tun"});
                if (!c.record.empty()) testing::run_ok({"ip", "link", "set", "dev", iface, "alias", c.record});
                const HelperOutcome r = run_helper(helper, request, "/");
                EXPECT_EQ(r.exit_code, c.removed ? 0 : 1) << r.out << r.err;
                EXPECT_EQ(::if_nametoindex(iface.c_str()) == 0, c.removed) << r.out;
                EXPECT_NE(r.out.find("log the interface " + iface), std::string::npos) << "not logged: " << r.out;
                if (::if_nametoindex(iface.c_str()) != 0) testing::run_ok({"ip", "link", "del", "dev", iface});
            }
        }
    });
}

}  // namespace
}  // namespace corvan
