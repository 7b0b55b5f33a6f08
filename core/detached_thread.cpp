// Starting detached worker threads, for every module that has one.
#include "core/detached_thread.h"

#include <pthread.h>

int startDetachedThread(void* (*body)(void*), void* arg) {
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (r != 0) return r;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    r = pthread_create(&thread, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return r;
}
