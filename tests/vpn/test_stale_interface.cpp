// Start-up after a crash, and a second user's program on the same machine: an interface
// of the program's name is removed only when its recorded owner has ended; one of a
// running tunnel (maybe another user's) and one without an owner record are left alone,
// and the log says which. As root, in a network namespace of the test's own.

#include <gtest/gtest.h>

#include <net/if.h>
#include <unistd.h>

#include "app/vpn/vpn_guard.h"
#include "core/settings/config_manager.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "vpn/netns_fixture.h"
#include "vpn/vpn_test_support.h"
#include "wrappers/iface_owner.h"
#include "wrappers/wireguard_wrapper.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

class StaleInterface : public testing::NetnsPair {
protected:
    // A tun device of `name` with `record` as its alias (none when empty): what a run
    // leaves behind, or another user's tunnel.
    static void make_interface(const std::string& name, const std::string& record) {
        testing::run_ok({"ip", "tuntap", "add", "dev", name, "mode", "tun"});
        if (!record.empty()) testing::run_ok({"ip", "link", "set", "dev", name, "alias", record});
        ASSERT_NE(::if_nametoindex(name.c_str()), 0u);
    }
    // The owner record of a process that has ended since.
    static std::string ended_owner() {
        Process p(ProcessOptions{.argv = {"sleep", "60"}});
        EXPECT_TRUE(p.start());
        const std::string record = owner_record(p.pid(), 1001);
        p.kill();
        p.wait();
        return record;
    }
};

TEST_F(StaleInterface, StartRemovesOnlyAnInterfaceWhoseRecordedOwnerHasEnded) {
    struct Case {
        const char* what;
        std::function<std::string()> record;
        bool removed;
        const char* note;
    };
    const std::vector<Case> cases = {
        {"left by a run that has ended", [] { return ended_owner(); }, true, "was left by a run that has ended"},
        {"a running tunnel (another user's)", [] { return owner_record(::getpid(), 1001); }, false,
         "belongs to a running tunnel"},
        {"no owner record", [] { return std::string(); }, false, "carries no owner record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        in_own_namespace([&] {
            make_interface(IFACE_NAME, c.record());
            testing::LogCapture logs;
            fs::create_directories(dir / "cfg");
            ConfigManager config(dir / "cfg");
            VpnGuard::Options options;
            options.runtime_dir = dir / "run";
            VpnGuard guard(config, dir / "tools", VpnGuard::KillSwitch{}, options);
            guard.start();
            const std::string note = std::string("the interface ") + IFACE_NAME + " " + c.note;
            ASSERT_TRUE(eventually([&] { return !logs.from("src.wrappers.wireguard_wrapper", note).empty(); }))
                << "no log line: " << note;
            EXPECT_TRUE(guard.stop(std::chrono::seconds(30)));  // the clean-up has ended
            EXPECT_EQ(::if_nametoindex(IFACE_NAME) == 0, c.removed);
        });
    }
}

// A connect (as root) never takes over an interface of a running tunnel: it fails and
// leaves that tunnel's interface as it is.
TEST_F(StaleInterface, AConnectLeavesTheInterfaceOfARunningTunnelAlone) {
    const fs::path program = find_executable("wireguard-go");
    if (program.empty()) GTEST_SKIP() << "wireguard-go missing (scripts/setup.sh installs it)";
    const std::string iface = "corvan" + tag;
    const fs::path conf = dir.write(
        "wg.conf", "[Interface]\nPrivateKey = qKEwyoT/jMVLXF9wwfPRM5zzbgNnymYFJ6bfeJlFFmY=\nAddress = 10.77.0.2/24\n"
                   "[Peer]\nPublicKey = CH6R6n15BlMByIhdZW4bo6hAOJD4KZ8jmG31s6SvqkA=\nAllowedIPs = 10.77.0.0/24\n");
    in_own_namespace([&] {
        make_interface(iface, owner_record(::getpid(), 1001));
        WireGuardWrapper w(program, Elevation{true, {}, {}});
        testing::SignalLog log(w);
        w.connect(conf, iface);
        ASSERT_TRUE(eventually([&] { return !log.states().empty(); }));
        const auto states = log.states();
        ASSERT_EQ(states.size(), 1u) << ::testing::PrintToString(states);
        EXPECT_TRUE(states[0].starts_with("error:WireGuard setup failed: the interface " + iface +
                                          " belongs to a running tunnel"))
            << states[0];
        EXPECT_NE(::if_nametoindex(iface.c_str()), 0u) << "a running tunnel's interface was removed";
        EXPECT_FALSE(w.is_connected());
    });
}

}  // namespace
}  // namespace corvan
