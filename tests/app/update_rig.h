/*
 * Sets up a complete update test in one scratch folder: an installed program tree, a loopback
 * HTTPS server and a throwaway signing key. publish() packs the members, serves the archive and
 * returns a record whose size, hash and signature match the served bytes. feed() turns that record
 * into JSON, and serve_feed() puts it at the URL that settings() gives the checker. A test can
 * alter the record or the JSON between these steps to present a bad update.
 */
#pragma once

// An update endpoint on loopback HTTPS with a test certificate, a release key of the
// test's own, and a program folder to install into.

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "app/sha256.h"
#include "app/update_checker.h"
#include "archive_builder.h"
#include "support/http_server.h"
#include "support/scratch_dir.h"

namespace corvan::testing {

// An Ed25519 key pair made for one test.
class ReleaseKey {
public:
    ReleaseKey() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY_keygen_init(ctx);
        // EVP_PKEY_keygen allocates the key itself when the pointer it is given is null, which is
        // why _key starts as nullptr.
        EVP_PKEY_keygen(ctx, &_key);
        EVP_PKEY_CTX_free(ctx);
    }
    ~ReleaseKey() { EVP_PKEY_free(_key); }
    ReleaseKey(const ReleaseKey&) = delete;
    ReleaseKey& operator=(const ReleaseKey&) = delete;

    std::string public_pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, _key);
        char* data = nullptr;
        // data points into the BIO's own buffer, which has no terminating zero, so the text is
        // copied by length before BIO_free releases it.
        const long n = BIO_get_mem_data(bio, &data);
        std::string pem(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return pem;
    }
    std::string sign(const std::string& message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        // Ed25519 hashes internally, so the digest argument must stay null and the message is
        // signed in one EVP_DigestSign call rather than by updates.
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, _key);
        unsigned char sig[64];
        std::size_t len = sizeof sig;
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
        EVP_MD_CTX_free(ctx);
        // A 64-byte signature encodes to 88 base64 characters plus a zero byte, so 128 is enough
        // and the result can be read as a C string.
        unsigned char b64[128] = {};
        EVP_EncodeBlock(b64, sig, static_cast<int>(len));
        return reinterpret_cast<char*>(b64);
    }

private:
    EVP_PKEY* _key = nullptr;
};

inline std::string sha256_of(const std::string& data) {
    Sha256 sha;
    sha.update(data);
    return sha.finish_hex();
}

struct UpdateRig {
    // Members are initialised in declaration order: dir has to come before the paths built from
    // it, and it is destroyed after the server and the key.
    ScratchDir dir{"corvan-upd"};
    std::filesystem::path data = dir / "data";
    std::filesystem::path app = dir / "app";
    std::filesystem::path ca_file = dir / "ca.pem";
    HttpServer server{HttpServer::Tls::Yes};
    ReleaseKey key;

    UpdateRig() {
        std::filesystem::create_directories(data);
        dir.write("app/src/old.txt", "old src");
        dir.write("app/resources/r.txt", "old res");
        dir.write("app/corvan", "old program");
        server.write_ca(ca_file.string());
    }
    UpdateSettings settings() const {
        UpdateSettings s;
        s.url = server.url("/api/update.json");
        s.public_key = key.public_pem();
        s.ca_file = ca_file;
        return s;
    }
    UpdateChecker checker(const std::string& current = "1.1.0") const {
        return UpdateChecker(current, data, app, settings());
    }
    // Serves a package under /dl/<name> and returns its signed record.
    UpdateInfo publish(const std::string& version, const std::string& name, const std::vector<Member>& members) {
        const auto file = dir / "pkg" / name;
        std::filesystem::create_directories(file.parent_path());
        // The ending of the name picks the format; a name that does not end in .zip is packed as
        // tar.gz.
        if (name.ends_with(".zip")) {
            write_zip(file, members);
        } else {
            write_tar_gz(file, members);
        }
        const std::string bytes = read_file(file);
        server.set("/dl/" + name, Route{200, bytes, {}, {}, false});
        UpdateInfo info;
        info.version = version;
        info.changelog = "Fixes";
        info.download_url = server.url("/dl/" + name);
        info.size_bytes = static_cast<std::int64_t>(bytes.size());
        info.sha256 = sha256_of(bytes);
        // The signature covers the version and the hash only. Changing either in the returned
        // record breaks it, while a changed changelog or URL leaves it valid.
        info.signature = key.sign(UpdateChecker::signed_message(version, info.sha256));
        return info;
    }
    static Json feed(const UpdateInfo& i) {
        return Json{{"version", i.version},   {"changelog", i.changelog}, {"download_url", i.download_url},
                    {"published", i.published}, {"size_bytes", i.size_bytes}, {"mandatory", i.is_mandatory},
                    {"sha256", i.sha256},     {"signature", i.signature}};
    }
    void serve_feed(const std::string& body) { server.set("/api/update.json", Route{200, body, {}, {}, false}); }
};

}  // namespace corvan::testing
