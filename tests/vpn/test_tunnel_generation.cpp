// Tunnel generations: every wrapper gets a new one, and a report of a tunnel that is no
// longer current (a late "up" after the user moved on) is refused.

#include <gtest/gtest.h>

#include <unistd.h>

#include "support/env_override.h"
#include "vpn/vpn_test_support.h"
#include "wrappers/openvpn_wrapper.h"
#include "wrappers/root_tools.h"
#include "wrappers/tunnel_wrapper.h"
#include "wrappers/wireguard_config.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;

TEST(TunnelGeneration, GateTable) {
    TunnelGenerationGate gate;
    struct Step {
        const char* action;  // "begin", "end", "ask"
        std::uint64_t generation;
        bool accepted;
    };
    const std::vector<Step> steps = {
        {"ask", 1, false},   // nothing started yet
        {"begin", 1, true},  // tunnel 1 starts
        {"ask", 1, true},    // its "up" is published
        {"begin", 2, true},  // the user reconnects: tunnel 2
        {"ask", 1, false},   // a late "up" of tunnel 1 is dropped
        {"ask", 2, true},
        {"end", 0, true},    // the user disconnects
        {"ask", 2, false},   // a late "up" after the disconnect is dropped
        {"ask", 3, false},
    };
    for (const auto& s : steps) {
        const std::string what = s.action;
        if (what == "begin") gate.begin(s.generation);
        if (what == "end") gate.end();
        if (what == "ask") EXPECT_EQ(gate.accept(s.generation), s.accepted) << "generation " << s.generation;
    }
    EXPECT_FALSE(gate.current().has_value());
}

TEST(TunnelGeneration, EachWrapperIsANewGeneration) {
    const Elevation root{true, {}, {}};
    const OpenVPNWrapper a("/bin/sh", root);
    const OpenVPNWrapper b("/bin/sh", root);
    EXPECT_LT(a.generation(), b.generation());
}

TEST(TunnelElevation, CommandTable) {
    testing::ScratchDir dir("corvan-elevation");
    const fs::path pkexec = testing::write_script(dir, "sbin/pkexec", "exit 0\n");
    const fs::path ip = find_root_tool("ip");
    ASSERT_FALSE(ip.empty()) << "ip (iproute2) missing";
    const std::vector<std::string> cmd = {"ip", "link", "del", "dev", IFACE_NAME};
    auto direct = cmd;
    direct.front() = ip.string();
    EXPECT_EQ((Elevation{true, pkexec, {}}.elevate(cmd)), direct);
    EXPECT_EQ((Elevation{false, {}, {}}.elevate(cmd)), direct);
    auto behind = direct;
    behind.insert(behind.begin(), pkexec.string());
    EXPECT_EQ((Elevation{false, pkexec, {}}.elevate(cmd)), behind);
    EXPECT_TRUE((Elevation{true, {}, {}}.can_elevate()));
    EXPECT_TRUE((Elevation{false, pkexec, {}}.can_elevate()));
    EXPECT_FALSE((Elevation{false, {}, {}}.can_elevate()));
}

// A folder of the user's early in PATH must never give a program that runs as root.
TEST(TunnelElevation, RootToolsNeverComeFromPath) {
    testing::ScratchDir dir("corvan-path");
    const fs::path planted = dir / "bin";
    for (const char* tool : {"ip", "wg", "kill", "env", "pkexec", "resolvconf"}) {
        testing::write_script(dir, std::string("bin/") + tool, "touch '" + (dir / "ran").string() + "'\n");
    }
    const char* old_path = std::getenv("PATH");
    testing::EnvOverride path("PATH", planted.string() + ":" + (old_path ? old_path : ""));

    const fs::path found = Elevation::detect().pkexec;
    EXPECT_TRUE(found.empty() || !found.string().starts_with(planted.string())) << found;
    for (const char* tool : {"ip", "wg", "kill", "env"}) {
        const fs::path p = find_root_tool(tool);
        SCOPED_TRACE(tool);
        ASSERT_FALSE(p.empty());
        EXPECT_TRUE(p.is_absolute());
        EXPECT_FALSE(p.string().starts_with(planted.string())) << p;
        EXPECT_EQ((Elevation{true, {}, {}}.elevate({tool, "x"}).front()), p.string());
    }
    const RootRun run = run_root(Elevation{true, {}, {}}, {"kill", "-0", std::to_string(::getpid())},
                                 std::chrono::seconds(10));
    EXPECT_TRUE(run.ok) << run.error;
    EXPECT_FALSE(fs::exists(dir / "ran")) << "a program from PATH ran as root";
}

// Only root-owned programs in root-owned folders, writable by nobody else, run as root.
TEST(TunnelElevation, ProgramsMustBeRootsOwn) {
    testing::ScratchDir dir("corvan-owner");
    const fs::path good = testing::write_script(dir, "ok/tool", "exit 0\n");
    const fs::path foreign = testing::write_script(dir, "foreign/tool", "exit 0\n");
    const fs::path group_writable = testing::write_script(dir, "gw/tool", "exit 0\n");
    const fs::path open_dir = testing::write_script(dir, "open/tool", "exit 0\n");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    fs::permissions(group_writable, fs::perms::group_write, fs::perm_options::add);
    fs::permissions(dir / "open", fs::perms::others_all, fs::perm_options::add);
    fs::permissions(dir.path(), fs::perms::others_exec, fs::perm_options::add);
    struct Case {
        fs::path path;
        std::string problem;  // empty: usable
    };
    const std::vector<Case> cases = {
        {good, ""},
        {"tool", "\"tool\" is not an absolute path"},
        {dir / "missing", (dir / "missing").string() + " not found"},
        {foreign, foreign.string() + " is not owned by root"},
        {group_writable, group_writable.string() + " is writable by other users"},
        {open_dir, (dir / "open").string() + " is writable by other users"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(root_program_problem(c.path), c.problem) << c.path;
    }
    // Such a program is refused before anything starts, directly and behind pkexec.
    const RootRun refused = run_root(Elevation{true, {}, {}}, {foreign.string()}, std::chrono::seconds(10));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, "refusing to run as root: " + foreign.string() + " is not owned by root");
    EXPECT_THROW((Elevation{false, foreign, {}}.elevate({good.string()})), std::runtime_error);
    EXPECT_THROW((Elevation{false, good, {}}.elevate({"no-such-tool-anywhere"})), std::runtime_error);
}

}  // namespace
}  // namespace corvan
