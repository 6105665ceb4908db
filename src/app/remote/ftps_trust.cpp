/*
 * Keeps one text line per server, so a later connection can tell whether TLS is required and which
 * certificate counts. A lookup scans the lines for the server's key, while a remember rewrites the
 * whole file with that server's line moved to the end. Both hold one process-wide lock while they
 * work on the file.
 */
#include "app/remote/ftps_trust.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "core/system/file_safety.h"

namespace corvan::remote {

namespace {

std::mutex& file_lock() {
    static std::mutex m;
    return m;
}

// The brackets keep the colons of an IPv6 address apart from the port: "::1" and 21 give
// "[::1]:21".
std::string host_key(const std::string& host, int port) { return "[" + host + "]:" + std::to_string(port); }

std::vector<std::string> read_lines(const std::filesystem::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// The first word of `line` and the rest after one blank.
std::pair<std::string, std::string> split_line(const std::string& line) {
    const auto blank = line.find(' ');
    if (blank == std::string::npos) return {line, {}};
    return {line.substr(0, blank), line.substr(blank + 1)};
}

}  // namespace

FtpsHostEntry ftps_lookup(const std::filesystem::path& file, const std::string& host, int port) {
    FtpsHostEntry entry;
    if (file.empty()) return entry;
    std::lock_guard lock(file_lock());
    const std::string key = host_key(host, port);
    for (const auto& line : read_lines(file)) {
        auto [k, value] = split_line(line);
        if (k != key) continue;
        entry.known = true;
        // The word "tls" comes back as an empty pin with `known` set. If a key occurs twice, the
        // later line wins.
        entry.pin = value == "tls" ? std::string() : value;
    }
    return entry;
}

bool ftps_remember(const std::filesystem::path& file, const std::string& host, int port, const std::string& pin) {
    // A blank would end the key early in split_line, and a line break would start another entry.
    if (file.empty() || host.find_first_of(" \r\n") != std::string::npos) return false;
    try {
        std::lock_guard lock(file_lock());
        const std::string key = host_key(host, port);
        std::string out;
        std::string old_pin;
        for (const auto& line : read_lines(file)) {
            auto [k, value] = split_line(line);
            if (k == key) {
                if (value != "tls") old_pin = value;
                continue;
            }
            out += line + "\n";
        }
        // A new pin wins over the stored one, and a stored one over "tls", so a call without a pin
        // never drops an accepted fingerprint.
        const std::string value = !pin.empty() ? pin : !old_pin.empty() ? old_pin : std::string("tls");
        out += key + " " + value + "\n";
        file_safety::write_atomic(file, out);
        return true;
    } catch (...) {
        return false;
    }
}

std::string certificate_fingerprint_sha256(X509* cert) {
    if (!cert) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, EVP_sha256(), digest, &len) != 1) return {};
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out = "SHA256:";
    for (unsigned int i = 0; i < len; ++i) {
        if (i) out.push_back(':');
        // High half first: byte 0x0A becomes "0A".
        out.push_back(HEX[digest[i] >> 4]);
        out.push_back(HEX[digest[i] & 0xf]);
    }
    return out;
}

}  // namespace corvan::remote
