#pragma once

// The check of a VPN configuration file before a profile is saved or used: the file must
// exist, be a regular file and be readable; a WireGuard file must make a working tunnel
// (private key, at least one peer with a public key, well-formed keys and addresses:
// the wrapper's own check_config). An OpenVPN file is read as OpenVPN reads it
// (wrappers/openvpn_profile.h, includes followed): one that asks OpenVPN to run programs or
// to write or read paths of its choice is accepted (the feature needs it) but reported,
// since OpenVPN does that with root rights; one the program cannot watch or stop a tunnel
// of ("daemon", "log", "management-client-group" …), or whose includes cannot be read, is
// Refused with the reason (a tr_message in `detail`).
//
// Threads: a pure function that reads the file; it can block on a slow file system, so
// pages call it off the interface thread. Nothing throws.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvan {

struct VpnConfigCheck {
    enum class Problem { None, Missing, NotAFile, Unreadable, TooLarge, Invalid, Refused };
    Problem problem = Problem::None;
    std::string detail;                          // the checker's message for Invalid, Refused
    std::vector<std::string> script_directives;  // OpenVPN directives that run programs
    std::vector<std::string> root_paths;         // OpenVPN "<directive> <path>" it writes or reads as root

    bool ok() const { return problem == Problem::None; }
};

// No real configuration comes near this; a bigger file is refused unread.
inline constexpr std::uintmax_t VPN_CONFIG_MAX_BYTES = 1024 * 1024;

// `protocol` is "wireguard" for a WireGuard file; anything else is checked as OpenVPN.
VpnConfigCheck check_vpn_config(const std::string& protocol, const std::filesystem::path& path);

}  // namespace corvan
