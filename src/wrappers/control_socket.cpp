#include "wrappers/control_socket.h"

#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace corvan {

namespace fs = std::filesystem;

ControlSocket probe_control_socket(const fs::path& socket) {
    struct stat st {};
    if (::lstat(socket.c_str(), &st) != 0) {
        return {errno == ENOENT ? ControlSocket::State::Missing : ControlSocket::State::Other, 0};
    }
    if (!S_ISSOCK(st.st_mode)) return {ControlSocket::State::Other, 0};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket.native().size() >= sizeof addr.sun_path) return {ControlSocket::State::Other, 0};
    std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return {ControlSocket::State::Other, 0};
    ControlSocket out{ControlSocket::State::Other, 0};
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) out = {ControlSocket::State::Live, cred.pid};
    } else if (errno == ECONNREFUSED) {
        out.state = ControlSocket::State::Dead;
    }
    ::close(s);
    return out;
}

std::string remove_dead_control_socket(const fs::path& socket) {
    const ControlSocket probe = probe_control_socket(socket);
    switch (probe.state) {
        case ControlSocket::State::Missing:
            return {};
        case ControlSocket::State::Dead:
            if (::unlink(socket.c_str()) != 0 && errno != ENOENT) {
                return socket.string() + " cannot be removed: " + std::strerror(errno);
            }
            return {};
        case ControlSocket::State::Live:
            return socket.string() + " is in use by process " + std::to_string(probe.peer);
        case ControlSocket::State::Other:
            break;
    }
    return socket.string() + " is not a control socket";
}

std::string unix_socket_exchange(const fs::path& socket, const std::string& request, std::chrono::seconds io_limit,
                                 const std::function<bool(const std::string&)>& complete) {
    const std::string path = socket.string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    timeval tv{static_cast<time_t>(io_limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot connect to " + path + ": " + std::strerror(errno));
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("write to " + path + ": " + std::strerror(errno));
        sent += static_cast<std::size_t>(n);
    }
    std::string reply;
    char buf[4096];
    while (!complete(reply)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("read from " + path + ": " + std::strerror(errno));
        if (n == 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
    }
    return reply;
}

ProgramReady wait_for_own_socket(const fs::path& socket, const std::string& iface, pid_t pid,
                                 std::chrono::milliseconds limit, const std::function<bool()>& ended,
                                 const std::function<bool()>& stopped) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (stopped()) return ProgramReady::Stopped;
        if (::if_nametoindex(iface.c_str()) != 0) {
            const ControlSocket probe = probe_control_socket(socket);
            if (probe.state == ControlSocket::State::Live && probe.peer == pid) return ProgramReady::Ready;
        }
        if (ended()) return ProgramReady::Ended;
        if (std::chrono::steady_clock::now() > deadline) return ProgramReady::TimedOut;
    }
}

}  // namespace corvan
