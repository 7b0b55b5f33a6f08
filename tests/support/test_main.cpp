// The main of every test program: the process gets a temporary folder of its own as TMPDIR, so
// the handsets, results and files its tests make (and the programs they start) live there and
// go with it when every test passed; a failed test's folder is kept and named.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/virelkan-test-XXXXXX";
    if (::mkdtemp(&dir[0]) == nullptr) {
        std::perror(("cannot make a temporary folder like " + dir).c_str());
        return 1;
    }
    ::setenv("TMPDIR", dir.c_str(), 1);
    int rc = RUN_ALL_TESTS();
    if (rc == 0) {
        std::error_code ignored;  // a stand-in process may still be ending; never fail on it
        std::filesystem::remove_all(dir, ignored);
    } else {
        std::fprintf(stderr, "the test's temporary folder is kept: %s\n", dir.c_str());
    }
    return rc;
}
