#pragma once

// The far end of a real OpenVPN tunnel for the namespace tests: certificates made with
// openssl for the test only (a CA, a server and a client certificate), a client profile
// with relative paths (they resolve through --cd), and the server in the peer namespace,
// whose credential check wants user alice, password secret.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/scratch_dir.h"
#include "utils/process.h"
#include "vpn/netns_fixture.h"
#include "vpn/vpn_test_support.h"

namespace corvan::testing {

// Makes <dir>/pki with the certificates and the server's check; returns the client
// profile <dir>/pki/client.ovpn.
inline std::filesystem::path make_openvpn_pki(const ScratchDir& dir) {
    namespace fs = std::filesystem;
    const auto p = [&](const std::string& name) { return (dir / "pki" / name).string(); };
    fs::create_directories(dir / "pki");
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = std::vector<std::string>{"openssl", "req", "-x509"};
    req.insert(req.end(), ec.begin(), ec.end());
    req.insert(req.end(), {"-keyout", p("ca.key"), "-out", p("ca.crt"), "-subj", "/CN=corvan-test-ca", "-days", "2"});
    run_ok(req);
    for (const std::string name : {"server", "client"}) {
        auto csr = std::vector<std::string>{"openssl", "req"};
        csr.insert(csr.end(), ec.begin(), ec.end());
        csr.insert(csr.end(), {"-keyout", p(name + ".key"), "-out", p(name + ".csr"), "-subj", "/CN=" + name});
        run_ok(csr);
        // "remote-cert-tls server" checks the key usage as well as the extended one.
        const std::string ext =
            dir.write("pki/" + name + ".ext",
                      std::string(name == "server" ? "extendedKeyUsage=serverAuth\n" : "extendedKeyUsage=clientAuth\n") +
                          "keyUsage=digitalSignature,keyAgreement\n")
                .string();
        run_ok({"openssl", "x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
                "-CAcreateserial", "-out", p(name + ".crt"), "-days", "2", "-extfile", ext});
    }
    // The server's credential check: the first line must be alice, the second secret.
    write_script(dir, "pki/check.sh", "[ \"$(sed -n 1p \"$1\")\" = alice ] && [ \"$(sed -n 2p \"$1\")\" = secret ]\n");
    return dir.write("pki/client.ovpn",
                     "client\ndev tun\nproto udp\nremote 192.168.77.2 11940\nca ca.crt\ncert client.crt\n"
                     "key client.key\nnobind\nremote-cert-tls server\nauth-nocache\nverb 3\n"
                     "connect-retry 1\nresolv-retry 0\n");
}

// Inside the namespace thread, after make_link: the server in `peer_ns`, with `extra`
// options added to its command line.
inline std::unique_ptr<Process> start_openvpn_server(const ScratchDir& dir, const std::string& peer_ns,
                                                     const std::filesystem::path& program,
                                                     const std::vector<std::string>& extra = {}) {
    const auto p = [&](const char* name) { return (dir / "pki" / name).string(); };
    ProcessOptions o;
    o.argv = {"ip", "netns", "exec", peer_ns, program.string(), "--dev", "tun", "--proto", "udp", "--local",
              "192.168.77.2", "--port", "11940", "--server", "10.78.0.0", "255.255.255.0", "--topology", "subnet",
              "--ca", p("ca.crt"), "--cert", p("server.crt"), "--key", p("server.key"), "--dh", "none",
              "--script-security", "2", "--auth-user-pass-verify", p("check.sh"), "via-file",
              "--tmp-dir", (dir / "pki").string(), "--verb", "3"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    auto server = std::make_unique<Process>(std::move(o));
    if (!server->start()) throw std::runtime_error("the OpenVPN server did not start");
    return server;
}

}  // namespace corvan::testing
