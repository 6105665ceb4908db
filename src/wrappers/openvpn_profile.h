#pragma once

// An OpenVPN configuration read the way OpenVPN itself reads it, so that what the program
// warns about or refuses is what the root OpenVPN will do:
// - a line is split into words as OpenVPN splits it: double quotes (a backslash escapes
//   within them too), single quotes (taken literally), a backslash outside single quotes
//   taking the next character literally; a word that starts with '#' or ';' begins a
//   comment; a leading "--" of the first word is dropped ("--up x" is "up x");
// - a line that is one word "<tag>" opens an inline block up to the line "</tag>": the
//   block is the directive "tag"; its lines are directives only for <connection> (and
//   <config>) blocks, whose contents OpenVPN reads as options;
// - "config <file>" reads that file in place, relative to the folder OpenVPN is in at that
//   point ("--cd" of the command line: the configuration's folder, moved by a "cd" line);
//   at most MAX_DEPTH files deep, a file that includes itself (directly or not) refused.
//   OpenVPN reads an included file as root: one this user cannot read is refused.
//
// What the reading finds:
// - runs_programs: directives that make OpenVPN run a program (scripts, plugins, "iproute",
//   "script-security" 2 or more), shown as a warning (the feature needs them);
// - root_paths: directives with which root OpenVPN writes or reads a path of the profile's
//   choice ("writepid", "status", "auth-user-pass <file>", "cd", "chroot" …), warned about
//   with the paths;
// - refused: a message (tr_message) when the profile cannot be used: a directive that
//   takes away the program's way to watch or stop the tunnel ("daemon", "log",
//   "log-append", "syslog", "management-client-group", "management-client-user",
//   "management-hold", "management-query-*", "management-external-*",
//   "management-client"), an include that cannot be read, an include loop or too deep,
//   an unclosed quote.
//
// Threads: pure functions; the file reading can block on a slow file system. Nothing throws.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvan {

struct OpenVpnDirective {
    std::string name;               // without a leading "--"
    std::vector<std::string> args;  // the words after it; an inline block's text as one
    std::filesystem::path file;     // the file it is in (empty for a text read alone)
    int line = 0;                   // its line there (1-based)
    bool inline_block = false;
};

struct OpenVpnProfile {
    bool readable = true;                      // the configuration file itself could be read
    std::vector<OpenVpnDirective> directives;  // in the order OpenVPN takes them, includes in place
    std::vector<std::string> runs_programs;    // names, file order, no repeats
    std::vector<std::string> root_paths;       // "<directive> <path>", file order, no repeats
    std::string refused;                       // empty when usable; else a tr_message

    bool usable() const { return readable && refused.empty(); }
};

inline constexpr int OPENVPN_PROFILE_MAX_DEPTH = 10;
inline constexpr std::uintmax_t OPENVPN_PROFILE_MAX_BYTES = 1024 * 1024;
// OpenVPN reads an inline block in pieces of this many bytes (a line this long or longer
// is refused in a block).
inline constexpr std::size_t OPENVPN_BLOCK_LINE_MAX = 255;

// One line split into words as OpenVPN splits it; false when a quote is not closed.
bool split_openvpn_line(std::string_view line, std::vector<std::string>& words);

// The configuration file `file` as OpenVPN run with "--cd <its folder> --config <file>"
// reads it.
OpenVpnProfile read_openvpn_profile(const std::filesystem::path& file);

// A configuration text; relative includes are taken from `folder`.
OpenVpnProfile read_openvpn_text(std::string_view text, const std::filesystem::path& folder);

}  // namespace corvan
