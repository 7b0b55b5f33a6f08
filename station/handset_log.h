// Reads a virtual handset's system log from the station's side: the newer half dev/log/main and
// the older half dev/log/main.1 beside it. The text of a half ends at its first NUL byte (the
// rest is room set aside for lines to come) or at the end of the file.
#pragma once
#include <cstddef>
#include <string>

namespace station {

// Where the log stands now: the newer half's text length. Lines written later start there.
size_t systemLogEnd(const std::string& root);
// The log's text written since `from` (a systemLogEnd of earlier), at most `max` bytes, the
// newest kept when there is more. When the log has turned since, what is left of the older
// half after `from` comes first.
std::string systemLogSince(const std::string& root, size_t from, size_t max);

}  // namespace station
