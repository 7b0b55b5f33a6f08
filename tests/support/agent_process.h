// Where the programs under test are, and a socket scope of its own for each end-to-end test.
#pragma once
#include <atomic>
#include <cstdlib>
#include <string>
#include <unistd.h>

// Where the build put the programs under test.
inline std::string testBinary(const char* name) {
    const char* dir = std::getenv("VIRELKAN_TEST_BIN");
    return std::string(dir && *dir ? dir : VIRELKAN_BUILD_DIR) + "/" + name;
}

// A socket scope no other test uses, and the same in this process (for the station's end).
inline std::string useUniqueScope(const char* tag) {
    static std::atomic<int> counter{0};
    std::string scope = std::string(tag) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    setenv("VIRELKAN_SOCKET_SCOPE", scope.c_str(), 1);
    return scope;
}
