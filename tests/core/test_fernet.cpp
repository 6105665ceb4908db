/*
 * Checks Fernet encryption and the strict URL-safe base64 beneath it: first against a published
 * vector with fixed key, time and IV, then through round trips, refused tokens and key rules. A
 * token is one version byte, an eight-byte time, a 16-byte IV, the ciphertext and a 32-byte HMAC
 * over all that precedes it. Tokens that must pass the MAC and fail later come from signed_token,
 * which raw_cbc feeds with badly padded blocks; both use counting_iv and VECTOR_KEY, so their
 * parts fit together.
 */
#include <chrono>
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <set>
#include <string>
#include <vector>

#include "core/settings/fernet.h"

namespace corvan {
namespace {

// The published Fernet interoperability vector ("generate" / "verify").
constexpr const char* VECTOR_KEY = "cw_0x689RpI-jtRR7oE8h_eQsKImvJapLeSbXpwF4e4=";
constexpr const char* VECTOR_TOKEN =
    "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ_eEwCGM4BLLF_5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==";
constexpr std::uint64_t VECTOR_TIME = 499162800;  // 1985-10-26T01:20:00-07:00

// Gives the bytes 0 to 15, a fixed IV that makes a token repeatable.
Fernet::Iv counting_iv() {
    Fernet::Iv iv{};
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<unsigned char>(i);
    return iv;
}

// Builds a token from raw parts and signs it with the vector key's signing half, so the
// MAC verifies and the later checks (block size, padding) are what is under test.
std::string signed_token(const std::string& ciphertext) {
    const std::string key = *urlsafe_b64decode(VECTOR_KEY);
    std::string body;
    body += '\x80';
    // Writes the time with its highest byte first: 499162800 is 0x1DC09EB0, so shifts 56 to 32
    // give four zero bytes and shifts 24 to 0 give 1D, C0, 9E and B0.
    for (int shift = 56; shift >= 0; shift -= 8) body += static_cast<char>((VECTOR_TIME >> shift) & 0xff);
    const auto iv = counting_iv();
    body.append(reinterpret_cast<const char*>(iv.data()), iv.size());
    body += ciphertext;
    unsigned char mac[32];
    unsigned int len = 0;
    // The MAC covers version, time, IV and ciphertext, so it is computed before it is appended.
    // Only the first 16 key bytes sign; the other 16 encrypt.
    HMAC(EVP_sha256(), key.data(), 16, reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
    body.append(reinterpret_cast<const char*>(mac), len);
    return urlsafe_b64encode(body);
}

// AES-128-CBC of whole blocks without padding, under the vector key's encryption half.
std::string raw_cbc(const std::string& blocks) {
    const std::string key = *urlsafe_b64decode(VECTOR_KEY);
    const auto iv = counting_iv();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()) + 16,
                       iv.data());
    // With padding off the caller's last block stays as given, which needs a length that is a
    // multiple of 16. The output then has the size of the input and nothing is held back, so no
    // final call follows.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::string out(blocks.size(), '\0');
    int n = 0;
    EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                      reinterpret_cast<const unsigned char*>(blocks.data()), static_cast<int>(blocks.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

TEST(Fernet, ProducesThePublishedVectorToken) {
    const Fernet f(VECTOR_KEY);
    EXPECT_EQ(f.encrypt_at_time("hello", VECTOR_TIME, counting_iv()), VECTOR_TOKEN);
}

TEST(Fernet, ReadsThePublishedVectorTokenWhateverItsAge) {
    const Fernet f(VECTOR_KEY);
    EXPECT_EQ(f.decrypt(VECTOR_TOKEN), "hello");
    EXPECT_EQ(f.extract_timestamp(VECTOR_TOKEN), VECTOR_TIME);
}

TEST(Fernet, RoundTripsWithFreshIvAndCurrentTime) {
    // The token's time comes from the system clock; std::time may read a coarser clock
    // that still shows the previous second, so the bounds are read from the same clock.
    const auto seconds_now = [] {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    };
    const Fernet f(Fernet::generate_key());
    // The explicit length of 19 keeps the zero byte and the text after it; the bare literal would
    // end after the 12 UTF-8 bytes of the first word.
    const std::string text = std::string("Wöchentlich\0binary", 19) + std::string(5000, 'x');
    const auto before = seconds_now();
    const std::string a = f.encrypt(text);
    const auto after = seconds_now();
    const std::string b = f.encrypt(text);
    EXPECT_NE(a, b);  // a new IV (and maybe time) each time
    EXPECT_EQ(f.decrypt(a), text);
    EXPECT_EQ(f.decrypt(b), text);
    EXPECT_EQ(f.decrypt(f.encrypt("")), "");
    EXPECT_GE(f.extract_timestamp(a), before);
    EXPECT_LE(f.extract_timestamp(a), after);
}

TEST(Fernet, RefusesTamperedAndMalformedTokens) {
    const Fernet f(VECTOR_KEY);
    // The token has 1 + 8 + 16 + 16 + 32 = 73 bytes, as "hello" pads to one block. Positions 0, 5,
    // 12, 30 and 72 below thus fall in version, time, IV, ciphertext and MAC.
    const std::string raw = *urlsafe_b64decode(VECTOR_TOKEN);

    std::vector<std::pair<std::string, std::string>> cases;
    // One flipped bit in each region: version, time stamp, IV, ciphertext, MAC.
    for (std::size_t pos : {std::size_t{0}, std::size_t{5}, std::size_t{12}, std::size_t{30}, raw.size() - 1}) {
        std::string t = raw;
        t[pos] = static_cast<char>(t[pos] ^ 0x01);
        cases.emplace_back("bit flipped at " + std::to_string(pos), urlsafe_b64encode(t));
    }
    cases.emplace_back("empty", "");
    cases.emplace_back("truncated text", std::string(VECTOR_TOKEN).substr(0, 40));
    cases.emplace_back("truncated bytes", urlsafe_b64encode(raw.substr(0, raw.size() - 1)));
    cases.emplace_back("too short", urlsafe_b64encode(raw.substr(0, 56)));
    cases.emplace_back("standard alphabet", "gAAAAAAdwJ6wAAECAwQFBgcICQoLDA0ODy021cpGVWKZ/eEwCGM4BLLF/5CV9dOPmrhuVUPgJobwOz7JcbmrR64jVmpU4IwqDA==");
    cases.emplace_back("trailing line end", std::string(VECTOR_TOKEN) + "\n");
    cases.emplace_back("not base64 at all", "this is not a token, just text!!");
    cases.emplace_back("other key", Fernet(Fernet::generate_key()).encrypt("hello"));
    cases.emplace_back("ciphertext not whole blocks", signed_token(std::string(17, 'c')));
    cases.emplace_back("no ciphertext", signed_token(""));
    // The block decrypts to sixteen bytes of value 65, while padding values run from 1 to 16, so
    // the token fails on its padding and not on its MAC.
    cases.emplace_back("bad padding under a valid MAC", signed_token(raw_cbc(std::string(16, 'A'))));

    for (const auto& [name, token] : cases) {
        EXPECT_THROW(f.decrypt(token), InvalidToken) << name;
    }
}

TEST(Fernet, AcceptsOnlyThirtyTwoByteUrlSafeKeys) {
    const std::vector<std::pair<std::string, bool>> keys = {
        {VECTOR_KEY, true},
        {"0123456789", false},                                      // 10 characters
        {std::string(VECTOR_KEY).substr(0, 43), false},             // padding missing
        {std::string(VECTOR_KEY) + "\n", false},                    // callers strip white space
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},        // 30 bytes
        {"cw/0x689RpI+jtRR7oE8h/eQsKImvJapLeSbXpwF4e4=", false},    // standard alphabet
        {"", false},
    };
    for (const auto& [key, valid] : keys) {
        if (valid) {
            // The braces matter: as a statement, Fernet(key); would declare a new variable named
            // key instead of building an object from the string.
            EXPECT_NO_THROW(Fernet{key}) << key;
        } else {
            EXPECT_THROW(Fernet{key}, std::invalid_argument) << key;
        }
    }
}

TEST(Fernet, GeneratedKeysAreFortyFourCharactersAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const std::string key = Fernet::generate_key();
        // 32 bytes are ten groups of three with two bytes over: 40 characters, then three more and
        // one "=".
        ASSERT_EQ(key.size(), 44u);
        EXPECT_EQ(key.back(), '=');
        EXPECT_EQ(urlsafe_b64decode(key)->size(), 32u);
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 20u);
}

TEST(Base64Url, EncodesAndDecodesStrictly) {
    // The bits of FB FF split into the values 62, 63 and 60, written "-", "_" and "8"; two bytes
    // leave one "=".
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"\xfb\xff", "-_8="},  // the two URL-safe characters
    };
    for (const auto& [bytes, text] : table) {
        EXPECT_EQ(urlsafe_b64encode(bytes), text);
        ASSERT_TRUE(urlsafe_b64decode(text).has_value()) << text;
        EXPECT_EQ(*urlsafe_b64decode(text), bytes);
    }
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm=v", "+/8=", "Zm9 v"}) {
        EXPECT_FALSE(urlsafe_b64decode(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace corvan
