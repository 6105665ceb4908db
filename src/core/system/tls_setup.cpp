#include "core/system/tls_setup.h"

#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <system_error>

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "core/system/app_paths.h"
#include "core/system/logging.h"

namespace corvan::tls {

CORVAN_MODULE_LOGGER("src.core.ssl_helper")
namespace fs = std::filesystem;

namespace {


// Written once on the start-up thread before any worker exists; read by HTTPS
// requests on any thread afterwards. The mutex keeps a late reader safe all the same.
std::mutex g_default_mutex;
bool g_patched = false;
std::optional<fs::path> g_installed_bundle;

std::string openssl_error_text() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof(buf));
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? std::string("unknown OpenSSL error") : text;
}

void load_bundle(SSL_CTX* ctx, const fs::path& bundle) {
    std::error_code ec;
    if (!fs::is_regular_file(bundle, ec)) {
        throw TlsSetupError("CA bundle is not a readable file: " + bundle.string());
    }
    ERR_clear_error();
    if (SSL_CTX_load_verify_locations(ctx, bundle.c_str(), nullptr) != 1) {
        throw TlsSetupError("Cannot load CA bundle " + bundle.string() + ": " + openssl_error_text());
    }
}

bool is_ip_literal(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::optional<fs::path> find_ca_bundle() {
    const auto path = get_app_root() / CA_BUNDLE_RELATIVE_PATH;
    std::error_code ec;
    if (fs::exists(path, ec)) return path;
    return std::nullopt;
}

SslCtxPtr make_client_context(const std::optional<fs::path>& bundle, bool load_system_store) {
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) throw TlsSetupError("Cannot create TLS context: " + openssl_error_text());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (load_system_store && SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        // A machine without a system store still works with the shipped bundle.
        ERR_clear_error();
    }
    if (bundle) load_bundle(ctx.get(), *bundle);
    return ctx;
}

SslCtxPtr get_ssl_context() { return make_client_context(find_ca_bundle(), true); }

bool prepare_client_ssl(SSL* ssl, const std::string& host_in) {
    if (!ssl || host_in.empty()) return false;
    std::string host = host_in;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    if (is_ip_literal(host)) {
        // SNI carries names only; the certificate must name the address in its IP SAN.
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
        return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    }
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    return SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string verify_error_text(const SSL* ssl) {
    if (!ssl) return {};
    const long result = SSL_get_verify_result(ssl);
    if (result == X509_V_OK) return {};
    return X509_verify_cert_error_string(result);
}

void patch_urllib_ssl(const std::optional<fs::path>& bundle) {
    std::lock_guard lock(g_default_mutex);
    if (g_patched) return;
    if (!bundle) {
        log()->debug("SSL: CA bundle not available, using the system CA store.");
        return;
    }
    // Builds the context the default will stand for: the bundle as the only trust
    // anchor. An unreadable or empty bundle fails here and nothing is installed.
    make_client_context(bundle, false);
    g_installed_bundle = fs::absolute(*bundle);
    g_patched = true;
    log()->info("SSL: CA bundle installed globally for HTTPS requests ({}).", g_installed_bundle->string());
}

void patch_urllib_ssl() { patch_urllib_ssl(find_ca_bundle()); }

bool is_patched() {
    std::lock_guard lock(g_default_mutex);
    return g_patched;
}

std::optional<fs::path> installed_ca_bundle() {
    std::lock_guard lock(g_default_mutex);
    return g_installed_bundle;
}

void apply_default_trust(void* curl_easy) {
    if (!curl_easy) return;
    CURL* handle = static_cast<CURL*>(curl_easy);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    const auto bundle = installed_ca_bundle();
    if (!bundle) return;
    curl_easy_setopt(handle, CURLOPT_CAINFO, bundle->c_str());
    curl_easy_setopt(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
}

}  // namespace corvan::tls
