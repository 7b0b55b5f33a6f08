// Fuzzes the dispatch of one received frame: any bytes, any count up to the receive size.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/dispatcher.h"
#include "tests/fuzz/fresh_root.h"

namespace {
constexpr size_t kBlock = 4096;
constexpr size_t kReceive = 2048;
uint8_t sBlock[kBlock];
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    useFreshRootRemovedAtExit();
    testRegisterFun(0, testReserved);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t n = size < kReceive ? size : kReceive;
    std::memcpy(sBlock, data, n);  // the block is never cleared, as in the loop
    int r = test_DoTest(sBlock, static_cast<int>(n), sBlock + kReceive, kBlock - kReceive);
    if (r > static_cast<int>(kBlock - kReceive)) std::abort();  // a reply beyond the area
    return 0;
}
