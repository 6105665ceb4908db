// WireGuard wrapper: the command lists, the input checks, and (as root) a real tunnel in
// network namespaces made by the test: a userspace WireGuard peer in one namespace, the
// wrapper's tunnel in another, joined by a veth pair. Traffic to the peer's tunnel
// address must pass the tunnel; deleting the interface from outside is seen as a loss.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <cstring>
#include <arpa/inet.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/engine_text.h"
#include "support/eventually.h"
#include "support/packing_paths.h"
#include "vpn/installed_helper.h"
#include "vpn/netns_fixture.h"
#include "vpn/openvpn_server.h"
#include "vpn/vpn_test_support.h"
#include "wrappers/iface_owner.h"
#include "wrappers/root_plan.h"
#include "wrappers/root_tools.h"
#include "wrappers/wireguard_wrapper.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::ScratchDir;
using testing::SignalLog;
using Cmds = std::vector<std::vector<std::string>>;

constexpr const char* KEY1 = "qKEwyoT/jMVLXF9wwfPRM5zzbgNnymYFJ6bfeJlFFmY=";
constexpr const char* KEY2 = "CH6R6n15BlMByIhdZW4bo6hAOJD4KZ8jmG31s6SvqkA=";

TEST(WireGuardCommands, LinkAndRouteLists) {
    WireGuardConfig c = parse_wireguard_text(std::string("[Interface]\nPrivateKey=") + KEY1 +
                                             "\nAddress=10.2.0.2/32, fd00::2/128\nMTU=1420\n[Peer]\nPublicKey=" + KEY2 +
                                             "\nAllowedIPs=0.0.0.0/0, ::/0, 10.9.0.0/16\n");
    EXPECT_EQ(WireGuardWrapper::link_commands(c, "corvan0"),
              (Cmds{{"ip", "address", "add", "10.2.0.2/32", "dev", "corvan0"},
                    {"ip", "address", "add", "fd00::2/128", "dev", "corvan0"},
                    {"ip", "link", "set", "mtu", "1420", "dev", "corvan0"},
                    {"ip", "link", "set", "dev", "corvan0", "up"}}));
    EXPECT_EQ(WireGuardWrapper::route_commands(c, "corvan0"),
              (Cmds{{"ip", "-4", "route", "add", "0.0.0.0/1", "dev", "corvan0"},
                    {"ip", "-4", "route", "add", "128.0.0.0/1", "dev", "corvan0"},
                    {"ip", "-6", "route", "add", "::/1", "dev", "corvan0"},
                    {"ip", "-6", "route", "add", "8000::/1", "dev", "corvan0"},
                    {"ip", "-4", "route", "add", "10.9.0.0/16", "dev", "corvan0"}}));
    EXPECT_EQ(WireGuardWrapper::program_command("/opt/wg/wireguard", "corvan0"),
              (std::vector<std::string>{"env", "WG_PROCESS_FOREGROUND=1",
                                        "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "/opt/wg/wireguard", "-f",
                                        "corvan0"}));
}

TEST(WireGuardCommands, EndpointRoutesGoThroughTheOldGateway) {
    const auto v4 = WireGuardWrapper::parse_default_route("default via 192.168.1.1 dev eth0 proto dhcp metric 100\n");
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ(v4->via, "192.168.1.1");
    EXPECT_EQ(v4->dev, "eth0");
    const auto v6 = WireGuardWrapper::parse_default_route("default via fe80::1 dev wlan0 proto ra metric 600 pref medium\n");
    ASSERT_TRUE(v6.has_value());
    EXPECT_FALSE(WireGuardWrapper::parse_default_route("").has_value());
    EXPECT_FALSE(WireGuardWrapper::parse_default_route("default dev ppp0 scope link\n").has_value());
    EXPECT_EQ(WireGuardWrapper::endpoint_route_commands({"198.51.100.7", "2001:db8::1"}, v4, v6),
              (Cmds{{"ip", "-4", "route", "add", "198.51.100.7/32", "via", "192.168.1.1", "dev", "eth0"},
                    {"ip", "-6", "route", "add", "2001:db8::1/128", "via", "fe80::1", "dev", "wlan0"}}));
    EXPECT_TRUE(WireGuardWrapper::endpoint_route_commands({"2001:db8::1"}, v4, std::nullopt).empty());
}

TEST(WireGuardCommands, UapiReplyMustCarryErrnoZero) {
    EXPECT_TRUE(WireGuardWrapper::uapi_reply_ok("errno=0\n\n"));
    EXPECT_FALSE(WireGuardWrapper::uapi_reply_ok("errno=-22\n\n"));
    EXPECT_FALSE(WireGuardWrapper::uapi_reply_ok(""));
    EXPECT_FALSE(WireGuardWrapper::uapi_reply_ok("errno=01\n\n"));
}

