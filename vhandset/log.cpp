// The system log of the virtual handset: one line per message in dev/log/main, logcat's time form.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/time.h>
#include <unistd.h>

#include "platform/log.h"
#include "vhandset/handset.h"

namespace {

constexpr size_t kLogMessageMax = 4096;  // the platform's log entry payload is about this size
constexpr size_t kLogLineMax = kLogMessageMax + 128;
constexpr const char* kLogFile = "/dev/log/main";

std::mutex sLogLock;
int sLogFd = -1;

const vhandset::ResetHook sReset([] {
    std::lock_guard<std::mutex> lock(sLogLock);
    if (sLogFd >= 0) ::close(sLogFd);
    sLogFd = -1;
});

char priorityLetter(int prio) {
    static const char kLetters[] = "??VDIWEF";
    return prio >= 0 && prio < 8 ? kLetters[prio] : '?';
}

int logFd() {
    if (sLogFd < 0) {
        vhandset::makeDirs("/dev/log");
        std::string file = vhandset::hostPath(kLogFile);
        sLogFd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    return sLogFd;
}

}  // namespace

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
    int savedErrno = errno;  // callers log errno right after the call that set it
    char text[kLogMessageMax];
    std::vsnprintf(text, sizeof text, fmt, ap);

    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d-%02d %02d:%02d:%02d.%03d", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));

    // Like logcat, a message with line breaks inside shows as one line per piece.
    std::lock_guard<std::mutex> lock(sLogLock);
    int fd = logFd();
    const char* piece = text;
    do {
        if (fd < 0) break;
        const char* end = std::strchr(piece, '\n');
        size_t len = end ? static_cast<size_t>(end - piece) : std::strlen(piece);
        char line[kLogLineMax];
        int n = std::snprintf(line, sizeof line, "%s %c/%s(%5d): %.*s\n", stamp, priorityLetter(prio),
                              tag, static_cast<int>(::getpid()), static_cast<int>(len), piece);
        if (n > 0) {
            ssize_t ignored = ::write(fd, line, std::min(static_cast<size_t>(n), sizeof line - 1));
            (void)ignored;
        }
        piece += len;
        if (*piece == '\n') ++piece;
    } while (*piece);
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
