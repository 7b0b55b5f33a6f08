// A pipe for a test: a terminal's input written by the test, closed with the test.
#pragma once
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

struct TestPipe {
    int fds[2] = {-1, -1};
    TestPipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~TestPipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;
    void write(const std::string& s) { EXPECT_EQ(::write(fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size())); }
};
