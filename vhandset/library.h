// Loading a shared library from a handset path: the file is checked before the dynamic loader
// maps it, so that a FIFO, an outsized file or a library cut short is refused instead of stalling
// or faulting the process.
#pragma once
#include <cstddef>
#include <string>

namespace vhandset {

constexpr size_t kLibraryMaxBytes = 64 * 1024 * 1024;

// dlopen of the library at handsetPath (resolved inside the root) with flags; nullptr with the
// reason in *why ("not a valid library (...)", "is not a regular file", the loader's own words).
void* openLibrary(const char* handsetPath, int flags, std::string* why);

}  // namespace vhandset
