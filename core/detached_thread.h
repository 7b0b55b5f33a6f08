// The agent's worker threads are created detached and never joined.
#pragma once

// Starts body(arg) on a new detached thread; 0 on success, the pthread error otherwise.
int startDetachedThread(void* (*body)(void*), void* arg);
