// Handles that close themselves: for descriptors, directories and FILE streams opened and
// closed on one path. Long-lived handles kept in module state (drvFd, kpdFd) stay plain ints.
#pragma once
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
    Handle release() {
        Handle h = h_;
        h_ = Empty;
        return h;
    }
    // Closes what is held (if anything) and takes h; answers the close's result, 0 when empty.
    int reset(Handle h = Empty) {
        int r = 0;
        if (h_ != Empty) r = Close(h_);
        h_ = h;
        return r;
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
