// Handles that close themselves: for descriptors, directories and FILE streams opened and
// closed on one path. Long-lived handles kept in module state (drvFd, kpdFd) stay plain ints.
// A close leaves errno as it was: what a caller reports after its handles closed on the way out
// is the errno of its own work.
#pragma once
#include <cerrno>
#include <cstdio>
#include <dirent.h>
#include <unistd.h>

template <typename Handle, Handle Empty, int (*Close)(Handle)>
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle h) : h_(h) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }

    Handle get() const { return h_; }
    explicit operator bool() const { return h_ != Empty; }
    // Gives the handle away, still open; its new owner closes it.
    [[nodiscard]] Handle release() {
        Handle h = h_;
        h_ = Empty;
        return h;
    }
    // Closes what is held (if anything) and takes h; answers 0, or the errno of a close that
    // failed (errno itself stays as it was).
    int reset(Handle h = Empty) {
        int err = 0;
        if (h_ != Empty) {
            int saved = errno;
            if (Close(h_) != 0) err = errno;
            errno = saved;
        }
        h_ = h;
        return err;
    }

private:
    Handle h_ = Empty;
};

namespace unique_handle_detail {
inline int closeFd(int fd) { return ::close(fd); }
inline int closeDir(DIR* d) { return ::closedir(d); }
inline int closeFile(FILE* f) { return ::fclose(f); }
}  // namespace unique_handle_detail

using UniqueFd = UniqueHandle<int, -1, unique_handle_detail::closeFd>;
using UniqueDir = UniqueHandle<DIR*, nullptr, unique_handle_detail::closeDir>;
using UniqueFile = UniqueHandle<FILE*, nullptr, unique_handle_detail::closeFile>;
