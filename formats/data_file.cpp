// Opening and reading data files: never blocking, regular files of a bounded size only.
#include "formats/data_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace formats {

int openDataFile(const std::string& path, size_t maxBytes, std::string* why, bool followLast) {
    // O_NONBLOCK: opening a FIFO without a writer, or a device, would otherwise wait for ever.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLast ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        *why = std::strerror(errno);
        return -1;
    }
    struct ::stat st;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
        *why = std::strerror(err);
    } else if (S_ISDIR(st.st_mode)) {
        err = EISDIR;
        *why = "is a directory";
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
        *why = "is not a regular file";
    } else if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        err = EFBIG;
        *why = "is " + std::to_string(st.st_size) + " bytes, more than the " + std::to_string(maxBytes) +
               " it may hold";
    }
    if (err != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

bool readDataFile(const std::string& path, size_t maxBytes, std::string* bytes, std::string* why) {
    int fd = openDataFile(path, maxBytes, why);
    if (fd < 0) return false;
    bytes->clear();
    char buf[16384];
    int err = 0;
    // Bounded while reading too: a file that grows after its size was looked at stops at the bound.
    while (bytes->size() <= maxBytes) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        if (n <= 0) break;
        bytes->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (err == 0 && bytes->size() > maxBytes) {
        err = EFBIG;
        *why = "grew past the " + std::to_string(maxBytes) + " bytes it may hold";
    } else if (err != 0) {
        *why = std::strerror(err);
    }
    errno = err;
    return err == 0;
}

}  // namespace formats
