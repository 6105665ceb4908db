#pragma once

// Cryptographically strong random choices (the operating system's generator
// through OpenSSL). Safe to call from several threads at once.

#include <cstddef>
#include <string>
#include <string_view>

namespace corvan::secure_random {

// n random bytes; throws std::runtime_error when the generator fails.
std::string bytes(std::size_t n);

// `length` characters, each a uniform, independent choice from `alphabet`
// (rejection sampling, no modulo bias). Empty for length <= 0.
std::string choose(std::string_view alphabet, long long length);

}  // namespace corvan::secure_random
