#pragma once

// Fernet tokens: authenticated symmetric encryption in the published Fernet format
// (version 0x80, 64-bit big-endian time stamp, 128-bit IV, AES-128-CBC with PKCS#7
// padding, HMAC-SHA256 over all of it, the whole written as URL-safe Base64 with padding).
// The settings file holds one such token. Tokens are interchangeable with every other
// Fernet implementation.

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvan {

// A token that is not a well-formed Fernet token for this key: bad Base64, wrong version,
// too short, a ciphertext that is not whole blocks, a wrong MAC or bad padding.
class InvalidToken : public std::runtime_error {
public:
    InvalidToken() : std::runtime_error("Invalid Fernet token") {}
};

class Fernet {
public:
    static constexpr std::size_t KEY_BYTES = 32;
    static constexpr std::size_t IV_BYTES = 16;
    using Iv = std::array<unsigned char, IV_BYTES>;

    // `key` is 32 bytes as URL-safe Base64 with padding (44 characters). Throws
    // std::invalid_argument for anything else.
    explicit Fernet(std::string_view key);
    ~Fernet();
    Fernet(const Fernet&) = delete;
    Fernet& operator=(const Fernet&) = delete;

    // A new key from the cryptographically secure random source, in the form above.
    static std::string generate_key();

    // A token for `data` with the current time and a fresh random IV.
    std::string encrypt(std::string_view data) const;

    // A token with the given time stamp and IV; used where a token must be reproducible.
    std::string encrypt_at_time(std::string_view data, std::uint64_t timestamp, const Iv& iv) const;

    // The plaintext of `token`, whatever its age. Throws InvalidToken.
    std::string decrypt(std::string_view token) const;

    // The time stamp carried by a token whose MAC verifies. Throws InvalidToken.
    std::uint64_t extract_timestamp(std::string_view token) const;

private:
    std::string _verified_body(std::string_view token) const;

    std::array<unsigned char, 16> _signing_key{};
    std::array<unsigned char, 16> _encryption_key{};
};

// URL-safe Base64 ("-" and "_" for "+" and "/") with "=" padding.
std::string urlsafe_b64encode(std::string_view bytes);
// Strict decoding: only the URL-safe alphabet, length a multiple of 4, padding only at the
// end. nullopt for anything else.
std::optional<std::string> urlsafe_b64decode(std::string_view text);

}  // namespace corvan