TEST(WireGuardCommands, UapiExchangeReadsTheReplyUpToItsEnd) {
    ScratchDir dir("corvan-uapi");
    const fs::path sock = dir / "t.sock";
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(s, 1), 0);
    // The server keeps the socket open until the exchange has returned: a client that
    // waited for the end of the stream instead of the reply's blank line would hang here
    // (until the guard below) and the check of `released` would fail.
    std::promise<void> exchanged;
    auto done = exchanged.get_future().share();
    auto server = std::async(std::launch::async, [s, done] {
        const int c = ::accept(s, nullptr, nullptr);
        std::string got;
        char buf[256];
        while (got.find("\n\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        ::send(c, "errno=-22\n\n", 11, MSG_NOSIGNAL);  // the program keeps the socket open
        const bool released = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        ::close(c);
        return std::make_pair(got, released);
    });
    const std::string reply = WireGuardWrapper::uapi_exchange(sock, "set=1\nprivate_key=00\n\n");
    exchanged.set_value();
    EXPECT_EQ(reply, "errno=-22\n\n");
    EXPECT_FALSE(WireGuardWrapper::uapi_reply_ok(reply));
    const auto [got, released] = server.get();
    EXPECT_EQ(got, "set=1\nprivate_key=00\n\n");
    EXPECT_TRUE(released) << "the exchange waited for the socket to close";
    ::close(s);
    EXPECT_THROW(WireGuardWrapper::uapi_exchange(dir / "none.sock", "get=1\n\n"), std::runtime_error);
}

class WireGuardChecks : public ::testing::Test {
protected:
    ScratchDir dir{"corvan-wg"};
    Elevation root{true, {}, {}};
};

TEST_F(WireGuardChecks, BadInputIsReportedAndStartsNothing) {
    const fs::path program = testing::write_script(dir, "wireguard", "exit 1\n");
    const std::string peer = std::string("[Peer]\nPublicKey = ") + KEY2 + "\nAllowedIPs = 10.0.0.0/8\n";
    struct Case {
        std::string file;     // content; empty: no file
        bool with_program;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"", true, "Config not found: " + (dir / "wg.conf").string()},
        {"", false, "Config not found: " + (dir / "wg.conf").string()},
        {std::string("[Interface]\nPrivateKey = ") + KEY1 + "\n" + peer, false,
         "wireguard-go binary not found in resources."},
        {peer, true, "Invalid config: no PrivateKey found."},
        {std::string("[Interface]\nPrivateKey = ") + KEY1 + "\n", true, "Invalid config: no [Peer] section found."},
        {"[Interface]\nPrivateKey = short=\n" + peer, true, "Invalid PrivateKey: not a 32-byte Base64 key."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        fs::remove(dir / "wg.conf");
        if (!c.file.empty()) dir.write("wg.conf", c.file);
        WireGuardWrapper w(c.with_program ? program : fs::path(), root);
        SignalLog log(w);
        w.connect(dir / "wg.conf");
        EXPECT_EQ(log.events(), (std::vector<std::string>{"error:" + c.message}));
        EXPECT_FALSE(w.is_connected());
        EXPECT_FALSE(w.get_status().has_value());
    }
}

TEST_F(WireGuardChecks, DisconnectWithoutTunnelReportsAtOnce) {
    WireGuardWrapper w({}, root);
    SignalLog log(w);
    EXPECT_TRUE(WireGuardWrapper::is_available());
    w.disconnect();
    EXPECT_EQ(log.events(), (std::vector<std::string>{"disconnected"}));
}

// ---- real tunnels ------------------------------------------------------------------

using testing::run_ok;

class WireGuardNamespaces : public testing::NetnsPair {
protected:
    void SetUp() override {
        NetnsPair::SetUp();
        if (IsSkipped()) return;
        if (find_executable("wireguard-go").empty() || find_executable("wg").empty()) {
            GTEST_SKIP() << "wireguard-go or wg missing (scripts/setup.sh installs them)";
        }
        iface = "corvan" + tag;  // the root helper takes only the program's own names
        peer_iface = "cvp" + tag;
    }

    // Inside our namespace thread: the link and the userspace WireGuard peer.
    void make_peer(const std::string& our_public) {
        make_link();
        ProcessOptions o;
        o.argv = {"ip", "netns", "exec", peer_ns, "env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "-f", peer_iface};
        peer_program = std::make_unique<Process>(std::move(o));
        ASSERT_TRUE(peer_program->start());
        ASSERT_TRUE(eventually([&] { return fs::exists("/var/run/wireguard/" + peer_iface + ".sock"); }));
        const fs::path key = dir.write("peer.key", peer_private + "\n");
        run_ok({"ip", "netns", "exec", peer_ns, "wg", "set", peer_iface, "private-key", key.string(), "listen-port",
                "51820", "peer", our_public, "allowed-ips", "10.77.0.2/32"});
        run_ok({"ip", "-n", peer_ns, "address", "add", "10.77.0.1/24", "dev", peer_iface});
        run_ok({"ip", "-n", peer_ns, "link", "set", peer_iface, "up"});
    }

    fs::path write_config(const std::string& our_private, const std::string& peer_public,
                          const std::string& extra = "") {
        return dir.write("wg.conf", "[Interface]\nPrivateKey = " + our_private + "  # ours\nAddress = 10.77.0.2/24\n" + extra +
                                    "[Peer]\nPublicKey = " + peer_public + "\nEndpoint = 192.168.77.2:51820 # peer\n"
                                    "AllowedIPs = 10.77.0.0/24\nPersistentKeepalive = 1\n");
    }

    // Runs `body` once for each way a tunnel is set up, as root and behind the installed
    // root helper with a fake pkexec, each time in a fresh namespace with the peer up.
    void in_each_way(const std::function<void(const Elevation&, const testing::InstalledHelper&)>& body) {
        make_keys();
        const testing::InstalledHelper installed;
        const std::vector<std::pair<const char*, Elevation>> ways = {
            {"as root", Elevation{true, {}, {}}},
            {"behind the root helper", Elevation{false, testing::fake_pkexec(dir, dir / "pkexec.log"), installed.helper()}}};
        for (const auto& [what, elevation] : ways) {
            SCOPED_TRACE(what);
            in_own_namespace([&] {
                make_peer(ours_pub);
                body(elevation, installed);
            });
            end_peer();
        }
    }

    // Inside the namespace thread: another device of the machine (another VPN's), up.
    std::string make_other_device() const {
        const std::string other = "cvo" + tag;
        run_ok({"ip", "link", "add", other, "type", "veth", "peer", "name", "cvq" + tag});
        run_ok({"ip", "link", "set", other, "up"});
        return other;
    }

    // After one case of a table: the peer and its namespace go, so the next case makes
    // them anew.
    void end_peer() {
        peer_program.reset();
        ProcessOptions o;
        o.argv = {"ip", "netns", "del", peer_ns};
        run_process(std::move(o));
    }

    // A fresh key pair for each side of the tunnel.
    void make_keys() {
        ours = run_ok({"wg", "genkey"});
        ours_pub = run_ok({"wg", "pubkey"}, ours + "\n");
        peer_private = run_ok({"wg", "genkey"});
        peer_pub = run_ok({"wg", "pubkey"}, peer_private + "\n");
    }

    std::string iface, peer_iface;
    std::string ours, ours_pub, peer_private, peer_pub;
    std::unique_ptr<Process> peer_program;
};

TEST_F(WireGuardNamespaces, TunnelCarriesTrafficAndGoesDown) {
    make_keys();
    const fs::path program = find_executable("wireguard-go");
    in_own_namespace([&] {
        make_peer(ours_pub);
        auto served = serve_in_peer("10.77.0.1");
        WireGuardWrapper w(program, Elevation{true, {}, {}});
        SignalLog log(w);
        const auto t0 = std::chrono::steady_clock::now();
        w.connect(write_config(ours, peer_pub), iface);
        ASSERT_TRUE(eventually([&] { return log.count("connected") == 1; })) << ::testing::PrintToString(log.events());
        std::printf("tunnel up after %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - t0).count()));
        EXPECT_TRUE(w.is_connected());
        EXPECT_EQ(w.get_status(), std::optional<std::string>("connected"));
        EXPECT_EQ(fetch("10.77.0.1"), "pong");
        EXPECT_TRUE(served.get());
        // The bytes went through the tunnel: the peer counts them.
        const std::string transfer = run_ok({"ip", "netns", "exec", peer_ns, "wg", "show", peer_iface, "transfer"});
        EXPECT_NE(transfer.find(ours_pub), std::string::npos);

        w.disconnect();
        ASSERT_TRUE(eventually([&] { return log.count("disconnected") == 1; }));
        EXPECT_FALSE(w.is_connected());
        EXPECT_EQ(::if_nametoindex(iface.c_str()), 0u);
        EXPECT_EQ(log.states(), (std::vector<std::string>{"connected", "disconnected"}));
    });
}

TEST_F(WireGuardNamespaces, InterfaceDeletedFromOutsideIsALossAndBehindPkexecNoSecretInArguments) {
    make_keys();
    const testing::InstalledHelper installed;
    const fs::path program = installed.wireguard();  // the helper starts only this
    const fs::path arg_log = dir / "pkexec.log";
    const Elevation user{false, testing::fake_pkexec(dir, arg_log), installed.helper()};
    in_own_namespace([&] {
        make_peer(ours_pub);
        WireGuardWrapper w(program, user);
        SignalLog log(w);
        w.connect(write_config(ours, peer_pub), iface);
        ASSERT_TRUE(eventually([&] { return log.count("connected") == 1; })) << ::testing::PrintToString(log.events());
        const auto t0 = std::chrono::steady_clock::now();
        run_ok({"ip", "link", "del", "dev", iface});
        ASSERT_TRUE(eventually([&] { return log.count("disconnected") == 1; }));
        const auto detected = std::chrono::steady_clock::now() - t0;
        std::printf("loss seen after %lld ms\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(detected).count()));
        const auto states = log.states();
        ASSERT_EQ(states.size(), 3u);
        EXPECT_EQ(states[0], "connected");
        EXPECT_TRUE(states[1].starts_with("error:WireGuard tunnel lost: ")) << states[1];
        EXPECT_EQ(states[2], "disconnected");
        EXPECT_FALSE(w.is_connected());
    });
    // One authentication for the connect; the loss is undone by the root helper itself.
    const auto lists = testing::read_arg_lists(arg_log);
    EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{installed.helper().string()}}));
    for (const auto& list : lists) {
        for (const auto& arg : list) EXPECT_EQ(arg.find(ours), std::string::npos) << "private key in argv";
    }
}

// Behind the root helper a lost tunnel is reported at once, not after the helper has
// undone it: here removing the DNS entry hangs until the test lets it go, and the loss
// (the kill switch's cue) must come while it still hangs.
TEST_F(WireGuardNamespaces, BehindTheHelperALossIsReportedBeforeTheTunnelIsUndone) {
    make_keys();
    const testing::InstalledHelper installed;
    const fs::path program = installed.wireguard();  // the helper starts only this
    const fs::path arg_log = dir / "pkexec.log";
    const Elevation user{false, testing::fake_pkexec(dir, arg_log), installed.helper()};
    const fs::path removing = dir / "dns-removing", release = dir / "dns-release";
    // "resolvconf -d" waits for the release file (bounded only against a hang).
    const std::string resolvconf = "if [ \"$1\" = -d ]; then\n  touch '" + removing.string() +
                                   "'\n  i=0\n  while [ ! -e '" + release.string() +
                                   "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\nfi\ncat > /dev/null\n";
    in_own_namespace([&] {
        make_peer(ours_pub);
        system_tool_stand_ins({{"resolvconf", resolvconf}});
        WireGuardOptions options;
        options.resolvconf = "/usr/sbin/resolvconf";
        WireGuardWrapper w(program, user, options);
        SignalLog log(w);
        w.connect(write_config(ours, peer_pub, "DNS = 10.77.0.1\n"), iface);
        ASSERT_TRUE(eventually([&] { return !log.states().empty(); })) << ::testing::PrintToString(log.events());
        ASSERT_EQ(log.states(), (std::vector<std::string>{"connected"})) << ::testing::PrintToString(log.events());

        run_ok({"ip", "link", "del", "dev", iface});
        ASSERT_TRUE(eventually([&] { return log.states().size() >= 2; })) << "no loss reported while the DNS removal hangs";
        const auto states = log.states();
        ASSERT_EQ(states.size(), 2u) << ::testing::PrintToString(states);
        EXPECT_TRUE(states[1].starts_with("error:WireGuard tunnel lost: ")) << states[1];
        EXPECT_FALSE(fs::exists(release));
        // The helper is still undoing the tunnel; once it has, the tunnel is reported down.
        ASSERT_TRUE(eventually([&] { return fs::exists(removing); }));
        std::ofstream(release) << "go\n";
        ASSERT_TRUE(eventually([&] { return log.count("disconnected") == 1; }));
        EXPECT_EQ(log.states().size(), 3u);
        EXPECT_FALSE(w.is_connected());
    });
    std::ofstream(release) << "go\n";  // on every way out
    // The helper undid the tunnel itself: no second authentication.
    EXPECT_EQ(testing::read_arg_lists(arg_log).size(), 1u);
}

// Not root: one pkexec run of the root helper per connect and one per disconnect, with
// nothing but absolute paths on its command line, for a profile with DNS, MTU and routes.
TEST_F(WireGuardNamespaces, NotRootAuthenticatesOncePerConnectAndOncePerDisconnect) {
    make_keys();
    const testing::InstalledHelper installed;
    const fs::path program = installed.wireguard();  // the helper starts only this
    const fs::path arg_log = dir / "pkexec.log";
    const Elevation user{false, testing::fake_pkexec(dir, arg_log), installed.helper()};
    const fs::path record = dir / "resolvconf.log";
    WireGuardOptions options;
    options.resolvconf = "/usr/sbin/resolvconf";  // the stand-in below
    const auto runs = [&] { return fs::exists(arg_log) ? testing::read_arg_lists(arg_log).size() : 0u; };
    in_own_namespace([&] {
        make_peer(ours_pub);
        system_tool_stand_ins(
            {{"resolvconf", "echo \"$*\" >> '" + record.string() + "'\ncat >> '" + record.string() + "'\n"}});
        auto served = serve_in_peer("10.77.0.1");
        WireGuardWrapper w(program, user, options);
        SignalLog log(w);
        w.connect(write_config(ours, peer_pub, "MTU = 1380\nDNS = 10.77.0.1\n"), iface);
        ASSERT_TRUE(eventually([&] { return !log.states().empty(); })) << ::testing::PrintToString(log.events());
        ASSERT_EQ(log.states(), (std::vector<std::string>{"connected"})) << ::testing::PrintToString(log.events());
        EXPECT_EQ(runs(), 1u);
        EXPECT_EQ(fetch("10.77.0.1"), "pong");
        EXPECT_TRUE(served.get());
        EXPECT_NE(run_ok({"ip", "link", "show", "dev", iface}).find("mtu 1380"), std::string::npos);

        w.disconnect();
        ASSERT_TRUE(eventually([&] { return log.count("disconnected") == 1; }));
        EXPECT_EQ(runs(), 2u);
        EXPECT_TRUE(eventually([&] { return ::if_nametoindex(iface.c_str()) == 0; }));
        EXPECT_EQ(log.states(), (std::vector<std::string>{"connected", "disconnected"}));
    });
    const auto lists = testing::read_arg_lists(arg_log);
    EXPECT_EQ(lists, (std::vector<std::vector<std::string>>{{installed.helper().string()}, {installed.helper().string()}}));
    for (const auto& list : lists) {
        for (const auto& arg : list) EXPECT_TRUE(fs::path(arg).is_absolute()) << arg;
    }
    std::ifstream in(record);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "-a " + iface + ".wg -m 0 -x\nnameserver 10.77.0.1\n-d " + iface + ".wg -f\n");
}

