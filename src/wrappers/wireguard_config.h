#pragma once

// WireGuard configuration file: parsing, checking, endpoint resolution and the UAPI
// "set" request for the userspace WireGuard program's control socket.
//
// - Parsing follows wg-quick: "#" starts a comment anywhere on a line, keys are matched
//   without regard to case and surrounding blanks, list keys (Address, DNS, AllowedIPs)
//   are comma lists that repeated lines extend.
// - check_config() rejects what cannot make a working tunnel, with a clear message: no
//   private key, no peer, a key that is not 32 bytes of Base64, a malformed address,
//   allowed IP, DNS server, port or endpoint.
// - Endpoints given by host name are resolved before the UAPI text is built (the
//   userspace program takes only numeric endpoints); IPv6 endpoints are written in
//   brackets.
// - route_prefixes() says which routes the tunnel adds: "0.0.0.0/0" becomes the two
//   halves 0.0.0.0/1 and 128.0.0.0/1 and "::/0" the halves ::/1 and 8000::/1, so neither
//   IPv4 nor IPv6 traffic can pass beside the tunnel.
//
// Threads: pure functions, safe anywhere. Failures: std::runtime_error with the message
// for the user.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvan {

inline constexpr const char* IFACE_NAME = "corvan0";

struct WireGuardPeer {
    std::string public_key;
    std::string preshared_key;
    std::string endpoint;  // as written: host:port, [v6]:port
    std::vector<std::string> allowed_ips;
    int persistent_keepalive = 0;
};

struct WireGuardConfig {
    std::string private_key;
    std::vector<std::string> address;
    std::vector<std::string> dns;
    int listen_port = 0;
    int mtu = 0;
    std::vector<WireGuardPeer> peers;
};

// Parses configuration text / a file. Throws for an unreadable file and for a number
// key (ListenPort, MTU, PersistentKeepalive) whose value is not a decimal number.
WireGuardConfig parse_wireguard_text(std::string_view text);
WireGuardConfig parse_wireguard_file(const std::filesystem::path& path);

// Throws with a clear message when the configuration cannot make a tunnel.
void check_config(const WireGuardConfig& config);

// Base64 key (32 bytes) as 64 lower-case hex digits; throws "Invalid <what>: ..." for
// anything else.
std::string key_to_hex(std::string_view b64_key, std::string_view what);

// Host and port of an endpoint ("[" and "]" removed from an IPv6 host).
struct EndpointParts {
    std::string host;
    std::string port;
};
EndpointParts split_endpoint(std::string_view endpoint);

// Turns a host name into numeric addresses (first one used). Replaceable for tests.
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;
std::vector<std::string> resolve_host_system(const std::string& host);

// The numeric endpoint "a.b.c.d:port" or "[v6]:port"; throws when the host does not
// resolve.
std::string resolve_endpoint(std::string_view endpoint, const HostResolver& resolver);

// The UAPI set request; endpoints resolved with `resolver`.
std::string build_uapi_config(const WireGuardConfig& config, const HostResolver& resolver);

// The same settings in the text form of "wg setconf" (used behind pkexec, where the
// control socket is out of reach): numeric endpoints, Base64 keys.
std::string build_setconf_text(const WireGuardConfig& config, const HostResolver& resolver);

// Routes the tunnel adds for the allowed IPs of all peers (default routes split in
// halves), in order and without repeats.
std::vector<std::string> route_prefixes(const WireGuardConfig& config);
// True when some allowed IP is 0.0.0.0/0 or ::/0.
bool carries_default_route(const WireGuardConfig& config);

// "1.2.3.4/24" or "fd00::1/64" or a bare address: true when it is one.
bool is_ip_prefix(std::string_view text);
bool is_ipv6(std::string_view address);
// True when this host cannot carry IPv6 on `iface`: IPv6 is switched off in the kernel
// (no /proc/sys/net/ipv6) or for the interface (net.ipv6.conf.<iface>.disable_ipv6 = 1, which
// net.ipv6.conf.all.disable_ipv6 = 1 sets for every interface, new ones included). Read in
// the calling thread's network namespace.
bool ipv6_disabled_on(const std::string& iface);
// An error text of `ip` that says IPv6 is switched off ("IPv6 is disabled on nexthop device").
bool is_ipv6_disabled_error(std::string_view text);

}  // namespace corvan
