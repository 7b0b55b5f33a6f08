// How long something took, on the clock that never jumps.
#pragma once
#include <chrono>

namespace station {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace station
