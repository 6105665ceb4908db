/*
 * Computes SHA-256 digests through one OpenSSL context that the constructor sets up, update()
 * feeds and finish() closes. finish_hex() and of_file() end in the same finish() and hex() calls,
 * so both give the same text form. A failed OpenSSL call becomes an exception, so a returned
 * digest is complete.
 */
#include "app/sha256.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

namespace corvan {

struct Sha256::Ctx {
    EVP_MD_CTX* md = nullptr;
    ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : _ctx(std::make_unique<Ctx>()) {
    _ctx->md = EVP_MD_CTX_new();
    // If this throws, the already built _ctx member is still destroyed and frees the context.
    if (!_ctx->md || EVP_DigestInit_ex(_ctx->md, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

// Defined here because unique_ptr needs the complete Ctx to delete it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    // Empty input is skipped, so a null pointer with size 0 never reaches OpenSSL.
    if (size && EVP_DigestUpdate(_ctx->md, data, size) != 1) throw std::runtime_error("SHA-256 update failed");
}

std::array<unsigned char, 32> Sha256::finish() {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(_ctx->md, out.data(), &len) != 1 || len != out.size()) {
        throw std::runtime_error("SHA-256 final failed");
    }
    return out;
}

std::string Sha256::finish_hex() {
    const auto d = finish();
    return hex(d.data(), d.size());
}

std::string Sha256::hex(const unsigned char* data, std::size_t size) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: byte 0x3f gives "3f".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xf];
    }
    return out;
}

std::string Sha256::of_file(const std::filesystem::path& file, std::size_t block) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    Sha256 sha;
    // A block of 0 would make read() return 0 at once, like the end of the file.
    std::vector<char> buf(block ? block : 65536);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
        }
        if (n == 0) break;
        sha.update(buf.data(), static_cast<std::size_t>(n));
    }
    return sha.finish_hex();
}

}  // namespace corvan
