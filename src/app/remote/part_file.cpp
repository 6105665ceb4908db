#include "app/remote/part_file.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/system/file_safety.h"
#include "engine/download/download_postprocess.h"

namespace corvan::remote {

namespace fs = std::filesystem;

PartFile::PartFile(fs::path target) : _target(std::move(target)) {
    _fd = file_safety::create_unique_beside(_target, ".part", _part);
}

PartFile::~PartFile() {
    close();
    if (!_finished) {
        std::error_code ec;
        fs::remove(_part, ec);
    }
}

int PartFile::close() {
    if (_fd < 0) return 0;
    const int rc = ::close(_fd);
    _fd = -1;
    return rc == 0 ? 0 : errno;
}

fs::path PartFile::finish() {
    if (const int err = close(); err != 0)
        throw fs::filesystem_error("cannot close", _part, std::error_code(err, std::generic_category()));
    // Never over an existing file: a name that is taken (also by a link or a folder) makes
    // way for "stem (n)suffix", the way a Usenet download names its duplicates.
    const fs::path folder = _target.parent_path();
    const std::string name = _target.filename().string();
    fs::path dest = _target;
    while (!file_safety::rename_no_replace(_part, dest)) dest = safe_dest(folder, name);
    _finished = true;
    return dest;
}

}  // namespace corvan::remote
