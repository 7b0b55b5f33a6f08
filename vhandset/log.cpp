// The system log of the virtual handset: logcat's time form in dev/log/main, a ring of a set size
// written through a shared mapping, so that a message costs no system call.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "platform/log.h"
#include "vhandset/handset.h"
#include "vhandset/log_ring.h"

namespace {

constexpr size_t kLogMessageMax = 4096;  // the platform's log entry payload is about this size
constexpr size_t kLogHeadMax = 96;       // stamp, priority, tag and process id in front of a line
constexpr size_t kLogWriteMax = 16384;   // a message's lines are put in the log in pieces of this size

// Never destroyed: detached agent threads log while the process exits.
std::mutex& sLogLock = *new std::mutex;  // this process's threads; the shared lock is for processes
std::string& sLogRoot = *new std::string;  // the handset whose log is mapped
vhandset::LogShared* sShared = nullptr;
char* sHalf = nullptr;    // the newer half as this process has it mapped
uint32_t sHalfTurns = 0;  // the turn of the ring that mapping belongs to

// Formatted once and reused: the pid text until a fork, the date and time until the second turns.
pid_t sPid = 0;
char sPidText[16];
time_t sStampSecond = -1;
char sStampHead[48];  // "12-20 20:30:10."

const vhandset::ResetHook sReset([] {
    std::lock_guard<std::mutex> lock(sLogLock);
    vhandset::unmapLogHalf(sHalf);
    vhandset::unmapLogShared(sShared);
    sHalf = nullptr;
    sShared = nullptr;
});

const int sForkHook = pthread_atfork(nullptr, nullptr, [] { sPid = 0; });

char priorityLetter(int prio) {
    static const char kLetters[] = "??VDIWEF";
    return prio >= 0 && prio < 8 ? kLetters[prio] : '?';
}

pid_t self() {
    if (sPid == 0) {
        sPid = ::getpid();
        std::snprintf(sPidText, sizeof sPidText, "(%5d): ", static_cast<int>(sPid));
    }
    return sPid;
}

bool logReady() {
    if (sShared == nullptr) {
        vhandset::makeDirs(vhandset::kLogDir);
        sLogRoot = vhandset::root();
        sShared = vhandset::mapLogShared(sLogRoot);
    }
    return sShared != nullptr;
}

// The newer half of the turn `position` names, mapped again when another process turned it.
bool halfFor(uint32_t position) {
    if (sHalf != nullptr && vhandset::logTurns(position) == sHalfTurns) return true;
    vhandset::unmapLogHalf(sHalf);
    sHalf = vhandset::mapLogHalf(sLogRoot, false);
    sHalfTurns = vhandset::logTurns(position);
    return sHalf != nullptr;
}

// A new, empty newer half, as the next turn of the ring. keepOlder: the full half becomes the
// older one and the oldest lines go (the ring turns); else the cleared half's name is taken by a
// new file, so that a follower still reading the cleared one finishes it and takes the new one
// from its start.
bool newHalf(uint32_t* position, bool keepOlder) {
    std::string newer, older;  // the names themselves: a link there is moved, not followed
    if (vhandset::logFile(sLogRoot, "", false, &newer)) {
        if (!keepOlder) ::unlink(newer.c_str());
        else if (vhandset::logFile(sLogRoot, vhandset::kLogOlderSuffix, false, &older))
            ::rename(newer.c_str(), older.c_str());
    }
    vhandset::unmapLogHalf(sHalf);
    sHalf = vhandset::mapLogHalf(sLogRoot, true);
    sHalfTurns = vhandset::logTurns(*position) + 1;
    *position = vhandset::logPosition(sHalfTurns, 0);
    sShared->position.store(*position, std::memory_order_release);
    return sHalf != nullptr;
}

// One message's lines into the log, whole; under both locks.
void put(const char* data, size_t len) {
    uint32_t position = sShared->position.load(std::memory_order_acquire);
    if (!halfFor(position)) return;
    if (vhandset::logUsed(position) + len > vhandset::kLogHalfBytes && !newHalf(&position, true)) return;
    uint32_t used = vhandset::logUsed(position);
    std::memcpy(sHalf + used, data, len);
    if (vhandset::logMappingLost(sHalf)) {
        // Someone cleared the half under us (the write went to private zeros): the message
        // starts a new one.
        if (!newHalf(&position, false)) return;
        used = 0;
        std::memcpy(sHalf, data, len);
    }
    sShared->position.store(vhandset::logPosition(sHalfTurns, used + static_cast<uint32_t>(len)),
                            std::memory_order_release);
}

// Takes the lock that the writers of all processes share. A shared state that was cut short under
// us (the access went to private zeros) is mapped afresh first, and set up again from the text.
bool lockShared() {
    vhandset::logLock(sShared, static_cast<uint32_t>(self()));
    if (!vhandset::logMappingLost(sShared)) return true;
    vhandset::unmapLogShared(sShared);
    sShared = vhandset::mapLogShared(sLogRoot);
    if (sShared == nullptr) return false;
    vhandset::logLock(sShared, static_cast<uint32_t>(self()));
    return true;
}

// "MM-DD HH:MM:SS.mmm " into out (19 characters); the date and time are formatted once a second.
void stamp(char* out) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != sStampSecond) {
        struct tm tm;
        localtime_r(&ts.tv_sec, &tm);
        std::snprintf(sStampHead, sizeof sStampHead, "%02d-%02d %02d:%02d:%02d.", tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec);
        sStampSecond = ts.tv_sec;
    }
    std::memcpy(out, sStampHead, 15);
    int ms = static_cast<int>(ts.tv_nsec / 1000000);
    out[15] = static_cast<char>('0' + ms / 100);
    out[16] = static_cast<char>('0' + ms / 10 % 10);
    out[17] = static_cast<char>('0' + ms % 10);
    out[18] = ' ';
}

