// The system log of the virtual handset: logcat's time form in dev/log/main, a ring of a set size.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/log.h"
#include "vhandset/handset.h"
#include "vhandset/log_ring.h"

namespace {

constexpr size_t kLogMessageMax = 4096;  // the platform's log entry payload is about this size
constexpr size_t kLogHeadMax = 96;       // stamp, priority, tag and process id in front of a line
constexpr size_t kLogWriteMax = 16384;   // one write carries a message's lines up to this size

// Never destroyed: detached agent threads log while the process exits.
std::mutex& sLogLock = *new std::mutex;
int sLogFd = -1;
size_t sLogSize = 0;  // the newer half's size, as this process knows it
std::string& sLogHost = *new std::string;

// Formatted once and reused: the pid text until a fork, the date and time until the second turns.
pid_t sPid = 0;
char sPidText[16];
time_t sStampSecond = -1;
char sStampHead[48];  // "12-20 20:30:10."

const vhandset::ResetHook sReset([] {
    std::lock_guard<std::mutex> lock(sLogLock);
    if (sLogFd >= 0) ::close(sLogFd);
    sLogFd = -1;
    sLogSize = 0;
});

const int sForkHook = pthread_atfork(nullptr, nullptr, [] { sPid = 0; });

char priorityLetter(int prio) {
    static const char kLetters[] = "??VDIWEF";
    return prio >= 0 && prio < 8 ? kLetters[prio] : '?';
}

int logFd() {
    if (sLogFd < 0) {
        vhandset::makeDirs(vhandset::kLogDir);
        sLogHost = vhandset::hostPath(vhandset::kLogFile);
        sLogFd = ::open(sLogHost.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        struct ::stat st;
        sLogSize = sLogFd >= 0 && ::fstat(sLogFd, &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
    }
    return sLogFd;
}

// The ring: once the newer half is full it becomes the older one, and the oldest lines go.
void turnRing() {
    ::rename(sLogHost.c_str(), (sLogHost + vhandset::kLogOlderSuffix).c_str());
    ::close(sLogFd);
    sLogFd = -1;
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
    if (sPid == 0) {
        sPid = ::getpid();
        std::snprintf(sPidText, sizeof sPidText, "(%5d): ", static_cast<int>(sPid));
    }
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

void writeOut(int fd, const char* data, size_t len) {
    ssize_t n = ::write(fd, data, len);
    if (n > 0) sLogSize += static_cast<size_t>(n);
}

}  // namespace

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    int savedErrno = errno;  // callers log errno right after the call that set it
    char text[kLogMessageMax];
    std::vsnprintf(text, sizeof text, fmt, ap);

    std::lock_guard<std::mutex> lock(sLogLock);
    int fd = logFd();
    if (fd >= 0) {
        // Like logcat, a message with line breaks inside shows as one line per piece; all of them
        // go out in one write, so the log costs one system call per message.
        static char out[kLogWriteMax];
        char lineHead[kLogHeadMax];
        size_t headLen = head(lineHead, prio, tag ? tag : "");
        size_t used = 0;
        const char* piece = text;
        do {
            const char* end = std::strchr(piece, '\n');
            size_t len = end ? static_cast<size_t>(end - piece) : std::strlen(piece);
            if (used + headLen + len + 1 > sizeof out) {
                writeOut(fd, out, used);
                used = 0;
            }
            std::memcpy(out + used, lineHead, headLen);
            std::memcpy(out + used + headLen, piece, len);
            used += headLen + len;
            out[used++] = '\n';
            piece += len;
            if (*piece == '\n') ++piece;
        } while (*piece);
        writeOut(fd, out, used);
        if (sLogSize >= vhandset::kLogRingBytes / 2) turnRing();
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
