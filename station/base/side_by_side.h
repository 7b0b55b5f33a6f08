// Work on many handsets' files done by a few threads at once, not one handset after the other.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace station {

// Many small files per handset: the disk keeps a few writers busy, not a hundred.
constexpr size_t FILE_WORKERS = 16;

// Calls work(i) for every i below n, on up to `workers` threads, and returns when all are done.
// Each i is worked on once; work must not touch what another i's work touches.
template <typename Work>
void sideBySide(size_t n, size_t workers, Work work) {
    workers = std::min(n, workers);
    if (workers <= 1) {
        for (size_t i = 0; i < n; ++i) work(i);
        return;
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            for (size_t i; (i = next++) < n;) work(i);
        });
    for (auto& t : threads) t.join();
}

}  // namespace station
