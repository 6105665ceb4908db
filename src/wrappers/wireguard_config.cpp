/*
 * Turns WireGuard configuration text into a WireGuardConfig, checks it, and writes it out again in
 * the forms that the tunnel programs read. Parsing is lenient and keeps most values as plain text;
 * check_config then refuses bad keys, addresses, ports and ranges. It belongs between parsing and
 * building, because the builders copy allowed IPs and port text without checking them again. Host
 * names are looked up only while building, through the resolver the caller passes in. The route
 * functions read the same allowed IPs to tell what traffic the tunnel takes. Nothing here keeps
 * state between calls.
 */
#include "wrappers/wireguard_config.h"

#include "core/system/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace corvan {

namespace {

// The whole value must be a decimal int: "25x" leaves ptr before the end, an empty value or a lone
// "+" has no digits, and a number too large for int sets ec. All of them throw with the key's name
// in the message.
int to_int(const std::string& key, const std::string& value) {
    int out = 0;
    const char* begin = value.data();
    const char* end = value.data() + value.size();
    // from_chars does not accept a leading plus sign, so it is stepped over first.
    if (begin != end && *begin == '+') ++begin;
    const auto [ptr, ec] = std::from_chars(begin, end, out);
    if (value.empty() || ec != std::errc() || ptr != end) {
        throw std::runtime_error("Invalid config: " + key + " must be a number, not \"" + value + "\".");
    }
    return out;
}

void append_list(std::vector<std::string>& list, const std::string& value) {
    std::string part;
    std::istringstream in(value);
    while (std::getline(in, part, ',')) {
        part = trim(part);
        if (!part.empty()) list.push_back(part);
    }
}

int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    // The padding sign "=" also lands here, so key_to_hex must keep it out of its decoding loop.
    return -1;
}

bool is_ipv4(std::string_view address) {
    in_addr a{};
    // inet_pton needs a terminated string, which a string_view does not promise, hence the copy.
    // It returns 1 only for a valid address.
    return inet_pton(AF_INET, std::string(address).c_str(), &a) == 1;
}

}  // namespace

bool is_ipv6(std::string_view address) {
    in6_addr a{};
    return inet_pton(AF_INET6, std::string(address).c_str(), &a) == 1;
}

bool ipv6_disabled_on(const std::string& iface) {
    std::error_code ec;
    // Without this folder the kernel offers no IPv6 at all, which counts as disabled.
    if (!std::filesystem::exists("/proc/sys/net/ipv6", ec)) return true;
    for (const std::string& conf : {iface, std::string("all")}) {
        std::ifstream in("/proc/sys/net/ipv6/conf/" + conf + "/disable_ipv6");
        int value = 0;
        // Either the interface's own switch or the one for "all" is enough. A file that is missing
        // or unreadable does not count as disabled.
        if (in >> value && value != 0) return true;
    }
    return false;
}

bool is_ipv6_disabled_error(std::string_view text) {
    return text.find("IPv6 is disabled") != std::string_view::npos;
}