// The head of every line of one message: "MM-DD HH:MM:SS.mmm P/TAG( PID): ".
size_t head(char* out, int prio, const char* tag) {
    self();
    stamp(out);
    size_t n = 19;
    out[n++] = priorityLetter(prio);
    out[n++] = '/';
    size_t tagLen = std::min(std::strlen(tag), kLogHeadMax - 40);
    std::memcpy(out + n, tag, tagLen);
    n += tagLen;
    size_t pidLen = std::strlen(sPidText);
    std::memcpy(out + n, sPidText, pidLen);
    return n + pidLen;
}

}  // namespace

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    int savedErrno = errno;  // callers log errno right after the call that set it
    char text[kLogMessageMax];
    std::vsnprintf(text, sizeof text, fmt, ap);

    std::lock_guard<std::mutex> lock(sLogLock);
    if (logReady()) {
        // Like logcat, a message with line breaks inside shows as one line per piece.
        static char out[kLogWriteMax];
        char lineHead[kLogHeadMax];
        size_t headLen = head(lineHead, prio, tag ? tag : "");
        if (!lockShared()) {
            errno = savedErrno;
            return 1;
        }
        size_t used = 0;
        const char* piece = text;
        do {
            const char* end = std::strchr(piece, '\n');
            size_t len = end ? static_cast<size_t>(end - piece) : std::strlen(piece);
            if (used + headLen + len + 1 > sizeof out) {
                put(out, used);
                used = 0;
            }
            std::memcpy(out + used, lineHead, headLen);
            std::memcpy(out + used + headLen, piece, len);
            used += headLen + len;
            out[used++] = '\n';
            piece += len;
            if (*piece == '\n') ++piece;
        } while (*piece);
        put(out, used);
        vhandset::logUnlock(sShared);
        vhandset::logWritten(sShared);
        if (vhandset::logMappingLost(sShared)) {  // cut short while we wrote: mapped again next time
            vhandset::unmapLogShared(sShared);
            sShared = nullptr;
        }
    }
    errno = savedErrno;
    return 1;
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = __android_log_vprint(prio, tag, fmt, ap);
    va_end(ap);
    return r;
}
