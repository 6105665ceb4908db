// Tunnel generations: every wrapper gets a new one, and a report of a tunnel that is no
// longer current (a late "up" after the user moved on) is refused.

#include <gtest/gtest.h>

#include "wrappers/openvpn_wrapper.h"
#include "wrappers/tunnel_wrapper.h"
#include "wrappers/wireguard_config.h"

namespace corvan {
namespace {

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
    const Elevation root{true, {}};
    const OpenVPNWrapper a("/bin/sh", root);
    const OpenVPNWrapper b("/bin/sh", root);
    EXPECT_LT(a.generation(), b.generation());
}

TEST(TunnelElevation, CommandTable) {
    const std::vector<std::string> cmd = {"ip", "link", "del", "dev", IFACE_NAME};
    EXPECT_EQ((Elevation{true, "/usr/bin/pkexec"}.elevate(cmd)), cmd);
    EXPECT_EQ((Elevation{false, {}}.elevate(cmd)), cmd);
    auto behind = cmd;
    behind.insert(behind.begin(), "/usr/bin/pkexec");
    EXPECT_EQ((Elevation{false, "/usr/bin/pkexec"}.elevate(cmd)), behind);
    EXPECT_TRUE((Elevation{true, {}}.can_elevate()));
    EXPECT_TRUE((Elevation{false, "/usr/bin/pkexec"}.can_elevate()));
    EXPECT_FALSE((Elevation{false, {}}.can_elevate()));
}

}  // namespace
}  // namespace corvan
