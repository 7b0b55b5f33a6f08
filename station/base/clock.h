// How long something took, on the clock that never jumps, and the local time as text.
#pragma once
#include <chrono>
#include <ctime>
#include <string>

namespace station {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Milliseconds since 1970 (UTC), for a time that stands in a record.
inline long long epochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The local time now in strftime's format (short formats: at most 63 characters).
inline std::string localTimeText(const char* format) {
    std::time_t t = std::time(nullptr);
    struct tm tm;
    localtime_r(&t, &tm);
    char b[64];
    return std::strftime(b, sizeof b, format, &tm) > 0 ? b : "";
}

}  // namespace station
