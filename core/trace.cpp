// The trace file writer and the system-log capture thread.
#include "core/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <pthread.h>

#include "platform/handset_io.h"

std::atomic<int> traceEnabled{0};

namespace {

constexpr const char* TRACE_DIR = "/data";
constexpr const char* TRACE_FILE = "virelkan.log";
constexpr size_t TRACE_PATH_SIZE = 128;
constexpr size_t TRACE_BUF_SIZE = 4096;
constexpr size_t TRACE_FORMAT_LIMIT = 4090;  // at most 4089 characters and the NUL
constexpr long TRACE_MAX_START_SIZE = 0x80000;  // cut back to empty when larger at first write
constexpr size_t CAPTURE_PATH_MAX = 64;
constexpr size_t SHELL_CMD_SIZE = 128;

// One stream and one buffer for all threads: the lock keeps messages whole.
std::mutex sTraceLock;
FILE* sTraceFile = nullptr;
char sTraceBuf[TRACE_BUF_SIZE];

char sCapturePath[CAPTURE_PATH_MAX + 1];

void* logcatThread(void*) {
    char cmd[SHELL_CMD_SIZE];
    std::snprintf(cmd, sizeof cmd, "rm %s", sCapturePath);
    platform::system(cmd);
    std::snprintf(cmd, sizeof cmd, "logcat -v time -f %s", sCapturePath);
    platform::system(cmd);  // lasts as long as logcat does
    return nullptr;
}

}  // namespace

// Called with sTraceLock held, only while no stream is open.
int dbgMsg2FileOpen(const char* path) {
    AT_ASSERT(sTraceFile == nullptr);
    FILE* f = platform::fopen(path, "a+");
    if (f == nullptr) return 0;
    std::fseek(f, 0, SEEK_END);
    if (std::ftell(f) > TRACE_MAX_START_SIZE) {
        std::fclose(f);
        f = platform::fopen(path, "w");
    }
    sTraceFile = f;
    return 0;
}

void dbgMsg2File(const char* fmt, ...) {
    if (traceEnabled.load() == 0) return;
    std::lock_guard<std::mutex> lock(sTraceLock);
    if (traceEnabled.load() == 0) return;
    if (sTraceFile == nullptr) {
        char path[TRACE_PATH_SIZE];
        std::snprintf(path, sizeof path, "%s/%s", TRACE_DIR, TRACE_FILE);
        dbgMsg2FileOpen(path);
    }
    if (sTraceFile == nullptr) return;  // the next message tries again

    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(sTraceBuf, TRACE_FORMAT_LIMIT, fmt, ap);
    va_end(ap);
    size_t len = n < 0 ? 0 : std::min(static_cast<size_t>(n), TRACE_FORMAT_LIMIT - 1);
    if (len == 0 || (sTraceBuf[len - 1] != '\n' && sTraceBuf[len - 1] != '\r')) sTraceBuf[len++] = '\n';
    sTraceBuf[len] = '\0';
    std::fwrite(sTraceBuf, 1, len, sTraceFile);
    std::fflush(sTraceFile);
}

void logcatCapture(const char* path) {
    std::snprintf(sCapturePath, sizeof sCapturePath, "%s", path);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    pthread_create(&thread, &attr, logcatThread, nullptr);
    pthread_attr_destroy(&attr);
}
