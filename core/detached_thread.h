// The agent's worker threads are created detached and never joined.
#pragma once

// Starts body(arg) on a new detached thread; 0 on success, the pthread error otherwise (pthread
// reports it as the result and leaves errno alone).
[[nodiscard]] int startDetachedThread(void* (*body)(void*), void* arg);

// For tests: the next start fails with this pthread error and starts nothing.
void detachedThreadFailNext_for_testing(int err);
