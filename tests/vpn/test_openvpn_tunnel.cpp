// A real OpenVPN tunnel (as root, in namespaces the test makes): an OpenVPN server with
// certificates made by the test with openssl in the peer namespace, the wrapper's client
// in ours. Traffic to the server's tunnel address must pass the tunnel; the server's
// credential check sees the user name and password from the wrapper's credentials file;
// a wrong password gives "Authentication failed".

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "support/eventually.h"
#include "vpn/netns_fixture.h"
#include "vpn/openvpn_server.h"
#include "vpn/vpn_test_support.h"
#include "wrappers/openvpn_wrapper.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::eventually_with_events;
using testing::run_ok;
using testing::SignalLog;

class OpenVpnNamespaces : public testing::NetnsPair {
protected:
    void SetUp() override {
        NetnsPair::SetUp();
        if (IsSkipped()) return;
        program = find_executable("openvpn");
        if (program.empty() || find_executable("openssl").empty()) {
            GTEST_SKIP() << "openvpn or openssl missing (scripts/setup.sh installs them)";
        }
        make_pki();
    }

    void make_pki() { client_config = testing::make_openvpn_pki(dir); }

    // Inside the namespace thread: the server in the peer namespace. `extra` options are
    // added to its command line.
    void start_server(const std::vector<std::string>& extra = {}) {
        server = testing::start_openvpn_server(dir, peer_ns, program, extra);
    }

    fs::path program;
    fs::path client_config;
    std::unique_ptr<Process> server;
};

TEST_F(OpenVpnNamespaces, TunnelCarriesTrafficWithCredentialsAndStopsCleanly) {
    in_own_namespace([&] {
        make_link();
        start_server();
        auto served = serve_in_peer("10.78.0.1");
        OpenVPNWrapper w(program, Elevation{true, {}, {}}, VpnRuntimeDir(dir / "run"));
        SignalLog log(w);
        const auto t0 = std::chrono::steady_clock::now();
        w.connect(client_config, "alice", "secret");
        ASSERT_TRUE(testing::eventually([&] { return log.count("connected") == 1; }, std::chrono::seconds(40)))
            << ::testing::PrintToString(log.events());
        std::printf("tunnel up after %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - t0).count()));
        EXPECT_TRUE(w.is_connected());
        EXPECT_EQ(fetch("10.78.0.1"), "pong");
        EXPECT_TRUE(served.get());

        const fs::path auth = w.auth_file();
        EXPECT_TRUE(fs::exists(auth));
        w.disconnect();
        EXPECT_FALSE(w.is_connected());
        EXPECT_FALSE(fs::exists(auth));
    });
}

TEST_F(OpenVpnNamespaces, ClientKilledFromOutsideEndsTheTunnel) {
    in_own_namespace([&] {
        make_link();
        start_server();
        OpenVPNWrapper w(program, Elevation{true, {}, {}}, VpnRuntimeDir(dir / "run"));
        SignalLog log(w);
        w.connect(client_config, "alice", "secret");
        ASSERT_TRUE(testing::eventually([&] { return log.count("connected") == 1; }, std::chrono::seconds(40)))
            << ::testing::PrintToString(log.events());
        const fs::path auth = w.auth_file();
        pid_t pid = 0;
        std::ifstream(dir / "run" / "openvpn.pid") >> pid;
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        // The monitor sees the end: not connected, credentials file and PID record gone.
        EXPECT_TRUE(testing::eventually([&] { return !w.is_connected() && fs::is_empty(dir / "run"); }));
        EXPECT_FALSE(fs::exists(auth));
        w.disconnect();  // still safe: reports once more, signals nothing
    });
}

// The server goes silent: the client's ping-restart (pushed by the server's keepalive)
// restarts OpenVPN inside its process, closing tun and routes. That is a loss, with the
// reason OpenVPN gives, although the process lives on.
TEST_F(OpenVpnNamespaces, ServerSideRestartIsALossWithItsReason) {
    in_own_namespace([&] {
        make_link();
        start_server({"--keepalive", "1", "3"});
        OpenVPNWrapper w(program, Elevation{true, {}, {}}, VpnRuntimeDir(dir / "run"));
        SignalLog log(w);
        w.connect(client_config, "alice", "secret");
        ASSERT_TRUE(testing::eventually([&] { return log.count("connected") == 1; }, std::chrono::seconds(40)))
            << ::testing::PrintToString(log.events());
        ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);  // the server stops answering
        ASSERT_TRUE(testing::eventually([&] { return log.states().size() >= 2; }, std::chrono::seconds(40)))
            << ::testing::PrintToString(log.events());
        const auto states = log.states();
        EXPECT_TRUE(states[1].starts_with("error:OpenVPN tunnel lost: ")) << states[1];
        EXPECT_NE(states[1].find("ping-restart"), std::string::npos) << states[1];
        EXPECT_EQ(log.count("disconnected"), 0);
        ::kill(server->pid(), SIGCONT);
        w.disconnect();
    });
}

TEST_F(OpenVpnNamespaces, WrongPasswordIsAnAuthenticationFailure) {
    in_own_namespace([&] {
        make_link();
        start_server();
        OpenVPNWrapper w(program, Elevation{true, {}, {}}, VpnRuntimeDir(dir / "run"));
        SignalLog log(w);
        w.connect(client_config, "alice", "wrong");
        ASSERT_TRUE(testing::eventually([&] { return log.count("error:Authentication failed") >= 1; },
                                        std::chrono::seconds(40)))
            << ::testing::PrintToString(log.events());
        EXPECT_EQ(log.count("connected"), 0);
        w.disconnect();
        EXPECT_TRUE(fs::is_empty(dir / "run"));
    });
}

}  // namespace
}  // namespace corvan
