/*
 * Turns plaintext into Fernet tokens and back with OpenSSL, and holds the Base64 codec both
 * directions share. Encrypting builds version, time stamp, IV and ciphertext, appends a MAC over
 * all of them, then encodes the result as text. Reading runs the other way: decrypt and
 * extract_timestamp first go through one check of layout and MAC, and only then use what the token
 * holds. The object's state is two halves of one key, set at construction and wiped at
 * destruction. Failures inside OpenSSL throw std::runtime_error, while a token that does not
 * verify throws InvalidToken.
 */
#include "core/settings/fernet.h"

#include <chrono>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace corvan {
namespace {

constexpr unsigned char VERSION = 0x80;
// 25 bytes: the version is at offset 0, the time stamp at 1 to 8, the IV at 9 to 24, and the
// ciphertext starts at 25.
constexpr std::size_t HEADER_BYTES = 1 + 8 + Fernet::IV_BYTES;  // version, time stamp, IV
constexpr std::size_t MAC_BYTES = 32;
constexpr std::size_t BLOCK_BYTES = 16;

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the 6-bit value of a character, or -1 outside the alphabet. "=" gives -1 too, so the
// decoder handles padding before it calls this.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

void random_bytes(unsigned char* out, std::size_t n) {
    // Only 1 means success; carrying on after another result would use a key or IV that is not
    // random.
    if (RAND_bytes(out, static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
}

std::array<unsigned char, MAC_BYTES> hmac_sha256(const std::array<unsigned char, 16>& key,
                                                 const unsigned char* data, std::size_t n) {
    std::array<unsigned char, MAC_BYTES> mac{};
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, n, mac.data(), &len) ||
        len != MAC_BYTES) {
        throw std::runtime_error("HMAC-SHA256 failed");
    }
    return mac;
}

struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// AES-128-CBC with PKCS#7 padding. Returns false on a padding error when decrypting.
bool aes_cbc(bool encrypt, const std::array<unsigned char, 16>& key, const unsigned char* iv,
             const unsigned char* in, std::size_t n, std::string& out) {
    // Owned by a unique_ptr, so the throws and early returns below free the context as well.
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw std::runtime_error("EVP_CIPHER_CTX_new failed");
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1) {
        throw std::runtime_error("AES-128-CBC init failed");
    }
    // Padding adds 1 to 16 bytes when encrypting (16 bytes become 32), so one spare block is
    // enough; the true length is set at the end.
    out.resize(n + BLOCK_BYTES);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int len1 = 0;
    int len2 = 0;
    if (EVP_CipherUpdate(ctx.get(), dst, &len1, in, static_cast<int>(n)) != 1) {
        if (encrypt) throw std::runtime_error("AES-128-CBC update failed");
        return false;
    }
    // Decrypting checks the padding here. By then earlier blocks may already lie in the buffer as
    // plaintext, so it is wiped before the failure is reported.
    if (EVP_CipherFinal_ex(ctx.get(), dst + len1, &len2) != 1) {
        if (encrypt) throw std::runtime_error("AES-128-CBC final failed");
        OPENSSL_cleanse(out.data(), out.size());
        out.clear();
        return false;
    }
    // Encrypting 5 bytes gives len1 = 0 and len2 = 16; decrypting that block gives 0 and 5.
    out.resize(static_cast<std::size_t>(len1 + len2));
    return true;
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string urlsafe_b64encode(std::string_view bytes) {
    std::string out;
    // Four characters per started group of three bytes: a 32-byte key needs 34 / 3 * 4 = 44.
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = bytes_of(bytes);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes: FB FF FE gives 62, 63, 63, 62, so
        // "-__-".
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{p[i]} << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<std::string> urlsafe_b64decode(std::string_view text) {
    // Empty text passes and decodes to an empty string, not to nullopt.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            if (c == '=') {
                // Padding only in the last group, only in its last two places, and only
                // followed by more padding.
                if (!last || j < 2) return std::nullopt;
                ++pad;
                v[j] = 0;
                continue;
            }
            if (pad > 0) return std::nullopt;
            v[j] = b64_value(c);
            if (v[j] < 0) return std::nullopt;
        }
        const std::uint32_t n = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        // Each "=" counted as zero bits and drops one byte: "QUI=" yields the two bytes "AB",
        // "QQ==" only "A".
        out += static_cast<char>((n >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

Fernet::Fernet(std::string_view key) {
    auto raw = urlsafe_b64decode(key);
    if (!raw || raw->size() != KEY_BYTES) {
        if (raw) OPENSSL_cleanse(raw->data(), raw->size());
        throw std::invalid_argument("Fernet key must be 32 url-safe base64-encoded bytes.");
    }
    // The Fernet format fixes this order, signing half first; swapped halves would make existing
    // tokens fail their MAC check.
    std::memcpy(_signing_key.data(), raw->data(), 16);
    std::memcpy(_encryption_key.data(), raw->data() + 16, 16);
    OPENSSL_cleanse(raw->data(), raw->size());
}

Fernet::~Fernet() {
    OPENSSL_cleanse(_signing_key.data(), _signing_key.size());
    OPENSSL_cleanse(_encryption_key.data(), _encryption_key.size());
}

std::string Fernet::generate_key() {
    std::string raw(KEY_BYTES, '\0');
    random_bytes(reinterpret_cast<unsigned char*>(raw.data()), raw.size());
    std::string key = urlsafe_b64encode(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

std::string Fernet::encrypt(std::string_view data) const {
    Iv iv{};
    random_bytes(iv.data(), iv.size());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A clock set before 1970 counts as 0; cast directly, a negative count would wrap to a huge
    // time stamp.
    return encrypt_at_time(data, static_cast<std::uint64_t>(now < 0 ? 0 : now), iv);
}

// The caller must not reuse an IV under the same key for different data: in CBC mode, equal
// leading blocks would then show as equal ciphertext.
std::string Fernet::encrypt_at_time(std::string_view data, std::uint64_t timestamp, const Iv& iv) const {
    std::string body;
    body.reserve(HEADER_BYTES + data.size() + BLOCK_BYTES + MAC_BYTES);
    body += static_cast<char>(VERSION);
    // Most significant byte first: a time stamp of 258 is written as six zero bytes, then 01 02.
    for (int shift = 56; shift >= 0; shift -= 8) body += static_cast<char>((timestamp >> shift) & 0xff);
    body.append(reinterpret_cast<const char*>(iv.data()), iv.size());

    std::string ciphertext;
    aes_cbc(true, _encryption_key, iv.data(), bytes_of(data), data.size(), ciphertext);
    body += ciphertext;

    // Computed before it is appended, so it covers everything ahead of it, including the time
    // stamp and IV.
    const auto mac = hmac_sha256(_signing_key, bytes_of(body), body.size());
    body.append(reinterpret_cast<const char*>(mac.data()), mac.size());
    return urlsafe_b64encode(body);
}

// Decodes the token and checks version, length and MAC; returns the decoded bytes.
std::string Fernet::_verified_body(std::string_view token) const {
    auto data = urlsafe_b64decode(token);
    // At least 25 + 16 + 32 = 73 bytes, since even empty plaintext is padded to a full block. This
    // also keeps the size subtractions here and in decrypt from wrapping below zero.
    if (!data || data->size() < HEADER_BYTES + BLOCK_BYTES + MAC_BYTES) throw InvalidToken();
    if (static_cast<unsigned char>((*data)[0]) != VERSION) throw InvalidToken();
    const std::size_t signed_len = data->size() - MAC_BYTES;
    if ((signed_len - HEADER_BYTES) % BLOCK_BYTES != 0) throw InvalidToken();
    const auto expected = hmac_sha256(_signing_key, bytes_of(*data), signed_len);
    // Compares in constant time, so the duration does not tell how many leading bytes of a forged
    // MAC were right.
    if (CRYPTO_memcmp(expected.data(), data->data() + signed_len, MAC_BYTES) != 0) throw InvalidToken();
    return std::move(*data);
}

std::string Fernet::decrypt(std::string_view token) const {
    const std::string data = _verified_body(token);
    const auto* p = bytes_of(data);
    const std::size_t ct_len = data.size() - HEADER_BYTES - MAC_BYTES;
    std::string plain;
    // The IV is at offset 9, after the version and time stamp. The MAC has already been verified,
    // so altered ciphertext does not get as far as the padding check.
    if (!aes_cbc(false, _encryption_key, p + 9, p + HEADER_BYTES, ct_len, plain)) throw InvalidToken();
    return plain;
}

std::uint64_t Fernet::extract_timestamp(std::string_view token) const {
    const std::string data = _verified_body(token);
    std::uint64_t ts = 0;
    // The cast to unsigned char matters: where char is signed, a byte of 0x80 or more would
    // sign-extend and overwrite the higher bits with ones.
    for (int i = 1; i <= 8; ++i) ts = (ts << 8) | static_cast<unsigned char>(data[i]);
    return ts;
}

}  // namespace corvan
