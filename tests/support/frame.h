// Builds request frames for tests and runs them through the dispatcher, as the loop does.
#pragma once
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

#include "core/dispatcher.h"
#include "core/wire.h"

// The daemon's four bytes are filled, as a real daemon's would be: the agent never reads them.
inline std::vector<uint8_t> testFrame(uint8_t cmd, std::vector<uint8_t> payload, uint8_t type = DIAG_TYPE_TEST) {
    size_t len = DIAG_HEADER_SIZE + payload.size();
    std::vector<uint8_t> f(len, 0);
    const uint8_t daemon[] = {0xAA, 0xBB, 0xCC, 0xDD};
    std::copy(std::begin(daemon), std::end(daemon), f.begin());
    f[DIAG_LEN_OFFSET] = static_cast<uint8_t>(len & 0xff);
    f[DIAG_LEN_OFFSET + 1] = static_cast<uint8_t>(len >> 8);
    f[DIAG_TYPE_OFFSET] = type;
    f[DIAG_SUBTYPE_OFFSET] = cmd;
    std::copy(payload.begin(), payload.end(), f.begin() + DIAG_HEADER_SIZE);
    return f;
}

struct Dispatched {
    int result;
    std::vector<uint8_t> rsp;  // the first result bytes of the response area, when result > 0
};

// The response area as in the agent's block.
inline Dispatched dispatch(const std::vector<uint8_t>& frame, int count = -1) {
    static uint8_t area[RESPONSE_AREA_SIZE];
    int n = count < 0 ? static_cast<int>(frame.size()) : count;
    int r = test_DoTest(frame.data(), n, area, sizeof area);
    Dispatched d{r, {}};
    if (r > 0) d.rsp.assign(area, area + r);
    return d;
}
