// One lock for all of the station's drawing: handsets run side by side on threads, and cairo's
// shared caches (fonts, the PNG writer) are not to be entered from two of them at once.
#pragma once
#include <mutex>

namespace station {

inline std::mutex& cairoLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: a handset thread may still draw at exit
    return *lock;
}

}  // namespace station
