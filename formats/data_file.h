// Files read as data (a plan, a sound, a library, a setting) are opened without blocking and read
// only when they are regular files of a bounded size: a FIFO, a device or /dev/zero in their place
// never stalls or floods the reader.
#pragma once
#include <cstddef>
#include <string>

namespace formats {

// Opens path read-only without blocking; -1 with errno and *why (e.g. "is a directory", "is not a
// regular file", "is 2048 bytes, more than the 1024 it may hold") unless it is a regular file of at
// most maxBytes. followLast false refuses a link in the last component (ELOOP).
int openDataFile(const std::string& path, size_t maxBytes, std::string* why, bool followLast = true);

// The whole of such a file; false with errno and *why when it cannot be had.
bool readDataFile(const std::string& path, size_t maxBytes, std::string* bytes, std::string* why);

}  // namespace formats
