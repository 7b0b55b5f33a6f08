// The trace file writer and the system-log capture thread.
#include "core/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/detached_thread.h"
#include "core/never_destroyed.h"
#include "core/unique_handle.h"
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

// One stream and one buffer for all threads: the lock keeps messages whole. Worker threads
// still log while the process exits, so the lock is never destroyed.
NeverDestroyed<std::mutex> sTraceLock;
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

// Called with sTraceLock held, only while no stream is open.
int dbgMsg2FileOpen(const char* path) {
    AT_ASSERT(sTraceFile == nullptr);
    UniqueFile f(platform::fopen(path, "a+"));
    if (!f) return 0;
    std::fseek(f.get(), 0, SEEK_END);
    if (std::ftell(f.get()) > TRACE_MAX_START_SIZE) f.reset(platform::fopen(path, "w"));
    sTraceFile = f.release();  // kept open for the life of the process
    return 0;
}

}  // namespace

void dbgMsg2File(const char* fmt, ...) {
    if (traceEnabled.load() == 0) return;
    std::lock_guard<std::mutex> lock(*sTraceLock);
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

void traceReset_for_testing() {
    std::lock_guard<std::mutex> lock(*sTraceLock);
    traceEnabled = 0;
    if (sTraceFile != nullptr) std::fclose(sTraceFile);
    sTraceFile = nullptr;
}

void logcatCapture(const char* path) {
    std::snprintf(sCapturePath, sizeof sCapturePath, "%s", path);
    if (int err = startDetachedThread(logcatThread, nullptr); err != 0)
        LOGE("%s(): cannot start the logcat capture (%d)\n", __func__, err);
}
