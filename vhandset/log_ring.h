// Where the virtual handset keeps its system log and what its writers and followers share: a
// ring of two halves, the newer one in dev/log/main and the older one beside it in dev/log/main.1,
// at most kLogRingBytes together. Each half is a file of its full size, written through a shared
// mapping, so a line costs no system call; its text ends at the first NUL byte (the rest is room
// set aside). The state that writers in several processes and the logcat stand-in share is
// mapped from dev/log/main.state.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace vhandset {

constexpr const char* kLogDir = "/dev/log";
constexpr const char* kLogFile = "/dev/log/main";
constexpr const char* kLogOlderSuffix = ".1";
constexpr const char* kLogStateSuffix = ".state";
// The handset's main log buffer; the newer half is turned into the older one when it is full.
constexpr size_t kLogRingBytes = 256 * 1024;
constexpr size_t kLogHalfBytes = kLogRingBytes / 2;

// The newer half's position packs its text length and the ring's turns so far into one word, so
// that a follower never pairs a length with the wrong half.
constexpr uint32_t kLogUsedBits = 18;
static_assert(kLogHalfBytes < (1u << kLogUsedBits), "a half's length must fit its bits");
constexpr uint32_t logUsed(uint32_t position) { return position & ((1u << kLogUsedBits) - 1); }
constexpr uint32_t logTurns(uint32_t position) { return position >> kLogUsedBits; }
constexpr uint32_t logPosition(uint32_t turns, uint32_t used) { return (turns << kLogUsedBits) | used; }

// Only 32-bit words, so that a 32-bit agent and the 64-bit logcat stand-in see one layout.
struct LogShared {
    std::atomic<uint32_t> magic;      // kLogSharedMagic once set up
    std::atomic<uint32_t> lock;       // 0, or the holder's process id with kLogLockWaiters
    std::atomic<uint32_t> position;   // logPosition(turns, text bytes in the newer half)
    std::atomic<uint32_t> written;    // changes with each message; followers sleep on it
    std::atomic<uint32_t> followers;  // followers asleep on `written`
};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "shared between processes");

// The host path of the log's file kLogFile + suffix ("", kLogOlderSuffix or kLogStateSuffix) in
// the handset at root, resolved inside it like every handset path (followLast: a link in the last
// component is followed too); false with errno (ENOENT for one that would lead out of the root).
bool logFile(const std::string& root, const char* suffix, bool followLast, std::string* host);

// Maps the shared state of the log of the handset at root, setting it up when new. nullptr with
// errno when it cannot.
LogShared* mapLogShared(const std::string& root);
void unmapLogShared(LogShared* shared);
// Maps the newer half for writing, its file made at its full size when new or short; fresh makes
// a new, empty half. nullptr with errno when it cannot.
char* mapLogHalf(const std::string& root, bool fresh);
void unmapLogHalf(char* half);

// Whether the mapping (of the state or a half) was lost since the last look: its file was cut
// short under it, and the faulting access went to private zeros instead. Its owner unmaps it and
// maps the file again.
bool logMappingLost(const void* map);

// Writers of every process on the handset take this lock for a message, one thread of a process
// at a time. A holder that is no live writer of this log (it died, it is a zombie, its number went
// to a process that does not write the log, or the word is garbage) is taken over after a short
// wait, so nothing left in the word stops the log.
void logLock(LogShared* shared, uint32_t self);
void logUnlock(LogShared* shared);
// After a message: counts it and wakes the followers that sleep.
void logWritten(LogShared* shared);
// Follower side: sleeps until `written` is no longer `seen`; logWakeAll changes it and wakes all.
void logSleep(LogShared* shared, uint32_t seen);
void logWakeAll(LogShared* shared);

// A half's file at host opened for reading its text: without waiting, and only when it is a
// regular file no larger than a half; -1 with errno otherwise.
int openLogText(const std::string& host);
// Where a half's text ends in the bytes given: at the first NUL, else at their end.
size_t logTextEnd(const char* data, size_t size);
// Reads a half's text from fd, from *at up to `until` (SIZE_MAX: to the text's end), handing each
// piece to take and moving *at past it; false when take refuses a piece.
bool readLogText(int fd, size_t* at, size_t until, const std::function<bool(const char*, size_t)>& take);

}  // namespace vhandset
