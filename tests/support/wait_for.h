// Waits for a condition that another thread or process brings about, up to a deadline.
#pragma once
#include <chrono>
#include <thread>

// True as soon as pred() holds; false when it still does not after ms milliseconds.
template <typename Pred>
bool waitFor(Pred pred, int ms, int everyMs = 20) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(everyMs));
    }
    return true;
}
