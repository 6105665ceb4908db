#pragma once

// Streaming SHA-256 (OpenSSL EVP) with the digest as 64 lower-case hex characters.
// One object per computation, used on one thread. Throws std::runtime_error when
// OpenSSL fails.

#include <array>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace corvan {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // The digest; the object cannot be updated afterwards.
    std::array<unsigned char, 32> finish();
    std::string finish_hex();

    static std::string hex(const unsigned char* data, std::size_t size);
    // Digest of a whole file, read in blocks of `block` bytes. Throws
    // std::system_error when the file cannot be opened or read.
    static std::string of_file(const std::filesystem::path& file, std::size_t block = 65536);

private:
    struct Ctx;
    std::unique_ptr<Ctx> _ctx;
};

}  // namespace corvan
