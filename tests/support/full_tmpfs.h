#pragma once

// A file system that is full on demand: a tmpfs of its own, mounted while the object lives.

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

namespace corvan::testing {

// A tmpfs of its own of `size` mounted at `where` while it lives (needs the right to
// mount), filled to its last block by one file unless `full` is false; `fill()` fills it
// later, `make_room()` removes that file.
struct FullTmpfs {
    std::filesystem::path where;
    bool mounted = false;
    explicit FullTmpfs(const std::filesystem::path& at, const std::string& size = "256k", bool full = true) : where(at) {
        std::filesystem::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
        if (mounted && full) fill();
    }
    void fill() {
        const int fd = ::open((where / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        const std::string block(1 << 16, 'x');
        while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
        }
        while (fd >= 0 && ::write(fd, block.data(), 512) > 0) {
        }
        if (fd >= 0) ::close(fd);
    }
    void make_room() { std::filesystem::remove(where / "filler"); }
    ~FullTmpfs() {
        if (mounted) ::umount2(where.c_str(), MNT_DETACH);
    }
};

}  // namespace corvan::testing
