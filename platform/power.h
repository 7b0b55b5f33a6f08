// The platform's wake locks (legacy hardware library), as the agent calls them.
#pragma once

enum {
    PARTIAL_WAKE_LOCK = 1,
    FULL_WAKE_LOCK = 2,
};

// Returns a non-negative value when the lock is held, negative on failure.
int acquire_wake_lock(int lock, const char* id);
int release_wake_lock(const char* id);
