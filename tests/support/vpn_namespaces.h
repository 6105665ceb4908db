#pragma once

// VpnLab: a WireGuard tunnel world for tests that run the program's VPN guard for real
// (they need root, like CI, plus `ip`, `wg` and `wireguard-go`).
//
// Constructing it moves the CALLING thread into a fresh network namespace (threads and
// children started from it afterwards inherit it; the destructor moves the thread back)
// and builds there:
//   - a veth pair to a peer namespace: 192.168.77.1 here, 192.168.77.2 there;
//   - a userspace WireGuard peer in the peer namespace (listening on 192.168.77.2:51820,
//     tunnel address 10.77.0.1/24), and a client configuration for our side
//     (10.77.0.2/24, AllowedIPs 10.77.0.0/24, keepalive 1 s): client_config();
//   - on request, a fake NNTP server in the peer namespace on 10.77.0.1 (start_nntp()),
//     reachable from here ONLY through the tunnel;
//   - on request, a route around the tunnel (add_route_around_tunnel()): 10.77.0.0/24 via
//     the veth with a worse metric than the tunnel's own route. While the tunnel is up it
//     is never used; once the tunnel is gone, traffic to the server would leak out that
//     way — the path a kill switch must keep an upload off.
// A loopback server made by the test after construction (the address echo of the guard's
// address check, an HttpServer) lives on this namespace's own loopback.
//
// Usage (the test body runs on the main thread, so Qt's event loop and the controller
// behave as in the program):
//     if (auto why = testing::VpnLab::missing(); !why.empty()) GTEST_SKIP() << why;
//     testing::VpnLab lab(dir);                 // now inside the new namespace
//     auto nntp = lab.start_nntp();            // 10.77.0.1:nntp->port()
//     settings: vpn_type "wireguard", vpn_config_path lab.client_config().string()
//     guard->set_tunnel_factory(lab.tunnel_factory());   // interface lab.iface
//     ...; lab.kill_tunnel();                  // the interface deleted from outside
//
// Threads: construct, use and destroy on one thread. Failures: the constructor throws
// std::runtime_error with the failing command's output.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/vpn/vpn_guard.h"
#include "support/fake_nntp_server.h"
#include "support/scratch_dir.h"
#include "utils/process.h"
#include "wrappers/wireguard_wrapper.h"

namespace corvan::testing {

class VpnLab {
public:
    static constexpr const char* PEER_TUNNEL_ADDRESS = "10.77.0.1";
    static constexpr const char* OUR_TUNNEL_ADDRESS = "10.77.0.2";

    // Why the lab cannot be built here ("" when it can).
    static std::string missing() {
        if (::geteuid() != 0) return "real tunnels need root (network namespaces); CI runs as root";
        for (const char* tool : {"ip", "wg", "wireguard-go"}) {
            if (find_executable(tool).empty()) return std::string(tool) + " missing (scripts/setup.sh installs it)";
        }
        return {};
    }

    // Runs a command, throws with its output when it fails; returns its trimmed output.
    static std::string run(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
        ProcessOptions o;
        o.argv = std::move(argv);
        o.capture_stdout = true;
        o.capture_stderr = true;
        o.stdin_data = std::move(input);
        o.timeout = std::chrono::seconds(20);
        std::string what;
        for (const auto& a : o.argv) what += a + " ";
        const ProcessResult r = run_process(std::move(o));
        if (!r.ok()) throw std::runtime_error(what + "failed: " + r.stderr_text + r.stdout_text);
        const auto end = r.stdout_text.find_last_not_of("\n");
        return end == std::string::npos ? std::string() : r.stdout_text.substr(0, end + 1);
    }

    explicit VpnLab(const ScratchDir& dir) : _dir(dir) {
        const std::string tag = std::to_string(::getpid() % 100000);
        peer_ns = "corvan-lab-" + tag;
        iface = "cvk" + tag;
        peer_iface = "cvq" + tag;
        _home_ns = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (_home_ns < 0 || ::unshare(CLONE_NEWNET) != 0) throw std::runtime_error("cannot enter a new namespace");
        try {
            build();
        } catch (...) {
            teardown();
            throw;
        }
    }
    ~VpnLab() { teardown(); }
    VpnLab(const VpnLab&) = delete;
    VpnLab& operator=(const VpnLab&) = delete;

    // Our side's WireGuard configuration (a file in the scratch folder).
    const std::filesystem::path& client_config() const { return _client_config; }

    // Builds the program's real WireGuard wrapper on this lab's interface name (so labs of
    // parallel tests never share a control socket), from the tool folder's program.
    TunnelFactory tunnel_factory() const {
        return [iface = iface](const TunnelRequest& r) {
            auto* raw = new WireGuardWrapper(r.tool_dir / "wireguard");
            TunnelHandle h;
            h.wrapper = std::shared_ptr<TunnelWrapper>(raw);
            h.start = [raw, path = r.config_path, iface] { raw->connect(path, iface); };
            return h;
        };
    }

