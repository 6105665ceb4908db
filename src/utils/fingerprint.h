#pragma once

// Fingerprints of an upload source, for the duplicate check: the SHA-256 of a file's
// bytes, or for a folder of every file below it (hidden files and links to files count,
// links to folders are not entered) in sorted order with its relative path and size.
//
// Threads: pure functions of the file system. Failures: an unreadable source gives an
// empty hash (never taken for a duplicate); sizes count what can be read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>

namespace corvan::fingerprint {

// Bytes read per step while a source is fingerprinted.
inline constexpr std::size_t HASH_BUF = 65536;

// 64 lower-case hex characters, or empty when the source cannot be read (or a folder
// holds no file), or when `stop` was requested before the end.
std::string source_hash(const std::filesystem::path& path, std::stop_token stop = {});
// Bytes of a file, or of every file below a folder; 0 for anything else.
std::int64_t source_size(const std::filesystem::path& path);

}  // namespace corvan::fingerprint
