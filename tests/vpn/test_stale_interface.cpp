// Start-up after a crash: the guard removes the WireGuard interface an earlier run left
// (as root, in a network namespace of the test's own).

#include <gtest/gtest.h>

#include <net/if.h>

#include "app/vpn/vpn_guard.h"
#include "core/settings/config_manager.h"
#include "support/eventually.h"
#include "vpn/netns_fixture.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;

class StaleInterface : public testing::NetnsPair {};

TEST_F(StaleInterface, StartRemovesTheInterfaceAnEarlierRunLeft) {
    in_own_namespace([&] {
        // What a crashed run leaves: a tun device of the program's interface name.
        testing::run_ok({"ip", "tuntap", "add", "dev", IFACE_NAME, "mode", "tun"});
        ASSERT_NE(::if_nametoindex(IFACE_NAME), 0u);
        fs::create_directories(dir / "cfg");
        ConfigManager config(dir / "cfg");
        VpnGuard::Options options;
        options.runtime_dir = dir / "run";
        VpnGuard guard(config, dir / "tools", VpnGuard::KillSwitch{}, options);
        guard.start();
        EXPECT_TRUE(testing::eventually([] { return ::if_nametoindex(IFACE_NAME) == 0; }));
        EXPECT_TRUE(guard.stop(std::chrono::seconds(30)));
    });
}

}  // namespace
}  // namespace corvan
