// Starting detached worker threads, for every module that has one.
#include "core/detached_thread.h"

#include <atomic>
#include <pthread.h>

namespace {
// Zero means no failure is armed. It is atomic because the thread that arms it need not be the one
// that starts a worker.
std::atomic<int> sFailNext{0};
}  // namespace

void detachedThreadFailNext_for_testing(int err) { sFailNext = err; }

int startDetachedThread(void* (*body)(void*), void* arg) {
    // The exchange reads and clears in one step, so an armed error fails exactly one start and the
    // next goes through.
    if (int err = sFailNext.exchange(0)) return err;
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r != 0) return r;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    r = pthread_create(&thread, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return r;
}
