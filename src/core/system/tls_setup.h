#pragma once

// Client TLS set-up shared by every connection the program opens (NNTP upload and
// download, HTTPS through libcurl, SMTP, the provider connection test).
//
// The program ships its own CA bundle (resources/certs/cacert.pem under the program
// folder) so certificate checks do not depend on the trust store of the machine.
//
//   get_ssl_context()   a new client SSL_CTX: peer verification on, the system store
//                       plus the shipped bundle as trust anchors.
//   prepare_client_ssl() arms one SSL object for a host: SNI and host-name (or IP)
//                       verification. Call it before SSL_connect().
//   patch_urllib_ssl()  makes the bundle the only trust anchor of every later HTTPS
//                       request made with libcurl's default TLS settings (call once at
//                       start-up); apply_default_trust() is what the HTTP client calls
//                       on each easy handle to honour it.

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <openssl/ssl.h>

namespace corvan::tls {

// Relative location of the shipped CA bundle below the program folder.
inline constexpr const char* CA_BUNDLE_RELATIVE_PATH = "resources/certs/cacert.pem";

// Raised when the bundle exists but cannot be read or holds no usable certificate,
// and when OpenSSL cannot create a context at all.
class TlsSetupError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const noexcept { SSL_CTX_free(ctx); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const noexcept { SSL_free(ssl); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;
using SslPtr = std::unique_ptr<SSL, SslDeleter>;

// The shipped bundle when it is present as a regular file, else nothing.
std::optional<std::filesystem::path> find_ca_bundle();

// A new client context per call, owned by the caller: default protocol versions and
// ciphers, server certificate required and verified (SSL_VERIFY_PEER), the system
// trust store loaded
// and the shipped bundle's certificates added. Without a bundle the context keeps the
// system store only. Throws TlsSetupError when the bundle is unreadable or empty.
SslCtxPtr get_ssl_context();

// Same rule with an explicit bundle (nothing: system store only). When
// `load_system_store` is false the bundle is the only trust anchor.
SslCtxPtr make_client_context(const std::optional<std::filesystem::path>& bundle,
                              bool load_system_store = true);

// Arms `ssl` for a connection to `host`: sets SNI (for names, not for IP literals)
// and the expected peer identity (SSL_set1_host for names, the IP SAN for
// addresses), so the handshake fails on a certificate for another host.
// Returns false when OpenSSL refuses the host value.
bool prepare_client_ssl(SSL* ssl, const std::string& host);

// Human-readable reason for a failed verification on `ssl` ("" when it verified).
std::string verify_error_text(const SSL* ssl);

// Installs the shipped bundle as the trust store of later HTTPS requests that use the
// default TLS settings. Does nothing after the first successful call. Without a bundle
// it writes a debug line and leaves the system store in place (a later call tries
// again). Throws TlsSetupError when the bundle is unreadable or holds no certificate.
void patch_urllib_ssl();

// Same with an explicit bundle location; used by tests.
void patch_urllib_ssl(const std::optional<std::filesystem::path>& bundle);

// True once patch_urllib_ssl() has installed a bundle.
bool is_patched();

// The bundle installed by patch_urllib_ssl(), or nothing while the system store is
// the default.
std::optional<std::filesystem::path> installed_ca_bundle();

// For the libcurl client: applies the installed default to an easy handle
// (CURLOPT_CAINFO = bundle, CURLOPT_CAPATH cleared, peer and host verification on).
// Leaves the handle's own settings alone when nothing is installed. `curl_easy` is a
// CURL*; a handle that later sets its own CAINFO overrides this.
void apply_default_trust(void* curl_easy);

}  // namespace corvan::tls
