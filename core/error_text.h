// An errno value as text, in the caller's buffer: strerror itself is not safe beside the
// agent's worker threads.
#pragma once
#include <cstddef>

// The text of err in buf (at most size bytes), or "error N" when there is none; the text.
const char* errorText(int err, char* buf, size_t size);