// A program unpacked under a folder that others may write cannot run with root rights:
// the set-up says which folder, before anyone is asked for a password, and the text the
// VPN page shows names it too.
TEST_F(WireGuardNamespaces, NotRootAProgramUnderAFolderOthersMayWriteIsRefusedNamingThatFolder) {
    make_keys();
    const testing::InstalledHelper open({.wireguard_script = std::nullopt, .under_open_folder = true});
    const fs::path arg_log = dir / "pkexec.log";
    const Elevation user{false, testing::fake_pkexec(dir, arg_log), open.helper()};
    in_own_namespace([&] {
        WireGuardWrapper w(open.wireguard(), user);
        SignalLog log(w);
        w.connect(write_config(ours, peer_pub), iface);
        ASSERT_TRUE(eventually([&] { return !log.states().empty(); })) << ::testing::PrintToString(log.events());
        const auto states = log.states();
        ASSERT_EQ(states.size(), 1u) << ::testing::PrintToString(states);
        ASSERT_TRUE(states[0].starts_with("error:"));
        const std::string reason = open.open_folder()->string() + " is writable by other users";
        EXPECT_EQ(testing::shown_en(states[0].substr(6)),
                  "WireGuard setup failed: not the WireGuard program of the tool folder: " + reason +
                      ". It runs with root rights only from a folder that no other user can change (such as /opt); "
                      "move the program there.");
        EXPECT_NE(testing::shown_de(states[0].substr(6)).find(reason), std::string::npos);
        EXPECT_FALSE(w.is_connected());
        EXPECT_EQ(::if_nametoindex(iface.c_str()), 0u);
    });
    EXPECT_FALSE(fs::exists(arg_log)) << "pkexec was asked for a request the helper refuses";
}

