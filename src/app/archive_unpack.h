#pragma once

// Unpacks update packages (ZIP, gzip-compressed tar) strictly: only regular files and
// folders are written, every member lands inside the target folder, and nothing from
// the archive can reach outside it. A member whose name is absolute or holds a ".."
// component, a link (symbolic or hard), a device, a pipe, an encrypted or otherwise
// unsupported member, a duplicate name, a damaged header, a CRC mismatch, or an archive
// whose members add up to more than the size cap ends the unpacking with UnpackError.
// File modes keep only the owner/group/other read and execute bits plus owner write
// (no set-id bits); modification times are kept.
//
// Threads: any thread, no shared state. Failures: UnpackError (what was refused and
// why) or std::system_error for file-system errors; the target folder may hold part of
// the archive afterwards, the caller removes it.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace corvan {

class UnpackError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ArchiveKind { None, Zip, TarGz };

struct UnpackLimits {
    std::int64_t max_total_bytes = 2LL * 1024 * 1024 * 1024;
    std::int64_t max_entries = 200000;
};

// The kind by the file name alone, compared in lower case: ".zip", ".tar.gz" / ".tgz".
ArchiveKind archive_kind(const std::filesystem::path& file);

// Unpacks `archive` into the existing folder `dest`.
void unpack_archive(const std::filesystem::path& archive, ArchiveKind kind, const std::filesystem::path& dest,
                    const UnpackLimits& limits = {});

}  // namespace corvan
