// Reads a virtual handset's system log from the station's side: the newer half dev/log/main and
// the older half dev/log/main.1 beside it. The text of a half ends at its first NUL byte (the
// rest is room set aside for lines to come) or at the end of the file.
#pragma once
#include <cstddef>
#include <string>

namespace station {

// Where the log stands: the newer half's text length, and which file that half is (the ring
// turns by renaming it), so that a later read knows whether the ring has turned since.
struct LogMark {
    size_t at = 0;
    unsigned long long half = 0;  // the newer half's inode; 0 when there was none
};
LogMark systemLogEnd(const std::string& root);
// The log's text written since `from` (a systemLogEnd of earlier), at most `max` bytes, the
// newest kept when there is more. When the log has turned since, what is left of the older
// half after the mark comes first.
std::string systemLogSince(const std::string& root, const LogMark& from, size_t max);

}  // namespace station
