#pragma once

// A scratch folder on another file system than the system temp folder (in /dev/shm), for
// tests of moves across file systems; removed with its contents at the end of the scope.
// available() is false where no such file system is at hand (the test then skips).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvan::testing {

class OtherFsDir {
public:
    explicit OtherFsDir(const std::string& prefix = "corvan-other-fs") {
        struct stat shm {}, tmp {};
        const auto temp = std::filesystem::temp_directory_path();
        if (::stat("/dev/shm", &shm) != 0 || ::stat(temp.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev ||
            ::access("/dev/shm", W_OK) != 0) {
            return;
        }
        std::string tmpl = "/dev/shm/" + prefix + "-XXXXXX";
        if (::mkdtemp(tmpl.data())) _path = tmpl;
    }
    ~OtherFsDir() {
        std::error_code ec;
        if (!_path.empty()) std::filesystem::remove_all(_path, ec);
    }
    OtherFsDir(const OtherFsDir&) = delete;
    OtherFsDir& operator=(const OtherFsDir&) = delete;

    bool available() const { return !_path.empty(); }
    const std::filesystem::path& path() const { return _path; }
    std::filesystem::path operator/(const std::filesystem::path& rel) const { return _path / rel; }

private:
    std::filesystem::path _path;
};

}  // namespace corvan::testing
