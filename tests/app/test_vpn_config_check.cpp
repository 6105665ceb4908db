// The check a VPN configuration file passes before a profile is saved: a table of files
// that cannot make a tunnel, each with the problem named, and files that can.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/vpn/vpn_config_check.h"
#include "support/scratch_dir.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;
using Problem = VpnConfigCheck::Problem;

// Rows with a different fault rely on both keys being accepted. If the check rejected either one,
// those rows would report a bad key instead of the problem they are about.
constexpr const char* KEY_A = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr const char* KEY_B = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// Joins its pieces with no separators, so interface_extra has to end in its own newline or Address
// would run on from it. Either argument may be empty: wg("", peer) yields a file without
// PrivateKey, wg(priv, "") one without a [Peer] section.
std::string wg(const std::string& interface_extra, const std::string& peer) {
    return std::string("[Interface]\n") + interface_extra + "Address = 10.66.0.2/32\n" + peer;
}

TEST(VpnConfigCheck, FilesThatCannotMakeATunnelNameTheirProblem) {
    testing::ScratchDir dir("corvan-vpn-check");
    const std::string peer = std::string("[Peer]\nPublicKey = ") + KEY_B + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 10.0.0.1:51820\n";
    const std::string priv = std::string("PrivateKey = ") + KEY_A + "\n";
    // The folder carries a .conf name, so only its type on disk can give it away.
    fs::create_directories(dir / "a-folder.conf");
    // One byte past the limit, and all of it a single # comment line, so no directive in it can
    // influence the result.
    const fs::path big = dir.write("big.ovpn", std::string(VPN_CONFIG_MAX_BYTES + 1, '#'));
    ::mkfifo((dir / "pipe.conf").c_str(), 0600);
    // Has no row of its own: group.ovpn pulls it in by bare name. That row expects the refusal for
    // this directive, not the one for an unreadable include, so the name has to resolve to this
    // folder.
    dir.write("inc.conf", "management-client-group wheel\n");

    struct Case {
        const char* name;
        std::string protocol;
        fs::path path;
        Problem problem;
        // Looked for anywhere in the result's detail; empty means the detail is not compared.
        std::string detail_part;
    };
    // The dir.write calls run while the table is being built, so these files exist before the
    // first check. The malformed public key is 43 letters plus "!", 44 characters in all, which is
    // the length of a 32-byte key in Base64; only the last character gives it away.
    const std::vector<Case> cases = {
        {"missing", "openvpn", dir / "gone.ovpn", Problem::Missing, ""},
        {"missing wireguard", "wireguard", dir / "gone.conf", Problem::Missing, ""},
        {"empty path", "openvpn", fs::path(), Problem::Missing, ""},
        {"folder", "wireguard", dir / "a-folder.conf", Problem::NotAFile, ""},
        {"fifo (would block a reader)", "wireguard", dir / "pipe.conf", Problem::NotAFile, ""},
        {"too large", "openvpn", big, Problem::TooLarge, ""},
        {"no private key", "wireguard", dir.write("nokey.conf", wg("", peer)), Problem::Invalid, "no PrivateKey"},
        {"no peer", "wireguard", dir.write("nopeer.conf", wg(priv, "")), Problem::Invalid, "no [Peer]"},
        {"peer without public key", "wireguard",
         dir.write("nopub.conf", wg(priv, "[Peer]\nAllowedIPs = 0.0.0.0/0\n")), Problem::Invalid, "no PublicKey"},
        {"malformed private key", "wireguard",
         dir.write("badkey.conf", wg("PrivateKey = c2hvcnQ=\n", peer)), Problem::Invalid, "not a 32-byte Base64 key"},
        {"malformed public key", "wireguard",
         dir.write("badpub.conf", wg(priv, "[Peer]\nPublicKey = " + std::string(43, 'A') + "!\n")), Problem::Invalid,
         "not a 32-byte Base64 key"},
        {"empty wireguard file", "wireguard", dir.write("empty.conf", ""), Problem::Invalid, "no PrivateKey"},
        // OpenVPN files the program cannot watch or stop a tunnel of, or cannot read whole.
        {"openvpn daemon", "openvpn", dir.write("daemon.ovpn", "client\n\"daemon\"\n"), Problem::Refused,
         "vpn.profile_takes_way_out"},
        {"openvpn management group in an include", "openvpn",
         dir.write("group.ovpn", "config inc.conf\n"),
         Problem::Refused, "vpn.profile_takes_way_out"},
        {"openvpn include missing", "openvpn", dir.write("gone-inc.ovpn", "config nowhere.conf\n"), Problem::Refused,
         "vpn.profile_include_unreadable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening a FIFO for reading waits for a writer, and none exists here. A check that opened
        // the path before looking at its type would hang on that row instead of failing.
        const VpnConfigCheck result = check_vpn_config(c.protocol, c.path);
        EXPECT_EQ(result.problem, c.problem);
        EXPECT_FALSE(result.ok());
        if (!c.detail_part.empty()) EXPECT_NE(result.detail.find(c.detail_part), std::string::npos) << result.detail;
    }
}

TEST(VpnConfigCheck, UsableFilesPassAndOpenVpnScriptsAreNamed) {
    testing::ScratchDir dir("corvan-vpn-check-ok");
    // The private key is followed by a trailing comment, which must not be taken as part of the
    // key. The endpoint is a host name and AllowedIPs a list, and both must pass too.
    const fs::path good_wg = dir.write(
        "office.conf", std::string("[Interface]\nPrivateKey = ") + KEY_A + "  # mine\nAddress = 10.66.0.2/32\n\n[Peer]\n" +
                           "PublicKey = " + KEY_B + "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = vpn.example:51820\n");
    const VpnConfigCheck wg_result = check_vpn_config("wireguard", good_wg);
    EXPECT_TRUE(wg_result.ok()) << wg_result.detail;
    EXPECT_TRUE(wg_result.script_directives.empty());

    // The up line is commented out, so it must not be reported as a script.
    const fs::path plain = dir.write("plain.ovpn", "client\ndev tun\nremote 10.0.0.1 1194\n# up /tmp/x.sh\n");
    const VpnConfigCheck plain_result = check_vpn_config("openvpn", plain);
    EXPECT_TRUE(plain_result.ok());
    EXPECT_TRUE(plain_result.script_directives.empty());

    // The up between <ca> and </ca> is inline certificate data to OpenVPN, not a directive. The
    // expected list therefore has up once, from the third line.
    const fs::path scripted =
        dir.write("scripted.ovpn", "client\nscript-security 2\nup /etc/openvpn/update-resolv-conf\n"
                                   "down /etc/openvpn/update-resolv-conf\n<ca>\nup not-a-directive\n</ca>\n");
    const VpnConfigCheck scripted_result = check_vpn_config("openvpn", scripted);
    // Scripts do not make a profile fail: ok() stays true and the directives are listed beside it.
    EXPECT_TRUE(scripted_result.ok());
    EXPECT_EQ(scripted_result.script_directives, (std::vector<std::string>{"script-security", "up", "down"}));

    // Read as OpenVPN reads it: a quoted directive and one of an included file count, and
    // the paths root writes are named.
    dir.write("extra.conf", "\"up\" \"/etc/openvpn/up.sh\"\nwritepid /run/vpn.pid\n");
    const fs::path included = dir.write("included.ovpn", "client\n'script-security' 2\n--config extra.conf\n");
    const VpnConfigCheck included_result = check_vpn_config("openvpn", included);
    EXPECT_TRUE(included_result.ok());
    // The comparison is ordered: script-security comes from the main file, then up from the
    // included one. Only names are listed, without quotes or arguments.
    EXPECT_EQ(included_result.script_directives, (std::vector<std::string>{"script-security", "up"}));
    // Unlike the script list, an entry here keeps the directive together with its path, and
    // writepid appears only here.
    EXPECT_EQ(included_result.root_paths, (std::vector<std::string>{"writepid /run/vpn.pid"}));
}

}  // namespace
}  // namespace corvan
