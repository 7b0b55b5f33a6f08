// Where the virtual handset keeps its system log: a ring of two halves, the newer one in
// dev/log/main and the older one beside it in dev/log/main.1, at most kLogRingBytes together.
#pragma once
#include <cstddef>

namespace vhandset {

constexpr const char* kLogDir = "/dev/log";
constexpr const char* kLogFile = "/dev/log/main";
constexpr const char* kLogOlderSuffix = ".1";
// The handset's main log buffer; the newer half is turned into the older one when it holds half.
constexpr size_t kLogRingBytes = 256 * 1024;

}  // namespace vhandset
