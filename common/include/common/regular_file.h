// Opening a file for reading only when it is a regular file. The name is opened without waiting
// and the check is made on what was opened, so a FIFO, a device or a directory under the name
// (also one put there after an earlier look) is refused at once, never waited on. Plain POSIX,
// no platform types: the numeric libraries use it too.
#pragma once

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace soundry {

struct RegularFile {
    int fd = -1;               // open for reading and blocking again, or -1
    int open_errno = 0;        // why the open itself failed, or 0
    bool not_regular = false;  // the name is there but is no regular file
    struct stat status {};     // of the opened file, when fd >= 0
};

inline RegularFile open_regular_file_fd(const char* path) {
    RegularFile file;
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        file.open_errno = errno;
        file.not_regular = errno == EISDIR || errno == ENXIO;
        return file;
    }
    if (::fstat(fd, &file.status) != 0 || !S_ISREG(file.status.st_mode)) {
        ::close(fd);
        file.not_regular = true;
        return file;
    }
    // Reads of a regular file never wait; the flag is cleared all the same.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    file.fd = fd;
    return file;
}

}  // namespace soundry
