// The request path allocates nothing: command 0 through the dispatcher, tracing off.
#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/support/frame.h"
#include "tests/support/agent_test.h"

namespace {
std::atomic<long> sAllocations{0};
}

// GCC says a sanitizer build with its own macros, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZER_OWNS_NEW 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZER_OWNS_NEW 1
#endif
#endif

#ifndef SANITIZER_OWNS_NEW
void* operator new(std::size_t size) {
    ++sAllocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// GCC takes free() after a replaced operator new for a mismatch; this operator new is malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
#define COUNTING_ALLOCATIONS 1
#endif

namespace {

class AllocationTest : public AgentTest {};

TEST_F(AllocationTest, VersionRequestAllocatesNothing) {
#ifndef COUNTING_ALLOCATIONS
    GTEST_SKIP() << "the sanitizers own operator new in this build";
#else
    testRegisterFun(0, testReserved);
    auto version = testFrame(0, {0});
    auto empty = testFrame(3, {0});
    static uint8_t rsp[2048];
    auto run = [&](const std::vector<uint8_t>& f) {
        return test_DoTest(f.data(), static_cast<int>(f.size()), rsp, sizeof rsp);
    };
    run(version);  // the first message opens the log and loads the properties
    long before = sAllocations.load();
    for (int i = 0; i < 100; ++i) {
        ASSERT_GT(run(version), 0);
        ASSERT_EQ(run(empty), -1);
    }
    EXPECT_EQ(sAllocations.load() - before, 0);
#endif
}

}  // namespace
