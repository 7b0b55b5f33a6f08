// The virtual handset's system log as its writers and followers share it: the mapped halves, the
// shared state and its lock.
#include "vhandset/log_ring.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vhandset {
namespace {

constexpr uint32_t kLogSharedMagic = 0x564C4F47;  // "VLOG"
constexpr uint32_t kLogLockWaiters = 0x80000000u;
// A writer that waits this long for the lock looks whether its holder still lives.
constexpr long kLockCheckNs = 100 * 1000 * 1000;
constexpr size_t kSharedBytes = 4096;  // one page holds the state
constexpr size_t kLogReadChunk = 16384;

// The kernel's own time form for the futex call, on 32-bit and 64-bit builds alike.
struct FutexTime {
    long tv_sec;
    long tv_nsec;
};

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const FutexTime* timeout) {
    // Not the private form: the word lies in a file mapping that other processes share.
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

size_t logTextEnd(const char* data, size_t size) {
    const void* nul = std::memchr(data, '\0', size);
    return nul ? static_cast<size_t>(static_cast<const char*>(nul) - data) : size;
}

bool readLogText(int fd, size_t* at, size_t until, const std::function<bool(const char*, size_t)>& take) {
    char buf[kLogReadChunk];
    while (*at < until) {
        ssize_t n = ::pread(fd, buf, std::min(sizeof buf, until - *at), static_cast<off_t>(*at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return true;
        size_t text = logTextEnd(buf, static_cast<size_t>(n));
        if (text > 0 && !take(buf, text)) return false;
        *at += text;
        if (text < static_cast<size_t>(n)) return true;  // the room after the text
    }
    return true;
}

LogShared* mapLogShared(const std::string& hostLog) {
    int fd = ::open((hostLog + kLogStateSuffix).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    // The first to come sets it up; the others wait for that under the file's lock.
    void* map = MAP_FAILED;
    struct ::stat st;
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &st) == 0 &&
        (st.st_size >= static_cast<off_t>(kSharedBytes) || ::ftruncate(fd, kSharedBytes) == 0))
        map = ::mmap(nullptr, kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    LogShared* shared = map == MAP_FAILED ? nullptr : static_cast<LogShared*>(map);
    if (shared && shared->magic.load() != kLogSharedMagic) {
        // A log kept from before (a handset made earlier) goes on where its text ends.
        size_t used = 0;
        int log = ::open(hostLog.c_str(), O_RDONLY | O_CLOEXEC);
        if (log >= 0) {
            readLogText(log, &used, SIZE_MAX, [](const char*, size_t) { return true; });
            ::close(log);
        }
        shared->lock.store(0);
        shared->position.store(logPosition(0, static_cast<uint32_t>(std::min(used, kLogHalfBytes))));
        shared->written.store(0);
        shared->followers.store(0);
        shared->magic.store(kLogSharedMagic);
    }
    int saved = errno;
    // Unlocked by hand: the mapping keeps the open file, and with it the lock, past the close.
    ::flock(fd, LOCK_UN);
    ::close(fd);
    errno = saved;
    return shared;
}

void unmapLogShared(LogShared* shared) {
    if (shared) ::munmap(shared, kSharedBytes);
}

char* mapLogHalf(const std::string& hostLog, bool fresh) {
    int fd = ::open(hostLog.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0644);
    if (fd < 0) return nullptr;
    struct ::stat st;
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 &&
        (st.st_size >= static_cast<off_t>(kLogHalfBytes) || ::ftruncate(fd, kLogHalfBytes) == 0))
        map = ::mmap(nullptr, kLogHalfBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return map == MAP_FAILED ? nullptr : static_cast<char*>(map);
}

void unmapLogHalf(char* half) {
    if (half) ::munmap(half, kLogHalfBytes);
}

void logLock(LogShared* shared, uint32_t self) {
    uint32_t v = 0;
    if (shared->lock.compare_exchange_strong(v, self, std::memory_order_acquire)) return;
    for (;;) {
        if (v == 0) {
            // Taken with the waiters' mark kept: others may still sleep on it.
            if (shared->lock.compare_exchange_weak(v, self | kLogLockWaiters, std::memory_order_acquire)) return;
            continue;
        }
        if (!(v & kLogLockWaiters)) {
            if (!shared->lock.compare_exchange_weak(v, v | kLogLockWaiters)) continue;
            v |= kLogLockWaiters;
        }
        FutexTime wait = {0, kLockCheckNs};
        if (futex(&shared->lock, FUTEX_WAIT, v, &wait) < 0 && errno == ETIMEDOUT) {
            pid_t holder = static_cast<pid_t>(v & ~kLogLockWaiters);
            if (::kill(holder, 0) < 0 && errno == ESRCH &&
                shared->lock.compare_exchange_strong(v, self | kLogLockWaiters, std::memory_order_acquire))
                return;
        }
        v = shared->lock.load();
    }
}

void logUnlock(LogShared* shared) {
    if (shared->lock.exchange(0, std::memory_order_release) & kLogLockWaiters)
        futex(&shared->lock, FUTEX_WAKE, 1, nullptr);
}

void logWritten(LogShared* shared) {
    shared->written.fetch_add(1);
    if (shared->followers.load() != 0) futex(&shared->written, FUTEX_WAKE, INT_MAX, nullptr);
}

void logSleep(LogShared* shared, uint32_t seen) {
    shared->followers.fetch_add(1);
    // Counted as asleep before the last look, so a writer that adds a message after it wakes us.
    if (shared->written.load() == seen) futex(&shared->written, FUTEX_WAIT, seen, nullptr);
    shared->followers.fetch_sub(1);
}

void logWakeAll(LogShared* shared) {
    shared->written.fetch_add(1);  // a follower about to sleep sees the change and stays up
    futex(&shared->written, FUTEX_WAKE, INT_MAX, nullptr);
}

}  // namespace vhandset
