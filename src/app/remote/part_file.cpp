#include "app/remote/part_file.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/system/file_safety.h"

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
    fs::rename(_part, _target);
    _finished = true;
    return _target;
}

}  // namespace corvan::remote