bool is_ip_prefix(std::string_view text) {
    const auto slash = text.find('/');
    const std::string_view address = text.substr(0, slash);
    const bool v4 = is_ipv4(address);
    if (!v4 && !is_ipv6(address)) return false;
    // A bare address is accepted. Returning here also matters for the next step, since npos + 1
    // wraps to 0 and would take the whole text as the length.
    if (slash == std::string_view::npos) return true;
    const std::string_view bits = text.substr(slash + 1);
    int n = -1;
    const auto [ptr, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
    return !bits.empty() && ec == std::errc() && ptr == bits.data() + bits.size() && n >= 0 &&
           n <= (v4 ? 32 : 128);
}

WireGuardConfig parse_wireguard_text(std::string_view text) {
    WireGuardConfig config;
    // Null means that keys go to the interface, which also holds for lines before the first
    // header.
    WireGuardPeer* peer = nullptr;
    std::string raw;
    std::istringstream in{std::string(text)};
    while (std::getline(in, raw)) {
        // As wg-quick does: everything from "#" on is a comment.
        if (const auto hash = raw.find('#'); hash != std::string::npos) raw.erase(hash);
        const std::string line = trim(raw);
        if (line.empty()) continue;
        const std::string header = to_lower(line);
        if (header == "[interface]") {
            peer = nullptr;
            continue;
        }
        if (header == "[peer]") {
            config.peers.emplace_back();
            // emplace_back may move the whole vector, so the pointer is taken anew for each peer
            // and never kept across an insertion.
            peer = &config.peers.back();
            continue;
        }
        const auto eq = line.find('=');
        // The split is at the first "=", because Base64 keys end in one themselves: "PublicKey =
        // abc=" keeps "abc=" as its value.
        if (eq == std::string::npos) continue;
        const std::string key = to_lower(trim(std::string_view(line).substr(0, eq)));
        const std::string value = trim(std::string_view(line).substr(eq + 1));
        if (peer == nullptr) {
            // Unknown keys are passed over silently. A repeated single value replaces the earlier
            // one, while the lists grow.
            if (key == "privatekey") config.private_key = value;
            else if (key == "address") append_list(config.address, value);
            else if (key == "dns") append_list(config.dns, value);
            else if (key == "listenport") config.listen_port = to_int("ListenPort", value);
            else if (key == "mtu") config.mtu = to_int("MTU", value);
        } else {
            if (key == "publickey") peer->public_key = value;
            else if (key == "presharedkey") peer->preshared_key = value;
            else if (key == "endpoint") peer->endpoint = value;
            else if (key == "allowedips") append_list(peer->allowed_ips, value);
            else if (key == "persistentkeepalive") {
                // "off" is stored as 0, the value the builders treat as unset and leave out.
                peer->persistent_keepalive = to_lower(value) == "off" ? 0 : to_int("PersistentKeepalive", value);
            }
        }
    }
    return config;
}

// An empty file is no error here: it gives an empty config, which check_config refuses for its
// missing PrivateKey.
WireGuardConfig parse_wireguard_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Config not readable: " + path.string());
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) throw std::runtime_error("Config not readable: " + path.string());
    return parse_wireguard_text(buffer.str());
}

std::string key_to_hex(std::string_view b64_key, std::string_view what) {
    const std::string key = trim(b64_key);
    const auto bad = [&] {
        return std::runtime_error("Invalid " + std::string(what) + ": not a 32-byte Base64 key.");
    };
    // 32 bytes in Base64 take 43 characters and one "=", so any other length is wrong from the
    // start.
    if (key.size() != 44 || key[43] != '=') throw bad();
    std::string bytes;
    unsigned int acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < 43; ++i) {
        const int v = b64_value(key[i]);
        if (v < 0) throw bad();
        // Each character adds 6 bits, and a byte is taken out once 8 are waiting. "/w" gives 63
        // and 48, so acc is 4080 with 12 bits; shifted right by 4 this is 0xff, and 4 bits stay
        // for the next byte. Older bits may run off the top of acc, as only the lowest ones are
        // still used.
        acc = (acc << 6) | static_cast<unsigned int>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // 43 characters carry 258 bits: the last 2 must be zero in a canonical key.
    if (bytes.size() != 32 || (acc & ((1u << bits) - 1)) != 0) throw bad();
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    // unsigned char matters: a signed byte of 0x80 or more would give a negative index into HEX.
    for (unsigned char c : bytes) {
        hex.push_back(HEX[c >> 4]);
        hex.push_back(HEX[c & 15]);
    }
    return hex;
}

EndpointParts split_endpoint(std::string_view endpoint) {
    const std::string e = trim(endpoint);
    if (e.starts_with('[')) {
        const auto close = e.find(']');
        // "[fd00::1]:51820" gives "fd00::1" and "51820"; the brackets are dropped, and
        // resolve_endpoint puts them back. "[fd00::1]" without a port is refused.
        if (close == std::string::npos || close + 1 >= e.size() || e[close + 1] != ':') {
            throw std::runtime_error("Invalid endpoint: " + e);
        }
        return {e.substr(1, close - 1), e.substr(close + 2)};
    }
    const auto colon = e.rfind(':');
    // More than one colon means an IPv6 address without brackets, where the port could not be told
    // apart from the address. Neither host nor port is checked further here; check_config does
    // that.
    if (colon == std::string::npos || e.find(':') != colon) {
        throw std::runtime_error("Invalid endpoint (expected host:port): " + e);
    }
    return {e.substr(0, colon), e.substr(colon + 1)};
}

