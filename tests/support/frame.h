// Builds request frames for tests and runs them through the dispatcher, as the loop does.
#pragma once
#include <cstdint>
#include <vector>

#include "core/dispatcher.h"

inline std::vector<uint8_t> testFrame(uint8_t cmd, std::vector<uint8_t> payload, uint8_t type = 0x38) {
    size_t len = 8 + payload.size();
    std::vector<uint8_t> f = {0xAA, 0xBB, 0xCC, 0xDD, static_cast<uint8_t>(len & 0xff),
                              static_cast<uint8_t>(len >> 8), type, cmd};
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

struct Dispatched {
    int result;
    std::vector<uint8_t> rsp;  // the first result bytes of the response area, when result > 0
};

// The response area is 2048 bytes, as in the agent's block.
inline Dispatched dispatch(const std::vector<uint8_t>& frame, int count = -1) {
    static uint8_t area[2048];
    int n = count < 0 ? static_cast<int>(frame.size()) : count;
    int r = test_DoTest(frame.data(), n, area, sizeof area);
    Dispatched d{r, {}};
    if (r > 0) d.rsp.assign(area, area + r);
    return d;
}
