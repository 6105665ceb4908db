#include "utils/fingerprint.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace corvan::fingerprint {
namespace fs = std::filesystem;

namespace {

// A file found below a source folder: its path components below the folder (for the
// order) and its full path.
struct SourceFile {
    std::vector<std::string> components;
    fs::path path;
};

// Every file below `root` at any depth: hidden files count, links to files count,
// links to folders are not entered, folders that cannot be listed are passed over.
// Sorted by components, each compared by code point (UTF-8 byte order).
std::vector<SourceFile> walk_files(const fs::path& root, const std::stop_token& stop = {}) {
    std::vector<SourceFile> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    if (ec) return files;
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec || stop.stop_requested()) break;
        std::error_code e2;
        if (!it->is_regular_file(e2) || e2) continue;
        SourceFile f;
        f.path = it->path();
        for (const auto& part : f.path.lexically_relative(root)) f.components.push_back(part.string());
        files.push_back(std::move(f));
    }
    std::sort(files.begin(), files.end(),
              [](const SourceFile& a, const SourceFile& b) { return a.components < b.components; });
    return files;
}

struct DigestCtx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    DigestCtx() {
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw std::runtime_error("SHA-256 unavailable");
    }
    ~DigestCtx() { EVP_MD_CTX_free(ctx); }
    void update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx, data, n); }
    std::string hex() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx, md, &len);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned i = 0; i < len; ++i) {
            out += digits[md[i] >> 4];
            out += digits[md[i] & 15];
        }
        return out;
    }
};

// Feeds the file's bytes to the digest; false when it cannot be opened or read.
bool feed_file(DigestCtx& digest, const fs::path& path, const std::stop_token& stop) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<char> buf(HASH_BUF);
    while (in) {
        if (stop.stop_requested()) return false;
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto got = in.gcount();
        if (got > 0) digest.update(buf.data(), static_cast<std::size_t>(got));
    }
    return in.eof() && !in.bad();
}

}  // namespace

std::string source_hash(const fs::path& path, std::stop_token stop) {
    DigestCtx digest;
    if (fs::is_directory(path)) {
        const auto files = walk_files(path, stop);
        if (files.empty() || stop.stop_requested()) return {};
        // Every file counts: its relative path, its size and its bytes, in sorted order.
        for (const auto& f : files) {
            std::error_code ec;
            const auto size = fs::file_size(f.path, ec);
            if (ec) return {};
            std::string rel;
            for (const auto& c : f.components) rel += (rel.empty() ? "" : "/") + c;
            const std::string head = rel + '\0' + std::to_string(size) + '\0';
            digest.update(head.data(), head.size());
            if (!feed_file(digest, f.path, stop)) return {};
        }
        return digest.hex();
    }
    if (!feed_file(digest, path, stop)) return {};
    return digest.hex();
}

std::int64_t source_size(const fs::path& path) {
    if (fs::is_regular_file(path)) return static_cast<std::int64_t>(fs::file_size(path));
    if (!fs::is_directory(path)) return 0;
    std::int64_t total = 0;
    for (const auto& f : walk_files(path)) total += static_cast<std::int64_t>(fs::file_size(f.path));
    return total;
}

}  // namespace corvan::fingerprint
