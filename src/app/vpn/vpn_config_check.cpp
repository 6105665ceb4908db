/*
 * Goes from the file's metadata to its content and returns at the first failure, so a file found
 * too large is never opened. WireGuard text fails when the parser or checker throws; any other
 * protocol goes to the OpenVPN profile reader, whose findings are copied into the result.
 */
#include "app/vpn/vpn_config_check.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <system_error>

#include "wrappers/openvpn_profile.h"
#include "wrappers/wireguard_config.h"

namespace corvan {

namespace fs = std::filesystem;

VpnConfigCheck check_vpn_config(const std::string& protocol, const fs::path& path) {
    using Problem = VpnConfigCheck::Problem;
    VpnConfigCheck result;
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    // A status that cannot be determined also counts as not existing, so it ends as Missing.
    if (path.empty() || !fs::exists(st)) {
        result.problem = Problem::Missing;
        return result;
    }
    if (!fs::is_regular_file(st)) {
        result.problem = Problem::NotAFile;
        return result;
    }
    const auto size = fs::file_size(path, ec);
    // Exactly 1048576 bytes still passes; if the size cannot be read, the check goes on to the
    // open.
    if (!ec && size > VPN_CONFIG_MAX_BYTES) {
        result.problem = Problem::TooLarge;
        return result;
    }
    std::ifstream in(path, std::ios::binary);
    std::string text;
    if (in) {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Reading through buffer iterators leaves the stream's state alone, so a failed open is what
    // shows here.
    if (!in && !in.eof()) {
        result.problem = Problem::Unreadable;
        return result;
    }
    if (protocol == "wireguard") {
        try {
            check_config(parse_wireguard_text(text));
        } catch (const std::exception& e) {
            result.problem = Problem::Invalid;
            result.detail = e.what();
        }
        return result;
    }
    const OpenVpnProfile profile = read_openvpn_profile(path);
    if (!profile.readable) {
        result.problem = Problem::Unreadable;
    } else if (!profile.refused.empty()) {
        result.problem = Problem::Refused;
        result.detail = profile.refused;
    }
    // Copied for a refused profile too, so the caller gets these lists beside the reason.
    result.script_directives = profile.runs_programs;
    result.root_paths = profile.root_paths;
    return result;
}

}  // namespace corvan