void check_config(const WireGuardConfig& config) {
    if (config.private_key.empty()) throw std::runtime_error("Invalid config: no PrivateKey found.");
    // The hex result is thrown away; the call serves only for the error it raises on a bad key.
    key_to_hex(config.private_key, "PrivateKey");
    if (config.peers.empty()) throw std::runtime_error("Invalid config: no [Peer] section found.");
    for (const auto& a : config.address) {
        if (!is_ip_prefix(a)) throw std::runtime_error("Invalid config: bad Address \"" + a + "\".");
    }
    for (const auto& d : config.dns) {
        // Each DNS entry must be an address, so a search domain in the DNS line is refused.
        if (!is_ipv4(d) && !is_ipv6(d)) {
            throw std::runtime_error("Invalid config: DNS entry \"" + d + "\" is not an IP address.");
        }
    }
    if (config.listen_port < 0 || config.listen_port > 65535) throw std::runtime_error("Invalid config: bad ListenPort.");
    // 0 stands for an MTU that is not set; any other value must lie between 576 and 65535.
    if (config.mtu < 0 || (config.mtu != 0 && (config.mtu < 576 || config.mtu > 65535))) {
        throw std::runtime_error("Invalid config: bad MTU.");
    }
    for (const auto& peer : config.peers) {
        if (peer.public_key.empty()) throw std::runtime_error("Invalid config: a [Peer] has no PublicKey.");
        key_to_hex(peer.public_key, "PublicKey");
        if (!peer.preshared_key.empty()) key_to_hex(peer.preshared_key, "PresharedKey");
        for (const auto& ip : peer.allowed_ips) {
            if (!is_ip_prefix(ip)) throw std::runtime_error("Invalid config: bad AllowedIPs entry \"" + ip + "\".");
        }
        if (!peer.endpoint.empty()) {
            const auto [host, port] = split_endpoint(peer.endpoint);
            int p = 0;
            const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
            // from_chars leaves p at 0 when it finds no number, and trailing text shows in ptr, so
            // "host:", "host:0" and "host:80x" are all refused.
            if (host.empty() || ec != std::errc() || ptr != port.data() + port.size() || p < 1 || p > 65535) {
                throw std::runtime_error("Invalid endpoint: " + peer.endpoint);
            }
        }
        if (peer.persistent_keepalive < 0 || peer.persistent_keepalive > 65535) {
            throw std::runtime_error("Invalid config: bad PersistentKeepalive.");
        }
    }
}

std::vector<std::string> resolve_host_system(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // A failed lookup is an empty list, not an exception; resolve_endpoint turns it into an error
    // naming the host.
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return {};
    std::vector<std::string> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        const void* src = ai->ai_family == AF_INET
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr);
        if (inet_ntop(ai->ai_family, src, buf, sizeof buf) != nullptr) out.emplace_back(buf);
    }
    freeaddrinfo(res);
    return out;
}

std::string resolve_endpoint(std::string_view endpoint, const HostResolver& resolver) {
    const auto [host, port] = split_endpoint(endpoint);
    std::string address = host;
    // A literal address skips the resolver, so such a config builds without any name lookup. An
    // empty resolver counts as finding nothing, and of several results the first is used.
    if (!is_ipv4(host) && !is_ipv6(host)) {
        const auto found = resolver ? resolver(host) : std::vector<std::string>{};
        if (found.empty()) throw std::runtime_error("Cannot resolve endpoint host \"" + host + "\".");
        address = found.front();
    }
    // The brackets keep the address's own colons apart from the port's: "fd00::1" with port 51820
    // becomes "[fd00::1]:51820".
    return is_ipv6(address) ? "[" + address + "]:" + port : address + ":" + port;
}

