#pragma once

// An exclusive, advisory lock (flock) on one file, held for the life of the object: the
// way a process claims a folder that only one process may work in (the data folder, a
// single-instance socket's folder). The kernel drops the lock when the process ends, a
// crash or kill -9 included, so a lock is never left behind; the file itself stays and is
// reused by the next start. The descriptor is close-on-exec: child processes (tools, a
// restart by exec) never hold the lock.
//
// Threads: any; one object is not shared. Failures: try_take() throws std::system_error
// when the file cannot be opened; "held by another" is no error (nullptr).

#include <filesystem>
#include <memory>

namespace corvan {

class InstanceLock {
public:
    // Opens `file` (created owner-only when missing, never through a link) and locks it
    // without waiting; nullptr when another process (or another open of it) holds it.
    // Opening an existing file changes nothing in it.
    static std::unique_ptr<InstanceLock> try_take(const std::filesystem::path& file);

    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    const std::filesystem::path& file() const { return _file; }

private:
    InstanceLock(int fd, std::filesystem::path file) : _fd(fd), _file(std::move(file)) {}

    int _fd;
    std::filesystem::path _file;
};

}  // namespace corvan
