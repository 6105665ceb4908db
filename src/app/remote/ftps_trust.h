#pragma once

// The program's memory of FTP servers that spoke TLS, kept in one file of the data folder
// (`ftps_hosts`, mode 0600), one line per server: "[host]:port tls" for a server whose
// certificate the system trusts, "[host]:port SHA256:AB:CD:..." for one whose certificate
// the user accepted after comparing its fingerprint. A server in the file is never logged
// in to without TLS again; a server with a fingerprint is accepted with that certificate
// only (a changed certificate stops the connection before the login).
//
// Threads: any thread; one lock in the process serialises the read-modify-write of the file.
// Failures: an unreadable file reads as empty; `ftps_remember` returns false when the file
// cannot be written (the connection itself goes on).

#include <filesystem>
#include <string>

typedef struct x509_st X509;

namespace corvan::remote {

struct FtpsHostEntry {
    bool known = false;  // the server was seen with TLS
    std::string pin;     // the accepted certificate's fingerprint; empty: the system's trust
};

FtpsHostEntry ftps_lookup(const std::filesystem::path& file, const std::string& host, int port);

// Records the server as seen with TLS, with the certificate fingerprint `pin` when the user
// accepted it (empty: the system trusted it; an existing fingerprint is then kept).
bool ftps_remember(const std::filesystem::path& file, const std::string& host, int port, const std::string& pin);

// "SHA256:" and the SHA-256 of the certificate's DER form as colon-separated upper-case hex
// pairs, the form `openssl x509 -noout -fingerprint -sha256` prints.
std::string certificate_fingerprint_sha256(X509* cert);

}  // namespace corvan::remote
