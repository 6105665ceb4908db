#include "utils/secure_random.h"

#include <stdexcept>
#include <vector>

#include <openssl/rand.h>

namespace corvan::secure_random {

namespace {

void fill(unsigned char* out, std::size_t n) {
    while (n > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
        if (RAND_bytes(out, chunk) != 1) {
            throw std::runtime_error("secure random source failed");
        }
        out += chunk;
        n -= static_cast<std::size_t>(chunk);
    }
}

}  // namespace

std::string bytes(std::size_t n) {
    std::string out(n, '\0');
    if (n > 0) {
        fill(reinterpret_cast<unsigned char*>(out.data()), n);
    }
    return out;
}

std::string choose(std::string_view alphabet, long long length) {
    if (length <= 0) {
        return {};
    }
    if (alphabet.empty() || alphabet.size() > 256) {
        throw std::invalid_argument("alphabet must hold 1 to 256 characters");
    }
    const auto want = static_cast<std::size_t>(length);
    const std::size_t size = alphabet.size();
    // Bytes at or above the largest multiple of the alphabet size are dropped,
    // so every character is equally likely.
    const unsigned limit = 256u - (256u % static_cast<unsigned>(size));
    std::string out;
    out.reserve(want);
    std::vector<unsigned char> buf;
    while (out.size() < want) {
        buf.resize((want - out.size()) * 2 + 16);
        fill(buf.data(), buf.size());
        for (unsigned char b : buf) {
            if (b < limit) {
                out.push_back(alphabet[b % size]);
                if (out.size() == want) {
                    break;
                }
            }
        }
    }
    return out;
}

}  // namespace corvan::secure_random