    // A fake NNTP server (accepting POST) in the peer namespace on 10.77.0.1.
    std::unique_ptr<test::FakeNntpServer> start_nntp(test::FakeNntpServer::Options options = {}) {
        options.bind_address = PEER_TUNNEL_ADDRESS;
        std::unique_ptr<test::FakeNntpServer> server;
        std::string failure;
        std::thread t([&] {
            // The server's socket and threads belong to the namespace of this thread.
            const int fd = ::open(("/run/netns/" + peer_ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                failure = "cannot enter the peer namespace";
                if (fd >= 0) ::close(fd);
                return;
            }
            ::close(fd);
            try {
                server = std::make_unique<test::FakeNntpServer>(options);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        t.join();
        if (!server) throw std::runtime_error("fake NNTP server in the peer namespace: " + failure);
        return server;
    }

    // 10.77.0.0/24 also via the veth, with a worse metric than the tunnel's route.
    void add_route_around_tunnel() {
        run({"ip", "route", "add", "10.77.0.0/24", "via", "192.168.77.2", "metric", "500"});
    }

    // The tunnel's interface deleted from outside (the loss a kill switch must catch).
    void kill_tunnel() { run({"ip", "link", "del", "dev", iface}); }
    bool tunnel_present() const { return ::if_nametoindex(iface.c_str()) != 0; }

    std::string peer_ns, iface, peer_iface;

private:
    void build() {
        run({"ip", "link", "set", "lo", "up"});
        run({"ip", "netns", "add", peer_ns});
        _peer_made = true;
        const std::string a = "cvl" + peer_ns.substr(peer_ns.rfind('-') + 1);
        const std::string b = "cvm" + peer_ns.substr(peer_ns.rfind('-') + 1);
        run({"ip", "link", "add", a, "type", "veth", "peer", "name", b, "netns", peer_ns});
        run({"ip", "address", "add", "192.168.77.1/24", "dev", a});
        run({"ip", "link", "set", a, "up"});
        run({"ip", "-n", peer_ns, "address", "add", "192.168.77.2/24", "dev", b});
        run({"ip", "-n", peer_ns, "link", "set", b, "up"});
        run({"ip", "-n", peer_ns, "link", "set", "lo", "up"});

        const std::string ours = run({"wg", "genkey"});
        const std::string ours_pub = run({"wg", "pubkey"}, ours + "\n");
        const std::string peer_key = run({"wg", "genkey"});
        const std::string peer_pub = run({"wg", "pubkey"}, peer_key + "\n");
        ProcessOptions o;
        o.argv = {"ip", "netns", "exec", peer_ns, "env", "WG_PROCESS_FOREGROUND=1", "wireguard-go", "-f", peer_iface};
        _peer_program = std::make_unique<Process>(std::move(o));
        if (!_peer_program->start()) throw std::runtime_error("cannot start the WireGuard peer");
        const auto socket = std::filesystem::path("/var/run/wireguard") / (peer_iface + ".sock");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(socket)) {
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("WireGuard peer did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const auto key_file = _dir.write("lab-peer.key", peer_key + "\n");
        run({"ip", "netns", "exec", peer_ns, "wg", "set", peer_iface, "private-key", key_file.string(), "listen-port",
             "51820", "peer", ours_pub, "allowed-ips", std::string(OUR_TUNNEL_ADDRESS) + "/32"});
        std::filesystem::remove(key_file);
        run({"ip", "-n", peer_ns, "address", "add", std::string(PEER_TUNNEL_ADDRESS) + "/24", "dev", peer_iface});
        run({"ip", "-n", peer_ns, "link", "set", peer_iface, "up"});
        _client_config = _dir.write("lab-client.conf",
                                    "[Interface]\nPrivateKey = " + ours + "\nAddress = " + OUR_TUNNEL_ADDRESS +
                                        "/24\n[Peer]\nPublicKey = " + peer_pub +
                                        "\nEndpoint = 192.168.77.2:51820\nAllowedIPs = 10.77.0.0/24\n"
                                        "PersistentKeepalive = 1\n");
        std::filesystem::permissions(_client_config, std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::owner_write);
    }

    void teardown() noexcept {
        try {
            _peer_program.reset();
            if (_peer_made) {
                ProcessOptions o;
                o.argv = {"ip", "netns", "del", peer_ns};
                run_process(std::move(o));
                _peer_made = false;
            }
        } catch (...) {
        }
        if (_home_ns >= 0) {
            ::setns(_home_ns, CLONE_NEWNET);
            ::close(_home_ns);
            _home_ns = -1;
        }
    }

    const ScratchDir& _dir;
    int _home_ns = -1;
    bool _peer_made = false;
    std::unique_ptr<Process> _peer_program;
    std::filesystem::path _client_config;
};

}  // namespace corvan::testing
