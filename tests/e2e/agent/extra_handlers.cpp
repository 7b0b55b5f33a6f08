// The agent with one extra handler in an empty slot (command 4 answers five bytes), for the
// end-to-end reply tests. start-up is wrapped at link time; no agent source changes.
#include <cstring>

#include "core/dispatcher.h"

namespace {
int answerFive(const uint8_t*, int, uint8_t* rsp, int) {
    std::memcpy(rsp, "\x01\x02\x03\x04\x05", 5);
    return 5;
}
}  // namespace

extern "C" int __real__Z9test_Initv();
extern "C" int __wrap__Z9test_Initv() {
    int r = __real__Z9test_Initv();
    testRegisterFun(4, answerFive);
    return r;
}
