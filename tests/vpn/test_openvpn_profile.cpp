// An OpenVPN configuration read as OpenVPN reads it: words, quotes and escapes, a leading
// "--", includes, inline blocks, comments; and what the program warns about (programs and
// paths root runs or writes) or refuses (what takes away its way to watch or stop the
// tunnel, includes it cannot follow).

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "i18n/translator.h"
#include "support/scratch_dir.h"
#include "wrappers/openvpn_profile.h"

namespace corvan {
namespace {

namespace fs = std::filesystem;

// Each row goes straight to split_openvpn_line with no file involved, so a failure here points at
// the word splitter and not at the handling of directives or includes.
TEST(OpenVpnProfile, LinesAreSplitAsOpenVpnSplitsThem) {
    const struct {
        // A std::string because some rows hold a NUL. std::string("daemon\0 x", 9) counts six
        // letters, the NUL, a space and the x; without the length the constructor would stop at
        // the NUL and the splitter would never see the tail.
        std::string line;
        std::vector<std::string> words;
        // False stands for a quote still open where the line ends. A NUL counts as that end too:
        // in the third row it comes before the closing quote, so the quote is never closed.
        bool ok;
    } rows[] = {
        // The line ends at its first NUL; the word read up to it is kept.
        {std::string("daemon\0 x", 9), {"daemon"}, true},
        {std::string("writepid /tmp/p\0tail", 20), {"writepid", "/tmp/p"}, true},
        {std::string("up \"/x\0\"", 8), {"up"}, false},
        {"up /x.sh", {"up", "/x.sh"}, true},
        {"  \"up\"\t\"/my dir/x.sh\"  ", {"up", "/my dir/x.sh"}, true},
        {"'script-security' '2'", {"script-security", "2"}, true},
        {"u\\p /a\\ b", {"up", "/a b"}, true},
        {"up \"a\\\"b\"", {"up", "a\"b"}, true},
        {"up 'a\\b'", {"up", "a\\b"}, true},
        {"\\\"up\\\" x", {"\"up\"", "x"}, true},
        {"# up /x", {}, true},
        {"; up /x", {}, true},
        {"\\#up /x", {}, true},
        {"remote a # a comment", {"remote", "a"}, true},
        {"remote a#b", {"remote", "a#b"}, true},
        {"up \"/x", {"up"}, false},
        {"up '/x", {"up"}, false},
        {"up /x\r", {"up", "/x"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // A fresh vector for each row, so the comparison holds whether or not the splitter clears
        // what it is handed.
        std::vector<std::string> words;
        EXPECT_EQ(split_openvpn_line(row.line, words), row.ok);
        // The words are part of the contract just when the split succeeds. After a failure the
        // caller gets false and must not rely on what the vector holds.
        if (row.ok) EXPECT_EQ(words, row.words);
    }
}

// The message key of a refusal ("" when none).
std::string refusal_key(const OpenVpnProfile& p) {
    // This return has to come before the substr below, which throws std::out_of_range on a text
    // shorter than two characters.
    if (p.refused.empty()) return {};
    const std::string plain = plain_message(p.refused);
    // The plain text is "@@", the key, then a space and the values. For "@@vpn.profile_block_open
    // x" the space is at 24, so 22 characters from position 2 are the key. Without a space, npos -
    // 2 is still larger than any text and the rest is taken whole.
    return plain.substr(2, plain.find(' ') - 2);
}

// Programs, paths and refusal are checked together for each row, and the two lists are compared
// whole and in order. A new directive in the reader therefore shows up here both when it is missed
// and when it is reported for a row that should stay quiet.
TEST(OpenVpnProfile, WhatRootDoesIsWarnedAndWhatBreaksTheWayOutIsRefused) {
    // One key covers several kinds of loss: daemon detaches the process, log, log-append, syslog
    // and verb 0 take away the output that is read for the tunnel's state, and the management
    // options interfere with the control socket.
    const char* WAY_OUT = "vpn.profile_takes_way_out";
    struct Row {
        const char* name;
        // Names are relative to the row's folder and may hold a subfolder. "sub/x" with empty text
        // is there just to make sub exist as a folder, so that "config sub" names something that
        // is present but is no file.
        std::map<std::string, std::string> files;  // "main.ovpn" is the profile
        // Directive names without their arguments: 'down' '/x' gives "down". The value matters for
        // script-security, where 2 is listed and 1, in the comments row, is not.
        std::vector<std::string> programs;
        // The directive, one space and the path, with quotes and other arguments gone: status
        // "/var/tmp/st" 10 gives "status /var/tmp/st". The path's position depends on the
        // directive. For http-proxy it is the third argument, and the word auto in that place is
        // no path, so that line adds nothing.
        std::vector<std::string> paths;
        // A refusal does not hide the warnings found with it: the log row expects both its root
        // path and the refused key.
        std::string refused;  // the refusal's message key
    };
    // The block rows turn on pieces of 255 bytes. 254 x and a newline fill one piece exactly. With
    // 255 x the piece is full before "</ca>", so the next piece begins with the tag and closes the
    // block for OpenVPN, which makes the writepid after it a live directive. A reader going by
    // whole lines would still take it for block content, so such a line is refused.
    const std::vector<Row> rows = {
        {"plain", {{"main.ovpn", "client\ndev tun\nremote vpn.example 1194\n<ca>\nup x\n</ca>\n"}}, {}, {}, ""},
        {"comments", {{"main.ovpn", "# up /x\n; down /y\n  #route-up /z\n\\#up /w\nscript-security 1\n"}}, {}, {}, ""},
        {"quoted up and script-security",
         {{"main.ovpn", "\"script-security\" 2\n\"up\" \"/etc/openvpn/up.sh\"\n"}},
         {"script-security", "up"},
         {},
         ""},
        {"single quotes", {{"main.ovpn", "'down' '/x'\n"}}, {"down"}, {}, ""},
        {"backslash escapes", {{"main.ovpn", "u\\p /x\nrou\\te-up /y\n"}}, {"up", "route-up"}, {}, ""},
        {"a quoted word with its quotes escaped is no directive", {{"main.ovpn", "\\\"up\\\" /x\n"}}, {}, {}, ""},
        {"leading dashes", {{"main.ovpn", "--up /x\n  --plugin /lib/p.so\n"}}, {"up", "plugin"}, {}, ""},
        {"byte order mark", {{"main.ovpn", "\xEF\xBB\xBFup /x\n"}}, {"up"}, {}, ""},
        {"iproute runs a program", {{"main.ovpn", "iproute /tmp/ip\n"}}, {"iproute"}, {}, ""},
        {"an include's up",
         {{"main.ovpn", "client\nconfig extra.conf\n"}, {"extra.conf", "script-security 2\nup /x.sh\n"}},
         {"script-security", "up"},
         {},
         ""},
        {"a quoted include, nested",
         {{"main.ovpn", "\"config\" \"inc/a.conf\"\n"},
          {"inc/a.conf", "config inc/b.conf\n"},
          {"inc/b.conf", "down /y\n"}},
         {"down"},
         {},
         ""},
        {"an include after cd is relative to the new folder",
         {{"main.ovpn", "cd sub\nconfig more.conf\n"}, {"sub/more.conf", "learn-address /z\n"}},
         {"learn-address"},
         {"cd sub"},
         ""},
        {"a connection block is read", {{"main.ovpn", "<connection>\nremote a\nup /x\n</connection>\n"}}, {"up"}, {}, ""},
        {"an inline block's own name counts", {{"main.ovpn", "<up>\n/x.sh\n</up>\n"}}, {"up"}, {}, ""},
        {"root paths",
         {{"main.ovpn",
           "writepid /etc/ovpn.pid\nstatus \"/var/tmp/st\" 10\nauth-user-pass /root/creds\nauth-user-pass\n"
           "chroot /var/empty\ncd /etc/openvpn\nreplay-persist /tmp/r\n<auth-user-pass>\na\nb\n</auth-user-pass>\n"}},
         {},
         {"writepid /etc/ovpn.pid", "status /var/tmp/st", "auth-user-pass /root/creds", "chroot /var/empty",
          "cd /etc/openvpn", "replay-persist /tmp/r"},
         ""},
        {"daemon", {{"main.ovpn", "client\ndaemon\n"}}, {}, {}, WAY_OUT},
        {"daemon quoted with a name", {{"main.ovpn", "\"daemon\" vpn\n"}}, {}, {}, WAY_OUT},
        {"daemon in an include", {{"main.ovpn", "config x.conf\n"}, {"x.conf", "--daemon\n"}}, {}, {}, WAY_OUT},
        {"management-client-group", {{"main.ovpn", "management-client-group wheel\n"}}, {}, {}, WAY_OUT},
        {"management-client-user", {{"main.ovpn", "management-client-user bob\n"}}, {}, {}, WAY_OUT},
        {"management-hold", {{"main.ovpn", "management-hold\n"}}, {}, {}, WAY_OUT},
        {"management-query-passwords", {{"main.ovpn", "management-query-passwords\n"}}, {}, {}, WAY_OUT},
        {"management-query-proxy", {{"main.ovpn", "management-query-proxy\n"}}, {}, {}, WAY_OUT},
        {"management-query-remote", {{"main.ovpn", "management-query-remote\n"}}, {}, {}, WAY_OUT},
        {"management-external-key", {{"main.ovpn", "management-external-key\n"}}, {}, {}, WAY_OUT},
        {"management-client", {{"main.ovpn", "management-client\n"}}, {}, {}, WAY_OUT},
        {"log", {{"main.ovpn", "log /etc/passwd\n"}}, {}, {"log /etc/passwd"}, WAY_OUT},
        {"log-append", {{"main.ovpn", "log-append /tmp/l\n"}}, {}, {"log-append /tmp/l"}, WAY_OUT},
        {"syslog", {{"main.ovpn", "syslog\n"}}, {}, {}, WAY_OUT},
        {"a commented daemon", {{"main.ovpn", "#daemon\n;management-hold\n"}}, {}, {}, ""},
        {"an include that is missing", {{"main.ovpn", "config gone.conf\n"}}, {}, {}, "vpn.profile_include_unreadable"},
        {"an include that is a folder",
         {{"main.ovpn", "config sub\n"}, {"sub/x", ""}},
         {},
         {},
         "vpn.profile_include_unreadable"},
        {"an include of itself", {{"main.ovpn", "config main.ovpn\n"}}, {}, {}, "vpn.profile_include_loop"},
        {"an include loop",
         {{"main.ovpn", "config a.conf\n"}, {"a.conf", "config b.conf\n"}, {"b.conf", "config ./a.conf\n"}},
         {},
         {},
         "vpn.profile_include_loop"},
        {"an open quote", {{"main.ovpn", "up \"/x\n"}}, {}, {}, "vpn.profile_open_quote"},
        // "setenv opt X" is the directive X to OpenVPN.
        {"setenv opt daemon", {{"main.ovpn", "setenv opt daemon\n"}}, {}, {}, WAY_OUT},
        {"setenv opt management-hold", {{"main.ovpn", "setenv opt management-hold\n"}}, {}, {}, WAY_OUT},
        {"setenv opt scripts and paths",
         {{"main.ovpn", "setenv opt script-security 2\nsetenv opt up /x.sh\nsetenv opt writepid /tmp/p\n"}},
         {"script-security", "up"},
         {"writepid /tmp/p"},
         ""},
        {"setenv opt twice", {{"main.ovpn", "setenv opt setenv opt log /tmp/l\n"}}, {}, {"log /tmp/l"}, WAY_OUT},
        {"a plain setenv", {{"main.ovpn", "setenv daemon 1\nsetenv FOO up\n"}}, {}, {}, ""},
        // A NUL ends the line, keeping the word before it.
        {"daemon before a NUL", {{"main.ovpn", std::string("client\ndaemon\0junk\n", 19)}}, {}, {}, WAY_OUT},
        {"script-security before a NUL",
         {{"main.ovpn", std::string("script-security 2\0\nwritepid /tmp/p\0x\n", 37)}},
         {"script-security"},
         {"writepid /tmp/p"},
         ""},
        // Inline blocks as OpenVPN reads them: in pieces of 255 bytes, and closed.
        {"a block line of 254 bytes", {{"main.ovpn", "<ca>\n" + std::string(254, 'x') + "\n</ca>\n"}}, {}, {}, ""},
        {"a close tag after byte 255",
         {{"main.ovpn", "tls-client\n<ca>\n" + std::string(255, 'x') + "</ca>\nwritepid /tmp/p\n</ca>\n"}},
         {},
         {},
         "vpn.profile_block_line_long"},
        {"an unclosed block", {{"main.ovpn", "client\n<ca>\nabc\nup /x\n"}}, {}, {}, "vpn.profile_block_open"},
        {"an unclosed block in an include",
         {{"main.ovpn", "config x.conf\n"}, {"x.conf", "<tls-auth>\nabc\n"}},
         {},
         {},
         "vpn.profile_block_open"},
        // What root does with files and devices, at the path's place among the words.
        {"genkey", {{"main.ovpn", "genkey secret /etc/shadow\n"}}, {}, {}, "vpn.profile_root_action"},
        {"rmtun", {{"main.ovpn", "dev tun0\nrmtun\n"}}, {}, {}, "vpn.profile_root_action"},
        {"mktun", {{"main.ovpn", "dev tun7\nmktun\n"}}, {}, {}, "vpn.profile_root_action"},
        {"verb 0", {{"main.ovpn", "verb 0\n"}}, {}, {}, WAY_OUT},
        {"verb 3", {{"main.ovpn", "verb 3\n"}}, {}, {}, ""},
        {"more root paths",
         {{"main.ovpn",
           "http-proxy proxy.example 8080 /root/proxy-auth basic\nhttp-proxy proxy.example 8080 auto\n"
           "socks-proxy socks.example 1080 /root/socks-auth\nsocks-proxy socks.example 1080\n"
           "dev-node /dev/net/other\nclient-config-dir /etc/ccd\ncrl-verify /etc/crl.pem dir\n"
           "auth-gen-token-secret /root/token.key\nport-share 127.0.0.1 443 /tmp/ps\nport-share 127.0.0.1 443\n"}},
         {},
         {"http-proxy /root/proxy-auth", "socks-proxy /root/socks-auth", "dev-node /dev/net/other",
          "client-config-dir /etc/ccd", "crl-verify /etc/crl.pem", "auth-gen-token-secret /root/token.key",
          "port-share /tmp/ps"},
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Made inside the loop so that no row sees another row's files: x.conf is used by two rows
        // with different text, and the missing include must really be missing.
        testing::ScratchDir dir("corvan-ovpn-profile");
        // Every file has to be on disk before the read, because includes are opened while the
        // profile is being read and an absent one is a refusal.
        for (const auto& [name, text] : row.files) dir.write(name, text);
        const OpenVpnProfile p = read_openvpn_profile(dir / "main.ovpn");
        // This speaks of main.ovpn alone. It stays true in the rows where an include is missing or
        // a folder, which are told through the refusal instead.
        EXPECT_TRUE(p.readable);
        EXPECT_EQ(p.runs_programs, row.programs);
        EXPECT_EQ(p.root_paths, row.paths);
        // Compared by key, so the wording and the values in the message can change freely; the
        // full text is printed when the check fails.
        EXPECT_EQ(refusal_key(p), row.refused) << plain_message(p.refused);
        // Warnings alone leave a profile usable. For a file that could be read, the refusal is the
        // one thing that decides.
        EXPECT_EQ(p.usable(), row.refused.empty());
    }
}

// Includes nest as deep as OpenVPN follows them, not deeper; the top file unreadable is
// not a refusal but a file problem.
TEST(OpenVpnProfile, IncludesAreBoundedAndTheFileItselfMustBeReadable) {
    testing::ScratchDir dir("corvan-ovpn-depth");
    // Writes c1.conf to c<files>.conf, each including the next, and reads the first. chain(3)
    // gives c1 to c2 to c3, and the up stands in c3 alone, so it is reported only if the whole
    // chain was followed.
    const auto chain = [&](int files) {
        for (int i = 1; i < files; ++i) dir.write("c" + std::to_string(i) + ".conf", "config c" + std::to_string(i + 1) + ".conf\n");
        dir.write("c" + std::to_string(files) + ".conf", "up /x\n");
        return read_openvpn_profile(dir / "c1.conf");
    };
    // The limit counts files with the top one included: a chain of exactly that many is read to
    // its end.
    const OpenVpnProfile deepest = chain(OPENVPN_PROFILE_MAX_DEPTH);
    EXPECT_TRUE(deepest.usable()) << plain_message(deepest.refused);
    // Being usable is not enough here. The up from the last file proves that the deepest include
    // was read and not silently left out.
    EXPECT_EQ(deepest.runs_programs, std::vector<std::string>{"up"});
    // Uses the same folder again: the file that was last now includes one more. The first result
    // is already held in its own object, so rewriting the files does not touch it.
    const OpenVpnProfile too_deep = chain(OPENVPN_PROFILE_MAX_DEPTH + 1);
    EXPECT_EQ(refusal_key(too_deep), "vpn.profile_include_deep");

    const OpenVpnProfile gone = read_openvpn_profile(dir / "none.ovpn");
    // An unreadable top file leaves the refusal empty, so a caller that looks at the refusal alone
    // would take it for a good profile; readable has to be checked too.
    EXPECT_FALSE(gone.readable);
    EXPECT_TRUE(gone.refused.empty());
}

}  // namespace
}  // namespace corvan
