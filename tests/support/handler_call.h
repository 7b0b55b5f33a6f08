// Calls a test handler the way the dispatcher does: a 2048-byte response area, prefilled with a
// marker byte so that a test sees exactly which bytes the handler wrote.
#pragma once
#include <cstdint>
#include <vector>

#include "core/dispatcher.h"

constexpr int kResponseArea = 2048;
constexpr uint8_t kUnwritten = 0xA5;

struct HandlerCall {
    int result = 0;
    std::vector<uint8_t> bytes;  // the first max(result, 0) bytes of the response area
    std::vector<uint8_t> area;   // the whole area, for checks that nothing else was written
};

inline HandlerCall callHandler(TestHandler handler, const std::vector<uint8_t>& payload) {
    HandlerCall c;
    c.area.assign(kResponseArea, kUnwritten);
    c.result = handler(payload.data(), static_cast<int>(payload.size()), c.area.data(), kResponseArea);
    if (c.result > 0 && c.result <= kResponseArea)
        c.bytes.assign(c.area.begin(), c.area.begin() + c.result);
    return c;
}