// As root, after a run that was killed outright: its control socket file and its
// endpoint host route are still there. The connect removes the dead file before it
// starts the program (which here starts the real one only once the file is gone,
// bounded), comes up, and its disconnect removes the left route as well.
TEST_F(WireGuardNamespaces, AsRootAConnectAfterAKilledRunTakesOverWhatItLeft) {
    make_keys();
    const fs::path sock = "/var/run/wireguard/" + iface + ".sock";
    const fs::path program =
        testing::write_script(dir, "tools/wireguard", start_once_gone(sock, find_executable("wireguard-go")));
    in_own_namespace([&] {
        make_peer(ours_pub);
        run_ok({"ip", "route", "add", "default", "via", "192.168.77.2", "dev", "cva" + tag});
        const std::string routes_before = run_ok({"ip", "-4", "route", "show"});
        // What the killed run left: its endpoint route and a socket file nobody listens on.
        run_ok({"ip", "-4", "route", "add", "192.168.77.2/32", "via", "192.168.77.2", "dev", "cva" + tag});
        leave_dead_socket(sock);

        const fs::path config = dir.write(
            "full.conf", "[Interface]\nPrivateKey = " + ours + "\nAddress = 10.77.0.2/24\n[Peer]\nPublicKey = " + peer_pub +
                             "\nEndpoint = 192.168.77.2:51820\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 1\n");
        WireGuardWrapper w(program, Elevation{true, {}, {}});
        SignalLog log(w);
        w.connect(config, iface);
        ASSERT_TRUE(eventually([&] { return !log.states().empty(); })) << ::testing::PrintToString(log.events());
        ASSERT_EQ(log.states(), (std::vector<std::string>{"connected"})) << ::testing::PrintToString(log.events());
        EXPECT_TRUE(log.has_log("the route 192.168.77.2/32 left by an earlier run is taken over."));
        w.disconnect();
        ASSERT_TRUE(eventually([&] { return log.count("disconnected") == 1; }));
        EXPECT_EQ(run_ok({"ip", "-4", "route", "show"}), routes_before);
    });
    std::error_code ec;
    fs::remove(sock, ec);
}

TEST_F(WireGuardNamespaces, DnsIsAppliedAndRemovedOrTheSetUpFails) {
    make_keys();
    const fs::path program = find_executable("wireguard-go");
    // Records its arguments and standard input instead of changing the system's resolver.
    const fs::path record = dir / "resolvconf.log";
    const fs::path fake = testing::write_script(
        dir, "bin/resolvconf", "echo \"$*\" >> '" + record.string() + "'\ncat >> '" + record.string() + "'\n");
    in_own_namespace([&] {
        make_peer(ours_pub);
        const fs::path config = write_config(ours, peer_pub, "DNS = 10.77.0.1, fd00::53\n");
        {
            WireGuardOptions options;
            options.resolvconf = fake;
            WireGuardWrapper w(program, Elevation{true, {}, {}}, options);
            SignalLog log(w);
            w.connect(config, iface);
            ASSERT_TRUE(eventually([&] { return log.count("connected") == 1; })) << ::testing::PrintToString(log.events());
            w.disconnect();
            ASSERT_TRUE(eventually([&] { return log.count("disconnected") == 1; }));
        }
        std::ifstream in(record);
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        EXPECT_EQ(text, "-a " + iface + ".wg -m 0 -x\nnameserver 10.77.0.1\nnameserver fd00::53\n-d " + iface + ".wg -f\n");

        // Without resolvconf the DNS servers cannot be applied: the set-up fails and
        // leaves no interface behind.
        WireGuardOptions none;
        none.resolvconf = dir / "bin/no-resolvconf";
        WireGuardWrapper w(program, Elevation{true, {}, {}}, none);
        SignalLog log(w);
        w.connect(config, iface);
        ASSERT_TRUE(eventually([&] { return log.states().size() == 1; }));
        EXPECT_EQ(log.states(), (std::vector<std::string>{
                                    "error:WireGuard setup failed: the configuration sets DNS servers, but resolvconf "
                                    "is not installed, so they cannot be applied."}));
        EXPECT_TRUE(eventually([&] { return ::if_nametoindex(iface.c_str()) == 0; }));
        EXPECT_FALSE(w.is_connected());
    });
}

