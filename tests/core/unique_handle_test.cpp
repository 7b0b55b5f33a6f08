// Handles that close themselves: what a close does to errno, and what is given away by release.
#include "core/unique_handle.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A descriptor number beyond any process's table: closing it fails with EBADF, and no
// descriptor of another thread can take its number meanwhile.
int staleFd() { return 1 << 30; }

// The work's errno is what a caller reports after its handles closed on the way out.
TEST(UniqueHandle, ClosingKeepsTheCallersErrno) {
    {
        UniqueFd fd(staleFd());
        errno = ENOENT;
    }
    EXPECT_EQ(errno, ENOENT) << "the destructor's close";
    UniqueFd fd(staleFd());
    errno = EACCES;
    EXPECT_EQ(fd.reset(), EBADF) << "reset answers the close's own error";
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(fd.reset(), 0) << "nothing held";
}

TEST(UniqueHandle, ReleaseGivesTheHandleAwayOpen) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    int kept;
    {
        UniqueFd fd(raw);
        kept = fd.release();
        EXPECT_FALSE(fd);
    }
    EXPECT_EQ(kept, raw);
    EXPECT_NE(::fcntl(kept, F_GETFD), -1) << "still open after its owner went";
    ::close(kept);
}

}  // namespace
