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
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/unique_handle.h"
#include "formats/data_file.h"
#include "vhandset/paths.h"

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

// Each writing process marks itself a writer of the log with a shared lock on the byte of its
// process id in the state file, taken through an open file description of its own (an OFD lock):
// the kernel drops it when the process ends, whatever else it closes, and a child does not keep
// it, since the child closes its inherited copy. A lock holder is alive and writing only while its
// byte is marked. One entry per state mapping of this process.
struct WriterMark {
    LogShared* shared = nullptr;
    std::string statePath;
    int fd = -1;
    pid_t marked = 0;  // the process the mark was taken for (a fork child takes its own)
};
constexpr size_t kMappingsMax = 8;
std::mutex& sMarksLock = *new std::mutex;  // never destroyed: detached threads log while the process exits
WriterMark* const sMarks = new WriterMark[kMappingsMax];

const int sMarksForkHook = pthread_atfork(nullptr, nullptr, [] {
    // Alone in the child: its parent's marks are not its own.
    for (size_t i = 0; i < kMappingsMax; ++i) {
        if (sMarks[i].fd >= 0) ::close(sMarks[i].fd);
        sMarks[i].fd = -1;
        sMarks[i].marked = 0;
    }
});

bool lockByte(int fd, short type, int cmd, pid_t at, struct ::flock* out) {
    struct ::flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(at);
    fl.l_len = 1;
    int r = ::fcntl(fd, cmd, &fl);
    if (out) *out = fl;
    return r == 0;
}