// A provider's usual profile (IPv6 address, "::/0") on a host with IPv6 switched off: the
// IPv6 parts are left out with a log line and the IPv4 tunnel comes up.
TEST_F(WireGuardNamespaces, ProfileWithIpv6ConnectsWhereIpv6IsDisabled) {
    make_keys();
    const fs::path program = find_executable("wireguard-go");
    in_own_namespace([&] {
        make_peer(ours_pub);
        // Only this test's namespace: net.* settings belong to their network namespace.
        std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "1\n";
        std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1\n";
        const fs::path config = dir.write(
            "wg6.conf", "[Interface]\nPrivateKey = " + ours + "\nAddress = 10.77.0.2/24, fd77::2/64\n[Peer]\nPublicKey = " +
                            peer_pub + "\nEndpoint = 192.168.77.2:51820\nAllowedIPs = 10.77.0.0/24, ::/0\n"
                            "PersistentKeepalive = 1\n");
        auto served = serve_in_peer("10.77.0.1");
        WireGuardWrapper w(program, Elevation{true, {}, {}});
        SignalLog log(w);
        w.connect(config, iface);
        ASSERT_TRUE(eventually([&] { return !log.states().empty(); })) << ::testing::PrintToString(log.events());
        EXPECT_EQ(log.states(), (std::vector<std::string>{"connected"}));
        EXPECT_TRUE(log.has_log("IPv6 is disabled on this system: address fd77::2/64 skipped."));
        EXPECT_TRUE(log.has_log("IPv6 is disabled on this system: route ::/1 skipped."));
        EXPECT_TRUE(log.has_log("IPv6 is disabled on this system: route 8000::/1 skipped."));
        EXPECT_EQ(fetch("10.77.0.1"), "pong");
        EXPECT_TRUE(served.get());
        w.disconnect();
        ASSERT_TRUE(eventually([&] { return log.count("disconnected") == 1; }));
    });
}

TEST_F(WireGuardNamespaces, DisconnectDuringSetUpIsNeverFollowedByConnected) {
    make_keys();
    const fs::path program = find_executable("wireguard-go");
    in_own_namespace([&] {
        make_peer(ours_pub);
        WireGuardWrapper w(program, Elevation{true, {}, {}});
        SignalLog log(w);
        w.connect(write_config(ours, peer_pub), iface);
        w.disconnect();  // while the set-up runs
        ASSERT_TRUE(eventually([&] { return log.count("disconnected") == 1; }));
        const auto states = log.states();
        EXPECT_EQ(states.back(), "disconnected");
        EXPECT_LE(log.count("connected"), 1);
        EXPECT_FALSE(w.is_connected());
        EXPECT_TRUE(eventually([&] { return ::if_nametoindex(iface.c_str()) == 0; }));
    });
}

// Another VPN's routes (a "redirect-gateway def1" leaves 0.0.0.0/1 and 128.0.0.0/1 through
// its own device): a full tunnel cannot add its halves ("File exists"). The connect fails
// naming the device that holds the route, as root and behind the root helper; it never
// says "up" without its routes, and the other device's route stays as it was.
TEST_F(WireGuardNamespaces, AFullTunnelWhoseRouteGoesThroughAnotherDeviceFailsNamingThatDevice) {
    in_each_way([&](const Elevation& elevation, const testing::InstalledHelper& installed) {
        run_ok({"ip", "route", "add", "default", "via", "192.168.77.2", "dev", "cva" + tag});
        const std::string other = make_other_device();  // the other VPN's
        run_ok({"ip", "route", "add", "0.0.0.0/1", "dev", other});
        const fs::path config = dir.write(
            "full.conf", "[Interface]\nPrivateKey = " + ours + "\nAddress = 10.77.0.2/24\n[Peer]\nPublicKey = " +
                             peer_pub + "\nEndpoint = 192.168.77.2:51820\nAllowedIPs = 0.0.0.0/0\n");
        WireGuardWrapper w(installed.wireguard(), elevation);
        SignalLog log(w);
        w.connect(config, iface);
        ASSERT_TRUE(eventually([&] { return !log.states().empty(); })) << ::testing::PrintToString(log.events());
        const auto states = log.states();
        ASSERT_EQ(states.size(), 1u) << ::testing::PrintToString(log.events());
        EXPECT_TRUE(states[0].starts_with("error:WireGuard setup failed: route 0.0.0.0/1: ")) << states[0];
        EXPECT_NE(states[0].find("goes through " + other + ", not " + iface), std::string::npos) << states[0];
        EXPECT_FALSE(w.is_connected());
        EXPECT_TRUE(eventually([&] { return ::if_nametoindex(iface.c_str()) == 0; })) << "the failed tunnel stands";
        EXPECT_NE(run_ok({"ip", "route", "show", "exact", "0.0.0.0/1"}).find("dev " + other), std::string::npos);
    });
}

// A route of the tunnel moved to another device while it is up sends its traffic past it:
// the watch sees it as a loss (the kill switch's cue: "tunnel lost" of a tunnel that was
// up), as root and behind the root helper.
TEST_F(WireGuardNamespaces, ARouteMovedAwayFromTheInterfaceWhileUpIsALoss) {
    in_each_way([&](const Elevation& elevation, const testing::InstalledHelper& installed) {
        WireGuardWrapper w(installed.wireguard(), elevation);
        SignalLog log(w);
        w.connect(write_config(ours, peer_pub), iface);
        ASSERT_TRUE(eventually([&] { return !log.states().empty(); })) << ::testing::PrintToString(log.events());
        ASSERT_EQ(log.states(), (std::vector<std::string>{"connected"})) << ::testing::PrintToString(log.events());
        const std::string other = make_other_device();
        run_ok({"ip", "route", "replace", "10.77.0.0/24", "dev", other});
        ASSERT_TRUE(eventually([&] { return log.count("disconnected") == 1; })) << ::testing::PrintToString(log.events());
        const auto states = log.states();
        ASSERT_EQ(states.size(), 3u) << ::testing::PrintToString(states);
        EXPECT_EQ(states[1], "error:WireGuard tunnel lost: the route 10.77.0.0/24 goes through " + other + ", not " + iface);
        EXPECT_FALSE(w.is_connected());
        EXPECT_TRUE(eventually([&] { return ::if_nametoindex(iface.c_str()) == 0; }));
    });
}

