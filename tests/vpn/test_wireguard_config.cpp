// WireGuard configuration: parsing (comments as wg-quick strips them), the checks with
// their messages, endpoint resolution and the UAPI text.

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "wrappers/wireguard_config.h"

namespace corvan {
namespace {

// Each KEY is the Base64 form a profile carries, and the HEX under it is what build_uapi_config
// must write for that key: the UAPI tests set the one and expect the other, so a pair changes
// together. A 32-byte key is 44 Base64 characters, the last one "=" padding, or 64 hex digits.
constexpr const char* KEY1 = "qKEwyoT/jMVLXF9wwfPRM5zzbgNnymYFJ6bfeJlFFmY=";
constexpr const char* HEX1 = "a8a130ca84ff8cc54b5c5f70c1f3d1339cf36e0367ca660527a6df7899451666";
constexpr const char* KEY2 = "CH6R6n15BlMByIhdZW4bo6hAOJD4KZ8jmG31s6SvqkA=";
constexpr const char* HEX2 = "087e91ea7d79065301c8885d656e1ba3a8403890f8299f23986df5b3a4afaa40";
constexpr const char* KEY3 = "GCmlYFk4m1qMWoT3lG1EwDJ1ll0la8bcwemqRZ4IHm0=";
constexpr const char* HEX3 = "1829a56059389b5a8c5a84f7946d44c03275965d256bc6dcc1e9aa459e081e6d";

// Stands in for real name lookup. The lambda keeps its own copy of the table, so the resolver
// outlives the argument; an unlisted host gives an empty list instead of throwing, which
// build_uapi_config must turn into its own error.
HostResolver fake_dns(std::map<std::string, std::vector<std::string>> table) {
    return [table](const std::string& host) {
        const auto it = table.find(host);
        return it == table.end() ? std::vector<std::string>{} : it->second;
    };
}

TEST(WireGuardConfig, ParsesSectionsCaseAndInlineComments) {
    // The leading std::string() makes every + a string append; a literal plus KEY1 would be two
    // pointers and not compile. The text mixes a CRLF line, lower-case keys, an upper-case section
    // name and keys in the wrong section.
    const std::string text = std::string() +
        "# whole-line comment\n"
        "[Interface]\r\n"
        "privatekey = " + KEY1 + "   # my key\n"
        "Address = 10.0.0.2/32, fd00::2/128\n"
        "Address = 10.9.0.2/32\n"
        "DNS = 10.0.0.1,\n"
        "MTU = 1420 # jumbo no\n"
        "Private Key = ignored\n"
        "PublicKey = ignored-in-interface\n"
        "[PEER]\n"
        "PublicKey = " + KEY2 + "\n"
        "Endpoint = 203.0.113.5:51820 # office\n"
        "AllowedIPs = 0.0.0.0/0, ::/0\n"
        "Address = 1.2.3.4/32\n"
        "PersistentKeepalive = 25\n"
        "[Other]\n"
        "PresharedKey = " + KEY3 + "\n"
        "[Peer]\n"
        "PublicKey=" + KEY3 + "\n";
    const WireGuardConfig c = parse_wireguard_text(text);
    EXPECT_EQ(c.private_key, KEY1);
    EXPECT_EQ(c.address, (std::vector<std::string>{"10.0.0.2/32", "fd00::2/128", "10.9.0.2/32"}));
    EXPECT_EQ(c.dns, (std::vector<std::string>{"10.0.0.1"}));
    EXPECT_EQ(c.mtu, 1420);
    ASSERT_EQ(c.peers.size(), 2u);
    EXPECT_EQ(c.peers[0].public_key, KEY2);
    EXPECT_EQ(c.peers[0].endpoint, "203.0.113.5:51820");
    EXPECT_EQ(c.peers[0].allowed_ips, (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
    EXPECT_EQ(c.peers[0].persistent_keepalive, 25);
    EXPECT_EQ(c.peers[0].preshared_key, KEY3);  // [Other] does not change the section
    EXPECT_EQ(c.peers[1].public_key, KEY3);
    // The second peer has neither Endpoint nor AllowedIPs, so this also pins both as optional.
    EXPECT_NO_THROW(check_config(c));
}

TEST(WireGuardConfig, NumberKeysMustBeNumbers) {
    // A bad number stops the parser itself; it does not wait for check_config. An empty value, as
    // in the next line, counts as bad too.
    EXPECT_THROW(parse_wireguard_text("[Interface]\nMTU = auto\n"), std::runtime_error);
    EXPECT_THROW(parse_wireguard_text("[Interface]\nListenPort =\n"), std::runtime_error);
    // "off" is a word the keepalive accepts, read as 0. at(0) makes a missing peer an exception
    // instead of an out-of-range read.
    EXPECT_EQ(parse_wireguard_text("[Peer]\nPersistentKeepalive = off\n").peers.at(0).persistent_keepalive, 0);
}

TEST(WireGuardConfig, UnreadableFileIsAClearError) {
    try {
        parse_wireguard_file("/nonexistent/wg.conf");
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Config not readable: /nonexistent/wg.conf");
    }
}

TEST(WireGuardConfig, ChecksGiveClearMessages) {
    // Both fragments end inside their section, so a line appended to good_peer belongs to the
    // peer, while an extra interface line has to stand between iface and good_peer.
    const std::string good_peer = std::string("[Peer]\nPublicKey = ") + KEY2 + "\nAllowedIPs = 10.0.0.0/8\n";
    const std::string iface = std::string("[Interface]\nPrivateKey = ") + KEY1 + "\n";
    struct Case {
        std::string text;
        std::string message;  // empty: accepted
    };
    // Two bad private keys fail for different reasons: substr(0, 43) drops the final "=", leaving
    // 43 characters, while substr(0, 40) plus "*!?=" is again 44 characters ending in "=", so a
    // check of length and padding alone would accept it. Further down, /33 exceeds the 32 bits of
    // IPv4 and 99999 the highest port, 65535; an endpoint without a port has a message of its own.
    const std::vector<Case> cases = {
        {iface + good_peer, ""},
        {good_peer, "Invalid config: no PrivateKey found."},
        {iface, "Invalid config: no [Peer] section found."},
        {"[Interface]\nPrivateKey = " + std::string(KEY1).substr(0, 43) + "\n" + good_peer,
         "Invalid PrivateKey: not a 32-byte Base64 key."},
        {"[Interface]\nPrivateKey = " + std::string(KEY1).substr(0, 40) + "*!?=\n" + good_peer,
         "Invalid PrivateKey: not a 32-byte Base64 key."},
        {iface + "[Peer]\nPublicKey = abc=\n", "Invalid PublicKey: not a 32-byte Base64 key."},
        {iface + "[Peer]\nAllowedIPs = 10.0.0.0/8\n", "Invalid config: a [Peer] has no PublicKey."},
        {iface + good_peer + "PresharedKey = nope\n", "Invalid PresharedKey: not a 32-byte Base64 key."},
        {iface + "Address = 10.0.0.2/33\n" + good_peer, "Invalid config: bad Address \"10.0.0.2/33\"."},
        {iface + "Address = 10.0.0.2/32'; reboot\n" + good_peer,
         "Invalid config: bad Address \"10.0.0.2/32'; reboot\"."},
        {iface + "DNS = dns.example\n" + good_peer, "Invalid config: DNS entry \"dns.example\" is not an IP address."},
        {iface + good_peer + "AllowedIPs = $(id)\n", "Invalid config: bad AllowedIPs entry \"$(id)\"."},
        {iface + good_peer + "Endpoint = 198.51.100.7\n", "Invalid endpoint (expected host:port): 198.51.100.7"},
        {iface + good_peer + "Endpoint = 198.51.100.7:99999\n", "Invalid endpoint: 198.51.100.7:99999"},
        {iface + good_peer + "Endpoint = [2001:db8::1]:51820\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Parsing stays outside the try block: these texts must all parse, and the message must
        // come from check_config.
        const WireGuardConfig config = parse_wireguard_text(c.text);
        if (c.message.empty()) {
            EXPECT_NO_THROW(check_config(config));
            continue;
        }
        try {
            check_config(config);
            // Unlike FAIL(), this does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(WireGuardConfig, UapiTextForOnePeer) {
    WireGuardConfig c;
    c.private_key = KEY1;
    WireGuardPeer p;
    p.public_key = KEY2;
    p.endpoint = "203.0.113.5:51820";
    p.persistent_keepalive = 25;
    p.allowed_ips = {"0.0.0.0/0", "::/0"};
    c.peers.push_back(p);
    // The resolver is empty because a numeric endpoint needs no lookup. Order matters in the text:
    // replace_peers precedes the first public_key, each public_key opens a peer that the following
    // lines belong to, and a blank line ends the request. The unset listen port gives no line.
    EXPECT_EQ(build_uapi_config(c, {}),
              std::string("set=1\nprivate_key=") + HEX1 + "\nreplace_peers=true\npublic_key=" + HEX2 +
                  "\nendpoint=203.0.113.5:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
                  "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n\n");
}

TEST(WireGuardConfig, UapiTextMultiplePeersPortPresharedAndHostNames) {
    WireGuardConfig c;
    c.private_key = KEY1;
    c.listen_port = 51000;
    WireGuardPeer a;
    a.public_key = KEY2;
    a.preshared_key = KEY3;
    a.endpoint = "vpn.example:51820";
    a.allowed_ips = {"10.0.0.0/8"};
    WireGuardPeer b;
    b.public_key = KEY3;
    b.endpoint = "v6.example:4500";
    WireGuardPeer d;
    d.public_key = KEY2;
    d.endpoint = "[2001:db8::9]:51820";
    c.peers = {a, b, d};
    // Only the two names are listed. The third peer's numeric IPv6 endpoint is not, so looking it
    // up would fail the build.
    const auto dns = fake_dns({{"vpn.example", {"192.0.2.10", "192.0.2.11"}}, {"v6.example", {"2001:db8::1"}}});
    // Of the two addresses for vpn.example the first is used, and an IPv6 result gains brackets so
    // that its port stays distinct. A peer without allowed addresses still gets
    // replace_allowed_ips=true, and the repeated KEY2 is written again, not merged.
    EXPECT_EQ(build_uapi_config(c, dns),
              std::string("set=1\nprivate_key=") + HEX1 + "\nlisten_port=51000\nreplace_peers=true\n" +
                  "public_key=" + HEX2 + "\npreshared_key=" + HEX3 +
                  "\nendpoint=192.0.2.10:51820\nreplace_allowed_ips=true\nallowed_ip=10.0.0.0/8\n" +
                  "public_key=" + HEX3 + "\nendpoint=[2001:db8::1]:4500\nreplace_allowed_ips=true\n" +
                  "public_key=" + HEX2 + "\nendpoint=[2001:db8::9]:51820\nreplace_allowed_ips=true\n\n");
    // A host name that does not resolve stops the text, with the name in the message.
    c.peers[0].endpoint = "nowhere.example:1";
    try {
        build_uapi_config(c, dns);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot resolve endpoint host \"nowhere.example\".");
    }
}

TEST(WireGuardConfig, UapiTextWithoutPeersAndNoCarriageReturn) {
    WireGuardConfig c;
    c.private_key = KEY1;
    const std::string text = build_uapi_config(c, {});
    // build_uapi_config accepts a configuration without peers, though check_config refuses one;
    // the closing blank line is still there.
    EXPECT_EQ(text, std::string("set=1\nprivate_key=") + HEX1 + "\nreplace_peers=true\n\n");
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(WireGuardConfig, SetconfTextCarriesTheSameSettings) {
    WireGuardConfig c;
    c.private_key = KEY1;
    c.listen_port = 51000;
    WireGuardPeer a;
    a.public_key = KEY2;
    a.endpoint = "vpn.example:51820";
    a.allowed_ips = {"10.0.0.0/8", "fd00::/8"};
    a.persistent_keepalive = 25;
    c.peers = {a};
    // Unlike the UAPI text, this form keeps the keys in Base64 and joins the allowed addresses on
    // one line. The host name is resolved here as well.
    EXPECT_EQ(build_setconf_text(c, fake_dns({{"vpn.example", {"192.0.2.10"}}})),
              std::string("[Interface]\nPrivateKey = ") + KEY1 + "\nListenPort = 51000\n\n[Peer]\nPublicKey = " +
                  KEY2 + "\nEndpoint = 192.0.2.10:51820\nPersistentKeepalive = 25\nAllowedIPs = 10.0.0.0/8, fd00::/8\n");
}

TEST(WireGuardConfig, DefaultRoutesAreSplitForBothFamilies) {
    WireGuardConfig c;
    WireGuardPeer a;
    a.allowed_ips = {"0.0.0.0/0", "::/0", "10.0.0.0/8"};
    WireGuardPeer b;
    b.allowed_ips = {"0.0.0.0/0", "192.168.7.0/24"};
    c.peers = {a, b};
    EXPECT_TRUE(carries_default_route(c));
    EXPECT_EQ(route_prefixes(c), (std::vector<std::string>{"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1",
                                                           "10.0.0.0/8", "192.168.7.0/24"}));
    c.peers = {b};
    c.peers[0].allowed_ips = {"10.0.0.0/8"};
    EXPECT_FALSE(carries_default_route(c));
}

TEST(WireGuardConfig, EndpointSplitting) {
    EXPECT_EQ(split_endpoint("198.51.100.7:51820").host, "198.51.100.7");
    EXPECT_EQ(split_endpoint("[2001:db8::1]:51820").host, "2001:db8::1");
    EXPECT_EQ(split_endpoint("[2001:db8::1]:51820").port, "51820");
    // Without brackets, the colons of an IPv6 address cannot be told from the one before the port,
    // so the text is refused, not guessed at.
    EXPECT_THROW(split_endpoint("2001:db8::1:51820"), std::runtime_error);
    // After the closing bracket a colon must follow.
    EXPECT_THROW(split_endpoint("[2001:db8::1]51820"), std::runtime_error);
    // split_endpoint drops the brackets; resolve_endpoint puts them back when a name resolves to
    // IPv6.
    EXPECT_EQ(resolve_endpoint("localhost:7", fake_dns({{"localhost", {"::1"}}})), "[::1]:7");
}

}  // namespace
}  // namespace corvan
