#pragma once

// The loopback FTP and SFTP servers that scripts/ftp-setup.sh starts (vsftpd on 2121 with
// explicit TLS, sshd on 2222), their test user and a remote folder of files made per test
// in the user's home (removed again by the destructor). Tests skip when the servers were
// not set up, unless CORVAN_REQUIRE_INN asks for every real peer.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

#include "app/remote/remote_session.h"

namespace corvan::testing {

inline const std::filesystem::path FTP_TEST_DIR = "/etc/corvan-ftp-test";
inline constexpr int FTP_TEST_PORT = 2121;
inline constexpr int SFTP_TEST_PORT = 2222;
// The second vsftpd, whose self-signed certificate no trust store holds.
inline constexpr int FTPS_SELF_SIGNED_PORT = 2123;
inline const std::filesystem::path FTPS_SELF_SIGNED_CERT = FTP_TEST_DIR / "selfsigned.pem";

struct FtpTestUser {
    std::string user;
    std::string password;
    std::filesystem::path home;
};

inline std::optional<FtpTestUser> ftp_test_user() {
    std::ifstream in(FTP_TEST_DIR / "credentials");
    if (!in) return std::nullopt;
    FtpTestUser u;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("user=", 0) == 0) u.user = line.substr(5);
        if (line.rfind("password=", 0) == 0) u.password = line.substr(9);
    }
    if (u.user.empty()) return std::nullopt;
    u.home = "/home/" + u.user;
    return u;
}

// A known-hosts line trusting the test sshd's host key at 127.0.0.1:2222.
inline bool write_test_known_hosts(const std::filesystem::path& file) {
    std::ifstream in(FTP_TEST_DIR / "host_ed25519.pub");
    std::string type, key;
    if (!(in >> type >> key)) return false;
    std::ofstream out(file);
    out << "[127.0.0.1]:" << SFTP_TEST_PORT << " " << type << " " << key << "\n";
    return static_cast<bool>(out);
}

// A folder of the test user's home, readable by that user, with a unique name.
class RemoteFolder {
public:
    explicit RemoteFolder(const FtpTestUser& user) {
        std::random_device rd;
        _name = "ct-" + std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
        _path = user.home / _name;
        std::filesystem::create_directories(_path);
        std::filesystem::permissions(_path, std::filesystem::perms(0755));
    }
    ~RemoteFolder() {
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    RemoteFolder(const RemoteFolder&) = delete;
    RemoteFolder& operator=(const RemoteFolder&) = delete;

    const std::filesystem::path& path() const { return _path; }
    const std::string& name() const { return _name; }

    std::filesystem::path add_file(const std::string& rel, const std::string& content) {
        auto p = _path / rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        std::filesystem::permissions(p.parent_path(), std::filesystem::perms(0755));
        std::filesystem::permissions(p, std::filesystem::perms(0644));
        return p;
    }

private:
    std::string _name;
    std::filesystem::path _path;
};

inline remote::RemoteLogin test_login(const FtpTestUser& u, bool sftp, const std::filesystem::path& known_hosts) {
    remote::RemoteLogin l;
    l.host = "127.0.0.1";
    l.port = sftp ? SFTP_TEST_PORT : FTP_TEST_PORT;
    l.user = u.user;
    l.password = u.password;
    l.sftp = sftp;
    l.known_hosts = known_hosts;
    l.ftps_hosts = known_hosts.parent_path() / "ftps_hosts";
    l.ca_file = FTP_TEST_DIR / "ca.pem";
    l.connect_timeout_s = 10;
    return l;
}

}  // namespace corvan::testing

// Skips (or fails, when every real peer is required) without the second vsftpd.
#define CORVAN_REQUIRE_SELF_SIGNED_FTPS()                                                      \
    if (!std::filesystem::exists(::corvan::testing::FTPS_SELF_SIGNED_CERT)) {                  \
        if (std::getenv("CORVAN_REQUIRE_INN")) FAIL() << "run scripts/ftp-setup.sh again";     \
        GTEST_SKIP() << "the self-signed FTPS test server is not set up (scripts/ftp-setup.sh)"; \
    }

// Skips (or fails, when every real peer is required) without the loopback servers.
#define CORVAN_REQUIRE_FTP_SERVERS(var)                                                   \
    auto var##_opt = ::corvan::testing::ftp_test_user();                                  \
    if (!var##_opt) {                                                                     \
        if (std::getenv("CORVAN_REQUIRE_INN")) FAIL() << "run scripts/ftp-setup.sh first"; \
        GTEST_SKIP() << "FTP/SFTP test servers not set up (scripts/ftp-setup.sh)";        \
    }                                                                                     \
    const ::corvan::testing::FtpTestUser& var = *var##_opt