// This process's mark on the mapping (taken now if it has none yet); the descriptor it is held
// through, -1 when none could be had.
int markWriter(LogShared* shared, pid_t self) {
    std::lock_guard<std::mutex> lock(sMarksLock);
    for (size_t i = 0; i < kMappingsMax; ++i) {
        WriterMark& m = sMarks[i];
        if (m.shared != shared) continue;
        if (m.marked == self && m.fd >= 0) return m.fd;
        if (m.fd < 0) m.fd = ::open(m.statePath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (m.fd >= 0 && lockByte(m.fd, F_RDLCK, F_OFD_SETLK, self, nullptr)) m.marked = self;
        return m.fd;
    }
    return -1;
}

// Whether the process the lock word names is a live writer of this log. This process's writers
// take the shared lock one at a time, so a word naming this process is left from an earlier
// holder of its number; a zero or negative number is garbage.
bool liveWriter(int markFd, pid_t holder) {
    if (holder <= 0 || holder == ::getpid()) return false;
    struct ::flock fl;
    if (markFd < 0 || !lockByte(markFd, F_WRLCK, F_OFD_GETLK, holder, &fl))
        return ::kill(holder, 0) == 0 || errno != ESRCH;  // no marks to go by: whether it lives
    return fl.l_type != F_UNLCK;
}

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const FutexTime* timeout) {
    // Not the private form: the word lies in a file mapping that other processes share.
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// The log's files are shared mappings, and a person may cut them short (": > dev/log/main")
// while they are written: a write past the file's new end faults with SIGBUS. The fault is taken
// here: the mapping's pages become private zeros, so the write completes, and the mapping is
// marked lost, so that its owner maps the file afresh after the message. A SIGBUS anywhere else
// goes on to the handler there was before.
//
// Nothing cheaper closes the race: a look at the file's size before each write costs a system
// call per line, and the file may still be cut between the look and the write.
//
// The fault is known by its address, or, when the address names none of the mappings (qemu-arm
// reports one a page past the access), by a mapping whose file is now shorter than it: each is
// taken over once, so a fault that is not the log's comes again and goes on as before.
struct Guarded {
    std::atomic<uintptr_t> start{0};
    std::atomic<size_t> bytes{0};
    std::atomic<bool> lost{false};
    std::atomic<int> fd{-1};  // the mapped file, for its size
};
constexpr uintptr_t kGuardFilling = 1;  // an entry being filled in
constexpr size_t kGuardedMax = 2 * kMappingsMax;
Guarded* const sGuarded = new Guarded[kGuardedMax];
struct sigaction sBusBefore;

// Whether the guarded mapping i is the one that faulted at `at` (byAddress), or else one whose
// file was cut under it and that was not taken over yet; if so, it is taken over.
bool takeOver(size_t i, uintptr_t at, bool byAddress) {
    uintptr_t start = sGuarded[i].start.load();
    size_t bytes = sGuarded[i].bytes.load();
    if (start == 0 || start == kGuardFilling) return false;
    if (byAddress && (at < start || at >= start + bytes)) return false;
    struct ::stat st;
    if (!byAddress && (sGuarded[i].lost.load() || ::fstat(sGuarded[i].fd.load(), &st) != 0 ||
                       st.st_size >= static_cast<off_t>(bytes)))
        return false;
    ::mmap(reinterpret_cast<void*>(start), bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1,
           0);
    sGuarded[i].lost.store(true);
    return true;
}

void onBus(int sig, siginfo_t* info, void* context) {
    uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (bool byAddress : {true, false})
        for (size_t i = 0; i < kGuardedMax; ++i)
            if (takeOver(i, at, byAddress)) return;
    if ((sBusBefore.sa_flags & SA_SIGINFO) && sBusBefore.sa_sigaction != nullptr) {
        sBusBefore.sa_sigaction(sig, info, context);
    } else if (sBusBefore.sa_handler != SIG_DFL && sBusBefore.sa_handler != SIG_IGN) {
        sBusBefore.sa_handler(sig);
    } else {
        ::signal(SIGBUS, SIG_DFL);  // the fault comes again on return, and ends the process
    }
}

// Guards the mapping of the file fd (kept, as a copy of its own, while guarded).
void guard(void* map, size_t bytes, int fd) {
    static const bool installed = [] {
        struct sigaction sa = {};
        sa.sa_sigaction = onBus;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        return ::sigaction(SIGBUS, &sa, &sBusBefore) == 0;
    }();
    (void)installed;
    for (size_t i = 0; i < kGuardedMax; ++i) {
        // Taken with a start that names no mapping, until the entry is whole.
        uintptr_t empty = 0;
        if (!sGuarded[i].start.compare_exchange_strong(empty, kGuardFilling)) continue;
        sGuarded[i].bytes.store(bytes);
        sGuarded[i].lost.store(false);
        sGuarded[i].fd.store(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        sGuarded[i].start.store(reinterpret_cast<uintptr_t>(map));
        return;
    }
}

void unguard(void* map) {
    for (size_t i = 0; i < kGuardedMax; ++i)
        if (sGuarded[i].start.load() == reinterpret_cast<uintptr_t>(map)) {
            sGuarded[i].start.store(0);
            int fd = sGuarded[i].fd.exchange(-1);
            if (fd >= 0) ::close(fd);
        }
}

// Only a regular file is mapped: a FIFO or a device in the log's place is refused.
bool regular(const struct ::stat& st) {
    if (S_ISREG(st.st_mode)) return true;
    errno = EINVAL;
    return false;
}

}  // namespace

bool logMappingLost(const void* map) {
    for (size_t i = 0; i < kGuardedMax; ++i)
        if (sGuarded[i].start.load() == reinterpret_cast<uintptr_t>(map)) return sGuarded[i].lost.exchange(false);
    return false;
}

int openLogText(const std::string& host) {
    std::string why;
    return formats::openDataFile(host, kLogHalfBytes, &why, false);
}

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

bool logFile(const std::string& root, const char* suffix, bool followLast, std::string* host) {
    return resolveInRoot(root, (std::string(kLogFile) + suffix).c_str(), followLast, host);
}

LogShared* mapLogShared(const std::string& root) {
    std::string statePath, hostLog;
    if (!logFile(root, kLogStateSuffix, true, &statePath)) return nullptr;
    // No link in the last component: one put there after the path was resolved is not followed.
    UniqueFd fd(::open(statePath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd) return nullptr;
    // The first to come sets it up; the others wait for that under the file's lock.
    void* map = MAP_FAILED;
    struct ::stat st;
    if (::flock(fd.get(), LOCK_EX) == 0 && ::fstat(fd.get(), &st) == 0 && regular(st) &&
        (st.st_size >= static_cast<off_t>(kSharedBytes) || ::ftruncate(fd.get(), kSharedBytes) == 0))
        map = ::mmap(nullptr, kSharedBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    LogShared* shared = map == MAP_FAILED ? nullptr : static_cast<LogShared*>(map);
    if (shared && shared->magic.load() != kLogSharedMagic) {
        // A log kept from before (a handset made earlier) goes on where its text ends.
        size_t used = 0;
        UniqueFd log(logFile(root, "", true, &hostLog) ? openLogText(hostLog) : -1);
        if (log) readLogText(log.get(), &used, SIZE_MAX, [](const char*, size_t) { return true; });
        shared->lock.store(0);
        shared->position.store(logPosition(0, static_cast<uint32_t>(std::min(used, kLogHalfBytes))));
        shared->written.store(0);
        shared->followers.store(0);
        shared->magic.store(kLogSharedMagic);
    }
    int saved = errno;
    // Unlocked by hand: the mapping keeps the open file, and with it the lock, past the close.
    ::flock(fd.get(), LOCK_UN);
    if (shared) guard(shared, kSharedBytes, fd.get());
    fd.reset();
    if (shared) {
        std::lock_guard<std::mutex> lock(sMarksLock);
        for (size_t i = 0; i < kMappingsMax; ++i)
            if (sMarks[i].shared == nullptr) {
                sMarks[i].shared = shared;
                sMarks[i].statePath = statePath;
                break;
            }
    }
    errno = saved;
    return shared;
}

void unmapLogShared(LogShared* shared) {
    if (shared == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(sMarksLock);
        for (size_t i = 0; i < kMappingsMax; ++i)
            if (sMarks[i].shared == shared) {
                if (sMarks[i].fd >= 0) ::close(sMarks[i].fd);
                sMarks[i] = WriterMark();
                break;
            }
    }
    unguard(shared);
    ::munmap(shared, kSharedBytes);
}

char* mapLogHalf(const std::string& root, bool fresh) {
    std::string hostLog;
    if (!logFile(root, "", true, &hostLog)) return nullptr;
    UniqueFd fd(
        ::open(hostLog.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (fresh ? O_TRUNC : 0), 0644));
    if (!fd) return nullptr;
    struct ::stat st;
    void* map = MAP_FAILED;
    if (::fstat(fd.get(), &st) == 0 && regular(st) &&
        (st.st_size >= static_cast<off_t>(kLogHalfBytes) || ::ftruncate(fd.get(), kLogHalfBytes) == 0))
        map = ::mmap(nullptr, kLogHalfBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return nullptr;
    guard(map, kLogHalfBytes, fd.get());
    return static_cast<char*>(map);
}

void unmapLogHalf(char* half) {
    if (half == nullptr) return;
    unguard(half);
    ::munmap(half, kLogHalfBytes);
}

void logLock(LogShared* shared, uint32_t self) {
    // Marked before it may hold the lock, so that no waiter takes a live holder's lock over.
    int markFd = markWriter(shared, static_cast<pid_t>(self));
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
            // Whatever the word says (a process gone, a zombie, a number now another process's,
            // garbage), a holder that is no live writer of this log is taken over.
            pid_t holder = static_cast<pid_t>(v & ~kLogLockWaiters);
            if (!liveWriter(markFd, holder) &&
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
