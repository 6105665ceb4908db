/*
 * Takes a non-blocking flock on an opened file and hands the descriptor to an object whose
 * destructor closes it.
 */
#include "core/system/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace corvan {

std::unique_ptr<InstanceLock> InstanceLock::try_take(const std::filesystem::path& file) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved before close(), which may overwrite errno: the choice between nullptr and an
        // exception rests on flock's own error.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return nullptr;
        throw std::system_error(error, std::generic_category(), "cannot lock " + file.string());
    }
    return std::unique_ptr<InstanceLock>(new InstanceLock(fd, file));
}

// No explicit unlock: the lock belongs to the open file description and goes with its last
// descriptor.
InstanceLock::~InstanceLock() { ::close(_fd); }

}  // namespace corvan
