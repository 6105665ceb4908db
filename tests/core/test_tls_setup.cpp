// Client TLS contexts against a real TLS server on loopback, with certificates made
// by the openssl command-line tool for each run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "core/system/tls_setup.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/scratch_dir.h"
#include "utils/process.h"

namespace fs = std::filesystem;
using corvan::testing::LogCapture;
using corvan::testing::ScratchDir;

namespace {

// Runs the openssl tool with the given arguments. A constructor cannot contain ASSERT macros, so
// Certificates gets its check through this void helper; on failure the tool's own output tail is
// printed with the result.
void run_openssl(const std::vector<std::string>& args) {
    corvan::ProcessOptions opts;
    opts.argv = {"openssl"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    auto result = corvan::run_process(opts);
    ASSERT_TRUE(result.ok()) << result.describe() << "\n" << result.tail();
}

// A test CA, a server certificate it signed (localhost, 127.0.0.1) and a
// self-signed certificate for the same names.
struct Certificates {
    ScratchDir dir{"corvan-tls"};
    // Plain paths inside dir, filled in before any command runs. Each certificate is paired with
    // the private key that a server needs to present it.
    fs::path ca, ca_key, server, server_key, self, self_key;

    Certificates() {
        ca = dir / "ca.pem";
        ca_key = dir / "ca.key";
        server = dir / "server.pem";
        server_key = dir / "server.key";
        self = dir / "self.pem";
        self_key = dir / "self.key";
        // With -nodes the private keys are written unencrypted, so openssl asks for no passphrase
        // and the run needs no terminal.
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
        // Puts the key options right after the subcommand, which must stay first: {"req", "-x509"}
        // becomes req -newkey ec ... -nodes -x509, followed by the tail. The head is taken by
        // value, so the inserts change only a copy.
        auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
            head.insert(head.begin() + 1, ec.begin(), ec.end());
            head.insert(head.end(), tail.begin(), tail.end());
            return head;
        };
        // The CA signs itself. CA:TRUE and keyCertSign are what entitle it to issue other
        // certificates; without them, verifying server.pem against it would fail.
        run_openssl(with({"req", "-x509"}, {"-keyout", ca_key.string(), "-out", ca.string(), "-days", "2", "-subj",
                                            "/CN=Corvan Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                            "-addext", "keyUsage=critical,keyCertSign,cRLSign"}));
        const auto csr = dir / "server.csr";
        // Without -x509 this yields only a signing request and the server's key; the certificate
        // itself comes from the CA's signature below.
        run_openssl(with({"req"}, {"-keyout", server_key.string(), "-out", csr.string(), "-subj", "/CN=localhost"}));
        // Both entries are needed: a host given as an address is matched against IP entries, a
        // name against DNS entries.
        const auto ext = dir.write("server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        // A fresh CA has no serial number file yet, so -CAcreateserial has one made.
        run_openssl({"x509", "-req", "-in", csr.string(), "-CA", ca.string(), "-CAkey", ca_key.string(),
                     "-CAcreateserial", "-out", server.string(), "-days", "2", "-extfile", ext.string()});
        // Same names as the CA-signed certificate, so a refusal of this one comes from missing
        // trust and not from a host mismatch.
        run_openssl(with({"req", "-x509"}, {"-keyout", self_key.string(), "-out", self.string(), "-days", "2",
                                            "-subj", "/CN=localhost", "-addext",
                                            "subjectAltName=DNS:localhost,IP:127.0.0.1"}));
    }
};

// Accepts TLS connections on 127.0.0.1 and answers each request with a tiny "ok".
struct LoopbackTlsServer : corvan::testing::HttpServer {
    LoopbackTlsServer(const fs::path& cert, const fs::path& key) : HttpServer(files(cert, key)) {
        set_handler([](const corvan::testing::HttpRequest&) {
            corvan::testing::Route ok{200, "ok"};
            ok.reason = "OK";
            return ok;
        });
    }
    // Static because it supplies the argument for the base class constructor, which runs before
    // this object exists.
    static Options files(const fs::path& cert, const fs::path& key) {
        Options o = options_with(Tls::Yes);
        o.cert_file = cert;
        o.key_file = key;
        return o;
    }
};

// Keeps these defaults when the TCP connection itself fails, since no handshake is then tried.
struct HandshakeResult {
    bool ok = false;
    std::string verify_error;
};

// Does a bare TLS handshake with no HTTP request. The TCP connection goes to loopback whatever the
// host says; host is used only for the TLS setup, so "news.example.org" is never looked up.
HandshakeResult connect_with(SSL_CTX* ctx, int port, const std::string& host) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    HandshakeResult result;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
        // Lives only inside this block, so the SSL object is freed before the descriptor is
        // closed. SSL_set_fd does not take ownership of fd, hence the explicit close at the end.
        corvan::tls::SslPtr ssl(SSL_new(ctx));
        // Has to come before SSL_connect, because the expected host is checked during the
        // handshake.
        EXPECT_TRUE(corvan::tls::prepare_client_ssl(ssl.get(), host));
        SSL_set_fd(ssl.get(), fd);
        result.ok = SSL_connect(ssl.get()) == 1;
        result.verify_error = corvan::tls::verify_error_text(ssl.get());
        if (result.ok) SSL_shutdown(ssl.get());
    }
    // A refused handshake leaves entries in the thread's OpenSSL error queue, where they could
    // confuse the next case's calls.
    ERR_clear_error();
    ::close(fd);
    return result;
}

// Appends, because libcurl may deliver a body in several pieces. Returning any count other than
// the one received would make libcurl abort the transfer.
size_t collect_body(char* data, size_t size, size_t nmemb, void* user) {
    static_cast<std::string*>(user)->append(data, size * nmemb);
    return size * nmemb;
}

// An HTTPS GET through libcurl; `own_ca` stands for a request that brings its own
// trust configuration.
CURLcode https_get(int port, std::string* body, const std::optional<fs::path>& own_ca = std::nullopt) {
    CURL* curl = curl_easy_init();
    const std::string url = "https://localhost:" + std::to_string(port) + "/";
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    // Comes before the request's own CA file: a later CURLOPT_CAINFO replaces an earlier one, so
    // own_ca wins.
    corvan::tls::apply_default_trust(curl);
    if (own_ca) curl_easy_setopt(curl, CURLOPT_CAINFO, own_ca->c_str());
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return rc;
}

class TlsSetup : public ::testing::Test {
protected:
    // Made once for the whole suite, since it takes four openssl runs; the tests only read the
    // files.
    static void SetUpTestSuite() { certs = std::make_unique<Certificates>(); }
    static void TearDownTestSuite() { certs.reset(); }
    static std::unique_ptr<Certificates> certs;
};
std::unique_ptr<Certificates> TlsSetup::certs;

}  // namespace

TEST_F(TlsSetup, ClientContextVerifiesChainAndHost) {
    LoopbackTlsServer signed_server(certs->server, certs->server_key);
    LoopbackTlsServer self_signed_server(certs->self, certs->self_key);

    enum class Anchors { TestCaOnly, SystemAndTestCa, SystemOnly };
    struct Case {
        const char* what;
        LoopbackTlsServer* server;
        Anchors anchors;
        std::string host;
        bool accepted;
        const char* reason;  // part of the verification error when refused
    };
    const std::vector<Case> cases = {
        {"signed by the trusted CA, by name", &signed_server, Anchors::TestCaOnly, "localhost", true, ""},
        {"signed by the trusted CA, by address", &signed_server, Anchors::TestCaOnly, "127.0.0.1", true, ""},
        {"system store plus bundle", &signed_server, Anchors::SystemAndTestCa, "localhost", true, ""},
        {"certificate for another name", &signed_server, Anchors::TestCaOnly, "news.example.org", false,
         "mismatch"},
        {"certificate for another address", &signed_server, Anchors::TestCaOnly, "127.0.0.2", false, "mismatch"},
        {"self-signed", &self_signed_server, Anchors::TestCaOnly, "localhost", false, "self-signed"},
        {"CA unknown to the system store", &signed_server, Anchors::SystemOnly, "localhost", false, "issuer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // SystemOnly passes no bundle at all, while the other two pass the test CA and differ only
        // in the flag that adds the system store.
        auto ctx = c.anchors == Anchors::SystemOnly
                       ? corvan::tls::make_client_context(std::nullopt, true)
                       : corvan::tls::make_client_context(certs->ca, c.anchors == Anchors::SystemAndTestCa);
        // The mode is a set of flags, so only the peer bit is compared. Without it a client
        // handshake would go through even with an unverified certificate.
        ASSERT_EQ(SSL_CTX_get_verify_mode(ctx.get()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
        const auto r = connect_with(ctx.get(), c.server->port(), c.host);
        EXPECT_EQ(r.ok, c.accepted) << r.verify_error;
        // Looks for a fragment, as the full wording belongs to the TLS library.
        EXPECT_NE(r.verify_error.find(c.reason), std::string::npos) << r.verify_error;
    }
}

TEST_F(TlsSetup, ShippedBundleLoadsAndBrokenBundlesAreRefused) {
    // The shipped bundle is part of the program's files and must load.
    ASSERT_TRUE(corvan::tls::find_ca_bundle().has_value());
    EXPECT_NE(corvan::tls::get_ssl_context(), nullptr);

    ScratchDir dir;
    const std::vector<std::pair<const char*, fs::path>> broken = {
        {"not PEM", dir.write("garbage.pem", "this is not a certificate\n")},
        {"empty", dir.write("empty.pem", "")},
        {"a folder", dir.path()},
    };
    for (const auto& [what, path] : broken) {
        SCOPED_TRACE(what);
        // The system store is requested too, so the throw shows that it does not stand in for a
        // bundle that cannot be loaded.
        EXPECT_THROW(corvan::tls::make_client_context(path, true), corvan::tls::TlsSetupError);
    }
}

TEST_F(TlsSetup, PatchInstallsBundleOnceForDefaultHttpsRequests) {
    // The install is once per process by design; a repeated run in one process has
    // nothing left to show.
    if (corvan::tls::is_patched()) GTEST_SKIP() << "already installed earlier in this process";
    LoopbackTlsServer signed_server(certs->server, certs->server_key);
    LoopbackTlsServer self_signed_server(certs->self, certs->self_key);
    // Captures from before the first call, so the later count of install lines also covers the
    // calls that install nothing.
    LogCapture log;
    const std::string logger = "src.core.ssl_helper";
    std::string body;

    // No bundle: a debug line on every call, nothing installed, the system store stays.
    corvan::tls::patch_urllib_ssl(std::nullopt);
    corvan::tls::patch_urllib_ssl(std::nullopt);
    EXPECT_EQ(log.from(logger, "not available").size(), 2u);
    EXPECT_FALSE(corvan::tls::is_patched());
    // The test CA is not in the system store, so the handshake fails and body stays empty.
    EXPECT_EQ(https_get(signed_server.port(), &body), CURLE_PEER_FAILED_VERIFICATION);

    // A broken bundle fails and installs nothing.
    ScratchDir dir;
    EXPECT_THROW(corvan::tls::patch_urllib_ssl(dir.write("bad.pem", "junk")), corvan::tls::TlsSetupError);
    EXPECT_FALSE(corvan::tls::is_patched());
    EXPECT_FALSE(corvan::tls::installed_ca_bundle().has_value());

    // The test CA as the bundle: default requests now trust it.
    corvan::tls::patch_urllib_ssl(certs->ca);
    ASSERT_TRUE(corvan::tls::is_patched());
    const auto info = log.from(logger, "installed globally");
    // Must stop the test on a wrong count, because info[0] is read next.
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, spdlog::level::info);
    // rfind with position 0 can match only at the start, so this checks the prefix.
    EXPECT_EQ(info[0].message.rfind("SSL: ", 0), 0u);
    EXPECT_EQ(https_get(signed_server.port(), &body), CURLE_OK);
    EXPECT_EQ(body, "ok");

    // The bundle is the only anchor: a certificate it does not hold is refused.
    EXPECT_EQ(https_get(self_signed_server.port(), &body), CURLE_PEER_FAILED_VERIFICATION);
    // A request that brings its own trust configuration keeps it.
    body.clear();
    // The same server was refused just above; only the request's own CA file differs. Body was
    // cleared because collect_body appends, and a leftover would give "okok".
    EXPECT_EQ(https_get(self_signed_server.port(), &body, certs->self), CURLE_OK);
    EXPECT_EQ(body, "ok");

    // Later calls change nothing and log nothing.
    const auto count = log.records().size();
    // Passes a different bundle on purpose: had it replaced the first, the path compared at the
    // end would be that of self.pem and not ca.pem.
    corvan::tls::patch_urllib_ssl(certs->self);
    corvan::tls::patch_urllib_ssl();
    EXPECT_EQ(log.records().size(), count);
    EXPECT_EQ(corvan::tls::installed_ca_bundle(), fs::absolute(certs->ca));
}