// The order of the lines carries meaning in this protocol: device settings come first, and each
// public_key opens a peer to which the following lines belong. Keys are sent as hex, not Base64.
std::string build_uapi_config(const WireGuardConfig& config, const HostResolver& resolver) {
    std::string out = "set=1\n";
    out += "private_key=" + key_to_hex(config.private_key, "PrivateKey") + "\n";
    if (config.listen_port != 0) out += "listen_port=" + std::to_string(config.listen_port) + "\n";
    // Peers set earlier on the device are dropped, so it ends up with just the peers listed here.
    out += "replace_peers=true\n";
    for (const auto& peer : config.peers) {
        out += "public_key=" + key_to_hex(peer.public_key, "PublicKey") + "\n";
        if (!peer.preshared_key.empty()) out += "preshared_key=" + key_to_hex(peer.preshared_key, "PresharedKey") + "\n";
        if (!peer.endpoint.empty()) out += "endpoint=" + resolve_endpoint(peer.endpoint, resolver) + "\n";
        if (peer.persistent_keepalive != 0) {
            out += "persistent_keepalive_interval=" + std::to_string(peer.persistent_keepalive) + "\n";
        }
        out += "replace_allowed_ips=true\n";
        for (const auto& ip : peer.allowed_ips) out += "allowed_ip=" + ip + "\n";
    }
    // The blank line ends the request; without it the receiver would go on waiting for more
    // settings.
    out += "\n";
    return out;
}

// Writes the format of "wg setconf". Address, DNS and MTU are left out, since wg itself does not
// accept these wg-quick keys. The keys stay in Base64 and are only trimmed, not checked.
std::string build_setconf_text(const WireGuardConfig& config, const HostResolver& resolver) {
    std::string out = "[Interface]\nPrivateKey = " + trim(config.private_key) + "\n";
    if (config.listen_port != 0) out += "ListenPort = " + std::to_string(config.listen_port) + "\n";
    for (const auto& peer : config.peers) {
        out += "\n[Peer]\nPublicKey = " + trim(peer.public_key) + "\n";
        if (!peer.preshared_key.empty()) out += "PresharedKey = " + trim(peer.preshared_key) + "\n";
        if (!peer.endpoint.empty()) out += "Endpoint = " + resolve_endpoint(peer.endpoint, resolver) + "\n";
        if (peer.persistent_keepalive != 0) {
            out += "PersistentKeepalive = " + std::to_string(peer.persistent_keepalive) + "\n";
        }
        std::string ips;
        for (const auto& ip : peer.allowed_ips) ips += (ips.empty() ? "" : ", ") + ip;
        // A peer without allowed IPs gets no AllowedIPs line, rather than one with an empty value.
        if (!ips.empty()) out += "AllowedIPs = " + ips + "\n";
    }
    return out;
}

std::vector<std::string> route_prefixes(const WireGuardConfig& config) {
    std::vector<std::string> out;
    // Keeps the order of first appearance and drops repeats, so two peers sharing a prefix ask for
    // its route once.
    const auto add = [&out](const std::string& p) {
        if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
    };
    for (const auto& peer : config.peers) {
        for (const auto& ip : peer.allowed_ips) {
            if (ip == "0.0.0.0/0") {
                add("0.0.0.0/1");
                add("128.0.0.0/1");
            } else if (ip == "::/0") {
                add("::/1");
                add("8000::/1");
            } else {
                add(ip);
            }
        }
    }
    return out;
}

// Looks at the allowed IPs as configured, not at route_prefixes, where a /0 has already been split
// into halves. One such entry of either family in any peer is enough.
bool carries_default_route(const WireGuardConfig& config) {
    for (const auto& peer : config.peers) {
        for (const auto& ip : peer.allowed_ips) {
            if (ip == "0.0.0.0/0" || ip == "::/0") return true;
        }
    }
    return false;
}

}  // namespace corvan