// As root, a program that failed because another run's interface of the same name
// appeared between the check and its start (here the stand-in program makes it, with a
// running owner's record, and fails): the teardown leaves that interface alone, and
// deletes only one that carries this run's own record.
TEST_F(WireGuardNamespaces, AsRootTheTeardownDeletesOnlyAnInterfaceCarryingThisRunsRecord) {
    make_keys();
    Process keeper(ProcessOptions{.argv = {"sleep", "600"}});  // the other run's keeper, running
    ASSERT_TRUE(keeper.start());
    const std::string theirs = owner_record(keeper.pid(), 1001);
    const fs::path program = testing::write_script(
        dir, "tools/wireguard",
        "ip tuntap add dev \"$2\" mode tun && ip link set dev \"$2\" alias '" + theirs +
            "'\necho 'Failed to create TUN device: interface exists'\nexit 1\n");
    in_own_namespace([&] {
        make_link();
        {
            WireGuardWrapper w(program, Elevation{true, {}, {}});
            SignalLog log(w);
            w.connect(write_config(ours, peer_pub), iface);
            ASSERT_TRUE(eventually([&] { return !log.states().empty(); })) << ::testing::PrintToString(log.events());
            const auto states = log.states();
            ASSERT_EQ(states.size(), 1u) << ::testing::PrintToString(states);
            EXPECT_TRUE(states[0].starts_with("error:WireGuard setup failed: ")) << states[0];
        }  // the failed set-up's teardown has ended once the wrapper is gone (its thread joined)
        ASSERT_NE(::if_nametoindex(iface.c_str()), 0u) << "the other run's interface was deleted";
        EXPECT_EQ(iface_owner(find_executable("ip").string(), iface).uid, std::optional<uid_t>(1001));
        run_ok({"ip", "link", "del", "dev", iface});
    });
}

// ---- the program's side as a real user ----------------------------------------------

