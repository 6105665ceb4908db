#pragma once

// Network namespaces for the real-tunnel tests (they need root, like CI): the test body
// runs on a thread of its own fresh namespace (threads and children it starts inherit
// it), joined by a veth pair (192.168.77.1 here, 192.168.77.2 there) to a named peer
// namespace where the test runs the far end of the tunnel.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_dir.h"
#include "support/vpn_namespaces.h"
#include "utils/process.h"

namespace corvan::testing {

inline std::string run_ok(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
    return VpnLab::run(std::move(argv), std::move(input));
}

class NetnsPair : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "real tunnels need root (network namespaces); CI runs as root";
        if (find_executable("ip").empty()) GTEST_SKIP() << "ip missing (scripts/setup.sh installs iproute2)";
        tag = std::to_string(::getpid() % 100000);
        peer_ns = "corvan-peer-" + tag;
    }
    void TearDown() override {
        if (!peer_ns.empty()) {
            ProcessOptions o;
            o.argv = {"ip", "netns", "del", peer_ns};
            run_process(std::move(o));
        }
    }

    // Inside the namespace thread: the peer namespace and the veth pair.
    void make_link() {
        run_ok({"ip", "netns", "add", peer_ns});
        run_ok({"ip", "link", "set", "lo", "up"});
        run_ok({"ip", "link", "add", "cva" + tag, "type", "veth", "peer", "name", "cvb" + tag, "netns", peer_ns});
        run_ok({"ip", "address", "add", "192.168.77.1/24", "dev", "cva" + tag});
        run_ok({"ip", "link", "set", "cva" + tag, "up"});
        run_ok({"ip", "-n", peer_ns, "address", "add", "192.168.77.2/24", "dev", "cvb" + tag});
        run_ok({"ip", "-n", peer_ns, "link", "set", "cvb" + tag, "up"});
        run_ok({"ip", "-n", peer_ns, "link", "set", "lo", "up"});
    }

    // A TCP listener in the peer namespace on `address`:7777 that answers "pong" once.
    std::future<bool> serve_in_peer(const std::string& address) {
        return std::async(std::launch::async, [ns = peer_ns, address] {
            const int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (nsfd < 0 || ::setns(nsfd, CLONE_NEWNET) != 0) return false;
            ::close(nsfd);
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(7777);
            ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            const int one = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            ::setsockopt(s, SOL_IP, IP_FREEBIND, &one, sizeof one);  // the address may come later
            if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) return false;
            timeval tv{20, 0};
            ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const int c = ::accept(s, nullptr, nullptr);
            const bool ok = c >= 0 && ::send(c, "pong", 4, 0) == 4;
            if (c >= 0) ::close(c);
            ::close(s);
            return ok;
        });
    }

    // Connects from the namespace thread to `address`:7777 and reads the answer.
    static std::string fetch(const std::string& address) {
        std::string got;
        for (int attempt = 0; attempt < 100 && got.empty(); ++attempt) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(7777);
            ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
            timeval tv{20, 0};
            ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                char buf[8] = {};
                const ssize_t n = ::recv(s, buf, sizeof buf, 0);
                if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
                ::close(s);
                break;
            }
            ::close(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));  // listener not bound yet
        }
        return got;
    }

    // Runs `body` on a thread in a fresh network namespace.
    void in_own_namespace(const std::function<void()>& body) {
        std::string failure;
        std::thread t([&] {
            if (::unshare(CLONE_NEWNET) != 0) {
                failure = "unshare failed";
                return;
            }
            try {
                body();
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        t.join();
        EXPECT_EQ(failure, "");
    }

    // Inside the namespace thread (after make_link: the peer namespace is made in the
    // host's mounts): the thread gets mounts of its own, in which /usr/sbin is an empty
    // root-owned folder holding only `tools` (file name -> script body). The root helper
    // takes system tools only from the system folders; this puts a stand-in there for
    // the thread and the children it starts, and leaves the machine's folders untouched.
    static void system_tool_stand_ins(const std::map<std::string, std::string>& tools) {
        if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("cannot make a mount namespace");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            throw std::runtime_error("cannot make the mounts private");
        }
        if (::mount("corvan-tools", "/usr/sbin", "tmpfs", MS_NOSUID, "mode=0755,size=1m") != 0) {
            throw std::runtime_error("cannot mount a folder on /usr/sbin");
        }
        for (const auto& [name, body] : tools) {
            const std::filesystem::path p = std::filesystem::path("/usr/sbin") / name;
            std::ofstream(p) << "#!/bin/sh\n" << body;
            std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
        }
    }

    // A socket file at `path` that nobody listens on: what a WireGuard program killed
    // outright leaves behind.
    static void leave_dead_socket(const std::filesystem::path& path) {
        std::filesystem::create_directories(path.parent_path());
        const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(s);
        if (!bound) throw std::runtime_error("cannot bind " + path.string());
    }

    // The body of a stand-in WireGuard program that starts `program` with its arguments only
    // once the file `socket` is gone (bounded at 10 s): a set-up that took a file left by
    // another run for its program's answer goes on before the program is there.
    static std::string start_once_gone(const std::filesystem::path& socket, const std::filesystem::path& program) {
        return "i=0\nwhile [ -e '" + socket.string() + "' ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\nexec '" +
               program.string() + "' \"$@\"\n";
    }

    ScratchDir dir{"corvan-netns"};
    std::string tag, peer_ns;
};

}  // namespace corvan::testing