// The program as a user runs it, for both kinds of tunnel: its side (the guard, the
// wrapper) as user 65534, the root side as root behind a pkexec stand-in
// (tests/helpers/pkexec_stand_in.cpp, installed set-user-ID root beside the helper):
// WireGuard's root helper, or OpenVPN itself against a server in the peer namespace.
// tests/helpers/vpn_user_side.cpp tells each story and checks each step; the test does
// what a user, an upgrade or a killer does outside the program. The stop contract holds
// for both kinds: a stop that did not end the root side is no disconnect (the page says
// why, the tunnel stays watched: its loss trips the kill switch), an allowed stop ends the
// tunnel, do_disconnect(), the wrapper's destructor and VpnGuard::stop(bound) return
// within their bounds with the tunnel undone (a quit also while a disconnect's password
// dialog is still open) and ask for no password, and the next connect comes up. A
// disconnect during a set-up slower than the close wait never makes the page say
// connected and ends down; a root side killed while the disconnect's dialog is open makes
// the disconnect done, with no kill-switch trip.
TEST_F(WireGuardNamespaces, AsARealUserEveryTunnelKindHoldsTheStopContract) {
    const fs::path driver = testing::helper_program("vpn_user_side");
    const fs::path stand_in = testing::helper_program("pkexec_stand_in");
    if (find_executable("setpriv").empty()) GTEST_SKIP() << "setpriv missing (util-linux)";
    const fs::path openvpn = find_executable("openvpn");
    if (openvpn.empty() || find_executable("openssl").empty()) GTEST_SKIP() << "openvpn or openssl missing";
    constexpr uid_t USER = 65534;
    struct Case {
        const char* kind;
        const char* mode;
        std::vector<std::string> checks;  // each must be reported, and pass
        std::size_t connects;             // pkexec runs that start a tunnel
        std::size_t stops;                // pkexec runs of the user's disconnects (refused: one left open)
    };
    const std::vector<std::string> common = {"up", "disconnect", "disconnect_no_disconnected_while_up", "next_connect_up",
                                             "do_disconnect_bound", "do_disconnect_undone", "own_wrapper_up",
                                             "destructor_bound", "destructor_undone", "connect_after_destructor",
                                             "quit_bound", "quit_stopped", "quit_undone", "guard_gone_bound"};
    const std::vector<std::string> quit = {"quit_bound", "quit_stopped", "quit_undone", "guard_gone_bound"};
    auto with = [&](const std::vector<std::string>& base, std::vector<std::string> extra) {
        extra.insert(extra.begin(), base.begin(), base.end());
        return extra;
    };
    const std::vector<std::string> refused = {"kill_switch_holds", "disconnect_before_do_disconnect",
                                              "own_wrapper_disconnect_refused", "own_wrapper_no_disconnected_while_up",
                                              "disconnect_before_quit", "dialog_open_at_quit"};
    const std::vector<std::string> slow = {"slow_down", "slow_never_connected", "slow_undone", "slow_no_trip",
                                           "slow_reconnect_up"};
    const std::vector<std::string> killed = {"up", "dialog_open", "killed_down", "killed_no_still_up",
                                             "killed_no_trip", "killed_reconnect_up"};
    // Started as main starts it (its SecurityManager with the private tool copies, the
    // data folder, the controller): the request names the root-owned program of the
    // installed tool folder, and the tunnel comes up.
    const std::vector<std::string> main_steps = {"private_copies",   "main_up",         "main_root_program",
                                                 "main_own_runtime", "main_quit_bound", "main_quit_undone"};
    // A run killed (kill -9) with its OpenVPN tunnel up, then the next start of the same
    // data folder: its clean-up ends that tunnel through the recorded management socket
    // (no password); with that socket lost, one request: refused, the page says a tunnel
    // of an earlier run is still up and its record stays; allowed, it ends; held open, the
    // quit gives it up within its bound. A second data folder's program starts beside a
    // live tunnel and leaves it alone; a profile's daemon is no disconnect; a runtime path
    // too long for the socket is refused before pkexec; a stop whose way out is lost is no
    // disconnect.
    const std::vector<std::string> killed_run = {"killed_run_left_its_tunnel", "socket_recorded"};
    const std::vector<std::string> stale_quit = {"stale_quit_bound", "stale_quit_stopped"};
    const std::vector<std::string> stale_ended = {"stale_ended", "stale_record_gone", "stale_no_still_up",
                                                  "stale_reconnect_up"};
    const std::vector<Case> cases = {
        {"openvpn", "stale", with(killed_run, with(stale_ended, stale_quit)), 2, 0},
        {"openvpn", "stale_refused",
         with(killed_run, with(stale_quit, {"stale_reported_still_up", "stale_still_up", "stale_way_kept", "stale_no_trip"})),
         1, 1},
        {"openvpn", "stale_allowed", with(killed_run, with(stale_ended, stale_quit)), 2, 1},
        {"openvpn", "stale_quit", with(killed_run, with(stale_quit, {"stale_dialog_open"})), 1, 1},
        {"openvpn", "second_folder",
         with(quit, {"second_folder_own_places", "a_up", "b_quit", "a_untouched", "a_record_kept"}), 1, 0},
        // A profile's `daemon` is refused before pkexec runs (the profile reader), so the
        // story ends reported, never up and with nothing left running.
        {"openvpn", "daemon", with(quit, {"daemon_reported", "daemon_ended", "daemon_never_up",
                                           "daemon_no_disconnected_while_up"}), 0, 0},
        {"openvpn", "long_path", with(quit, {"long_path_refused", "long_path_never_up"}), 0, 0},
        {"openvpn", "way_out_lost", {"lost_up", "lost_bound", "lost_still_up", "lost_watched_end"}, 1, 0},
        {"openvpn", "main", main_steps, 1, 0},
        {"wireguard", "main", main_steps, 1, 0},
        {"wireguard", "refused", with(common, refused), 4, 5},
        {"openvpn", "refused", with(common, refused), 4, 5},
        {"wireguard", "replaced", with(common, {}), 4, 1},
        {"wireguard", "slow", with(quit, with(slow, {"waits_for_helper"})), 2, 0},
        {"openvpn", "slow", with(quit, slow), 2, 0},
        {"wireguard", "killed", with(quit, killed), 2, 1},
        {"wireguard", "setup_killed",
         with(quit, {"setup_killed_named", "setup_killed_never_connected", "setup_killed_undone",
                     "setup_killed_reconnect_up"}),
         2, 0},
        {"openvpn", "killed", with(quit, killed), 2, 1},
        // Profiles as users meet them: a program run as root through a quoted directive or
        // an included file is warned about (and runs); a line that takes away the way out
        // starts nothing.
        {"openvpn", "profile_script", with(quit, {"up", "profile_warned"}), 1, 0},
        {"openvpn", "profile_script", with(quit, {"up", "profile_warned"}), 1, 0},
        {"openvpn", "profile_refused", with(quit, {"profile_refused", "profile_nothing_started"}), 0, 0},
        {"openvpn", "profile_refused", with(quit, {"profile_refused", "profile_nothing_started"}), 0, 0},
    };
    // The profile lines of the profile rows, in the order of their rows.
    std::size_t profile_row = 0;
    const std::vector<std::pair<std::string, std::string>> profile_lines = {
        // (main profile, extra.conf beside it)
        {"\"script-security\" 2\n\"up\" \"./up.sh\"\n", ""},
        {"script-security 2\nconfig extra.conf\n", "--up './up.sh'\n"},
        {"management-client-group root\n", ""},
        {"config extra.conf\n", "daemon\n"},
    };
    for (const auto& c : cases) {
        const bool ovpn = std::string(c.kind) == "openvpn";
        const std::string name = std::string(c.kind) + " " + c.mode;
        SCOPED_TRACE(name);
        make_keys();
        const bool as_main = std::string(c.mode) == "main";
        testing::InstalledHelper::Options install_options;
        if (as_main) install_options.tool_folder = fs::path(CORVAN_TOOL_DIR);
        const testing::InstalledHelper installed(install_options);
        // The stand-in beside the helper, root's and set-user-ID, in a root-owned folder.
        const fs::path pkexec_dir = installed.helper().parent_path().parent_path() / "pkexec";
        fs::create_directories(pkexec_dir);
        ::chmod(pkexec_dir.c_str(), 0755);
        const fs::path pkexec = pkexec_dir / "pkexec";
        fs::copy_file(stand_in, pkexec);
        ASSERT_EQ(::chmod(pkexec.c_str(), 04755), 0);
        // The user's own folder: settings, runtime folders, the profile (and for OpenVPN
        // its certificates, named relative to it).
        const ScratchDir home("corvan-user-side");
        const std::string tunnel_iface = ovpn ? "cvt" + tag : iface;
        // WireGuard's set-up hangs in its DNS step, where the story needs it.
        const bool hangs_dns = !ovpn && (std::string(c.mode) == "slow" || std::string(c.mode) == "setup_killed");
        fs::path conf;
        std::vector<fs::path> owned = {home.path()};
        if (ovpn) {
            const fs::path client = testing::make_openvpn_pki(dir);
            std::ifstream in(client);
            std::string text(std::istreambuf_iterator<char>(in), {});
            text.replace(text.find("dev tun\n"), 8, "dev " + tunnel_iface + "\ndev-type tun\n");
            if (std::string(c.mode).starts_with("profile_")) {
                const auto& [main_lines, extra] = profile_lines.at(profile_row++);
                text += main_lines;
                owned.push_back(home.write("ovpn/extra.conf", extra));
                // What the profile runs, as whoever OpenVPN runs it as.
                owned.push_back(home.write("ovpn/up.sh", "#!/bin/sh\nid -u > '" + (home / "up-ran").string() + "'\n"));
                ::chmod((home / "ovpn/up.sh").c_str(), 0755);
            }
            if (std::string(c.mode) == "daemon") text += "daemon\n";
            conf = home.write("ovpn/client.ovpn", text);
            for (const char* f : {"ca.crt", "client.crt", "client.key"}) {
                fs::copy_file(dir / "pki" / f, home / "ovpn" / f);
                owned.push_back(home / "ovpn" / f);
            }
            owned.push_back(home / "ovpn");
        } else {
            std::ifstream profile(write_config(ours, peer_pub, hangs_dns ? "DNS = 10.77.0.1\n" : ""));
            conf = home.write("wg.conf", std::string(std::istreambuf_iterator<char>(profile), {}));
        }
        owned.push_back(conf);
        for (const auto& p : owned) ASSERT_EQ(::chown(p.c_str(), USER, USER), 0) << p;
        ::chmod(conf.c_str(), 0600);

        // The root side's process, found the way the program records it.
        const auto root_side = [&]() -> pid_t {
            if (!ovpn) return iface_owner(find_executable("ip").string(), iface).pid;
            for (const auto& entry : fs::directory_iterator(home.path())) {
                pid_t pid = 0;
                if (std::ifstream(entry.path() / "openvpn.pid") >> pid && pid > 0 && ::kill(pid, 0) == 0) return pid;
            }
            return 0;
        };
        const fs::path dns_adding = home / "dns-adding", dns_release = home / "dns-release";
        std::unique_ptr<Process> server;
        std::vector<std::string> lines;
        std::mutex lines_mutex;
        in_own_namespace([&] {
            if (ovpn) {
                make_link();
                if (std::string(c.mode) != "slow") server = testing::start_openvpn_server(dir, peer_ns, openvpn);
            } else {
                make_peer(ours_pub);
            }
            if (hangs_dns) {
                // A DNS step that hangs on the first connect until the test lets it go
                // (bounded only against a hang); the next connect's goes through.
                system_tool_stand_ins(
                    {{"resolvconf", "if [ \"$1\" = -a ] && [ ! -e '" + dns_adding.string() + "' ]; then\n  touch '" +
                                        dns_adding.string() + "'\n  i=0\n  while [ ! -e '" + dns_release.string() +
                                        "' ] && [ $i -lt 500 ]; do sleep 0.05; i=$((i+1)); done\nfi\ncat > /dev/null\n"}});
            }
            // What the user, an upgrade or a killer does, asked for by the driver; then its
            // ack file.
            const auto act = [&](const std::string& line) {
                std::istringstream words(line.substr(5));
                std::string action, n;
                words >> action >> n;
                if (action == "refuse") {
                    std::ofstream(pkexec_dir / "refuse") << "once\n";
                } else if (action == "hold") {
                    std::ofstream(pkexec_dir / "hold") << "until released\n";
                } else if (action == "replace") {
                    // A new version installed while the tunnel is up: a new file in the
                    // helper's place, the running helper's file gone.
                    const fs::path next = installed.helper().string() + ".new";
                    fs::copy_file(CORVAN_VPN_HELPER_PATH, next, fs::copy_options::overwrite_existing);
                    ::chmod(next.c_str(), 0755);
                    fs::rename(next, installed.helper());
                } else if (action == "break") {
                    if (ovpn) {
                        if (const pid_t pid = root_side()) ::kill(pid, SIGKILL);
                    } else {
                        run_ok({"ip", "link", "del", "dev", iface});
                    }
                } else if (action == "kill_and_release") {
                    const pid_t pid = root_side();
                    EXPECT_GT(pid, 0) << "no root side to kill";
                    if (pid > 0) ::kill(pid, SIGKILL);
                    // Gone before the dialog closes.
                    EXPECT_TRUE(eventually([&] { return ::if_nametoindex(tunnel_iface.c_str()) == 0; }));
                    fs::remove(pkexec_dir / "hold");
                } else if (action == "set_up_hangs") {
                    if (!ovpn) {
                        EXPECT_TRUE(eventually([&] { return fs::exists(dns_adding); }, std::chrono::seconds(60)));
                    } else {
                        // OpenVPN's set-up hangs once its run behind pkexec started (it finds
                        // no server): the disconnect then meets a running set-up, and the
                        // story counts that run, whatever the machine's speed.
                        const auto openvpn_runs = [&] {
                            std::ifstream runs(pkexec_dir / "runs.log");
                            std::size_t n = 0;
                            for (std::string run; std::getline(runs, run);) n += run.starts_with(openvpn.string() + " ") ? 1 : 0;
                            return n;
                        };
                        EXPECT_TRUE(eventually([&] { return openvpn_runs() >= 1; }, std::chrono::seconds(60)));
                    }
                } else if (action == "release") {
                    std::ofstream(dns_release) << "go\n";
                }
                std::ofstream(home / ("ack-" + n)) << "ok\n";
            };
            ProcessOptions o;
            o.argv = {"setpriv", "--reuid=" + std::to_string(USER), "--regid=" + std::to_string(USER), "--clear-groups",
                      "--", driver.string(), c.kind, c.mode, home.path().string(), conf.string(),
                      (as_main ? installed.root() : ovpn ? openvpn : installed.wireguard()).string(), pkexec.string(),
                      installed.helper().string(),
                      tunnel_iface};
            o.env_set = {{"HOME", home.path().string()}, {"XDG_RUNTIME_DIR", home.path().string()}};
            o.timeout = std::chrono::seconds(420);  // a driver that hangs fails here
            o.on_line = [&](std::string_view l, ProcessStream stream) {
                const std::string line(l);
                if (stream == ProcessStream::Stdout && line.starts_with("need ")) act(line);
                // The reconnect of the OpenVPN "slow" story finds its server.
                if (stream == ProcessStream::Stdout && line.starts_with("check slow_no_trip") && ovpn && !server) {
                    server = testing::start_openvpn_server(dir, peer_ns, openvpn);
                }
                std::lock_guard lock(lines_mutex);
                lines.push_back(line);
            };
            const ProcessResult r = run_process(std::move(o));
            fs::remove(pkexec_dir / "hold");  // a dialog still open is closed
            std::ofstream(dns_release) << "go\n";
            EXPECT_FALSE(r.timed_out) << "the program's side hung";
            // Whatever happened, nothing of the tunnel is left.
            EXPECT_TRUE(eventually([&] { return ::if_nametoindex(tunnel_iface.c_str()) == 0; }))
                << "the tunnel was left up";
            server.reset();
        });
        end_peer();
        std::lock_guard lock(lines_mutex);
        for (const auto& line : lines) std::printf("%s: %s\n", name.c_str(), line.c_str());
        const std::string all = ::testing::PrintToString(lines);
        EXPECT_NE(std::find(lines.begin(), lines.end(), "end"), lines.end()) << all;
        for (const auto& line : lines) {
            if (line.starts_with("check ")) EXPECT_NE(line.find(" pass"), std::string::npos) << line;
        }
        for (const auto& check : c.checks) {
            const bool reported = std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                return l.starts_with("check " + check + " pass");
            });
            EXPECT_TRUE(reported) << check << " not passed: " << all;
        }
        // The shutdown ways asked for no password: the only stand-in runs are the connects
        // and the user's disconnects.
        std::ifstream runs(pkexec_dir / "runs.log");
        std::size_t connects = 0, stops = 0, all_runs = 0;
        const std::string kill = root_program("kill").string() + " -15 ";
        for (std::string run; std::getline(runs, run); ++all_runs) {
            if (ovpn) {
                // As main starts it, the program of the installed tool folder (root's own).
                const fs::path ran = as_main ? installed.root() / "resources/bin/linux/openvpn" : openvpn;
                connects += run.starts_with(ran.string() + " ") ? 1 : 0;
                stops += run.starts_with(kill) ? 1 : 0;
            } else {
                EXPECT_EQ(run, installed.helper().string());
            }
        }
        if (std::string(c.mode) == "profile_script") {
            std::ifstream ran(home / "up-ran");
            std::string uid;
            EXPECT_TRUE(ran >> uid) << "the profile's up program did not run";
            EXPECT_EQ(uid, "0") << "it runs as root";
        }
        EXPECT_EQ(all_runs, c.connects + c.stops);
        if (ovpn) {
            EXPECT_EQ(connects, c.connects);
            EXPECT_EQ(stops, c.stops);
        }
    }
}

}  // namespace
}  // namespace corvan
