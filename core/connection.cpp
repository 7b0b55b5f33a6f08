// The connection loop: connect to the daemon's socket, say hello, serve one frame per read.
#include "core/connection.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "core/detached_thread.h"
#include "core/dispatcher.h"
#include "core/le_bytes.h"
#include "core/trace.h"
#include "core/wire.h"
#include "platform/sockets.h"

namespace {

constexpr int BLOCK_SIZE = 4096;
constexpr int RCV_SIZE = REQUEST_FRAME_MAX;
constexpr int RSP_OFFSET = 2048;
constexpr int RSP_SIZE = BLOCK_SIZE - RSP_OFFSET;
static_assert(RSP_SIZE == RESPONSE_AREA_SIZE, "the response area the station expects");
constexpr int RCV_WAIT_MS = 30000;
constexpr int RESULT_WAIT_MS = 3000;
constexpr int RESPONSE_WAIT_MS = 4000;
constexpr useconds_t CONNECT_RETRY_US = 1000000;
constexpr short REVENTS_FAIL_MASK = POLLERR | POLLHUP | POLLNVAL;  // 0x38
constexpr uid_t SYSTEM_UID = 1000;
constexpr int MAX_SIGNAL = 65;
constexpr int STREAM_ENDED = -1;  // asynRead's count for an end of stream

// The handler only records the signal and wakes the signal thread, which runs the shut-down
// at once, whatever the loop's thread is doing (a handler, a reply write). Running it in the
// interrupted context could deadlock on the trace lock or race the driver's count; deferring it
// to the loop would leave a window in which the next delivery ends the process without it.
std::atomic<int> sPendingSignal[MAX_SIGNAL];
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler may only touch lock-free state");
int sWakePipe[2] = {-1, -1};

void runPendingShutdown() {
    for (int sig = 1; sig < MAX_SIGNAL; ++sig) {
        for (int n = sPendingSignal[sig].exchange(0); n > 0; --n) {
            LOGW("%s(): On signal: %d\n", "signalProcess", sig);
            test_Deinit();
        }
    }
}

// The signals whose shut-down the signal thread runs. Every other thread blocks them, so that the
// handler always runs on the signal thread: neither the loop's poll nor a reply write is cut
// short by one, and no thread that sits in a long call (the capture's shell) holds one back.
sigset_t shutdownSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGABRT);
    return set;
}

bool sSignalThread = false;  // set once by the loop's thread, before it serves

void* signalThread(void*) {
    sigset_t set = shutdownSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    struct pollfd pfd = {sWakePipe[0], POLLIN, 0};
    for (;;) {
        runPendingShutdown();
        if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return nullptr;
        char drain[16];
        while (read(sWakePipe[0], drain, sizeof drain) > 0) {
        }
    }
}

// Only the daemon's users may drive the handset's hardware: root, system, or our own user.
bool peerAllowed(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        LOGE("%s(): cannot check the peer: %s\n", __func__, std::strerror(errno));
        return false;
    }
    if (cred.uid == 0 || cred.uid == SYSTEM_UID || cred.uid == getuid()) return true;
    LOGE("%s(): refused peer pid %d uid %d\n", __func__, static_cast<int>(cred.pid),
         static_cast<int>(cred.uid));
    return false;
}

int64_t monotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// What both timed steps make of poll's answer for the socket: POLL_READY when it may be read
// or written, else the step's result (poll's failure, 0 for a time-out, -1 for error bits).
constexpr int POLL_READY = 1;
int checkPoll(const char* fn, int r, short revents, int waitMs) {
    if (r < 0) {
        LOGE("%s(): poll() error: %s\n", fn, std::strerror(errno));
        return r;
    }
    if (r == 0) {
        LOGI("poll() timeout: %d ms\n", waitMs);
        return 0;
    }
    if (revents & REVENTS_FAIL_MASK) {
        LOGE("%s(): poll() returned  success (%d), but with an unexpected revents bitmask: %#x\n", fn, r,
             revents);
        return -1;
    }
    return POLL_READY;
}

}  // namespace

void blockShutdownSignals() {
    sigset_t set = shutdownSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void signalProcess(int sig) {
    int saved = errno;
    if (sig > 0 && sig < MAX_SIGNAL) sPendingSignal[sig].fetch_add(1);
    if (sWakePipe[1] >= 0) {
        ssize_t ignored = write(sWakePipe[1], "s", 1);
        (void)ignored;
    }
    errno = saved;
}

int asynRead(int fd, uint8_t* buf, int size, int waitMs) {
    struct pollfd pfd = {fd, POLLIN, 0};
    errno = 0;
    int r = poll(&pfd, 1, waitMs);
    int ready = checkPoll(__func__, r, pfd.revents, waitMs);
    if (ready != POLL_READY) return ready;
    ssize_t n;
    do {
        n = read(fd, buf, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    LOGD("%s(): read %d bytes\n", __func__, static_cast<int>(n));
    // Readable with nothing to read is the end of the stream (a daemon that shut its sending
    // side): nothing more can arrive, so the connection is lost, not idle.
    if (n == 0) return STREAM_ENDED;
    return static_cast<int>(n);
}

int asynWrite(int fd, const void* data, int len, int waitMs) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    int done = 0;
    const int64_t deadline = monotonicMs() + waitMs;
    // A short write is completed within the same wait: a reply goes out whole or is cut off at a
    // point the caller knows.
    while (done < len) {
        struct pollfd pfd = {fd, POLLOUT, 0};
        int left = static_cast<int>(std::max<int64_t>(deadline - monotonicMs(), 0));
        errno = 0;
        int r = poll(&pfd, 1, left);
        int ready = checkPoll(__func__, r, pfd.revents, waitMs);
        if (ready != POLL_READY) return done > 0 && ready == 0 ? done : ready;
        ssize_t n;
        do {
            n = write(fd, p + done, static_cast<size_t>(len - done));
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        LOGD("%s(): write %d bytes\n", __func__, static_cast<int>(n));
        if (n < 0) return static_cast<int>(n);
        done += static_cast<int>(n);
    }
    return done;
}

int virelkan_main() {
    LOGD("%s(): ........ virelkan_main enter ........\n", __func__);
    // A daemon that hangs up must cost a failed write, not the process.
    signal(SIGPIPE, SIG_IGN);
    blockShutdownSignals();  // the workers started from here inherit it
    if (sWakePipe[0] < 0 && pipe2(sWakePipe, O_NONBLOCK | O_CLOEXEC) != 0) sWakePipe[0] = sWakePipe[1] = -1;

    if (test_Init() < 0) {
        test_Deinit();
        return -1;
    }
    sSignalThread = sWakePipe[0] >= 0 && startDetachedThread(signalThread, nullptr) == 0;
    if (!sSignalThread) {
        // Without it the loop's thread takes the signals and runs the shut-down between requests.
        LOGE("%s(): no signal thread: shut-down on a signal waits for the loop\n", __func__);
        sigset_t set = shutdownSignals();
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    // Held for the process's life, and zeroed once: a first short frame reads zeros, not junk.
    uint8_t* block = static_cast<uint8_t*>(std::calloc(1, BLOCK_SIZE));
    if (block == nullptr) {
        test_Deinit();
        return -1;
    }
    uint8_t* rsp = block + RSP_OFFSET;

    for (;;) {
        int sck = socket_local_client(AGENT_SOCKET_NAME, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
        if (sck >= 0 && !peerAllowed(sck)) {
            close(sck);
            usleep(CONNECT_RETRY_US);
            continue;
        }
        int ret = sck >= 0 ? static_cast<int>(write(sck, AGENT_HELLO, AGENT_HELLO_SIZE)) : sck;
        if (ret < 0) {
            LOGE("%s(): error: sck = %d, errno = %d\n", __func__, sck, errno);
            if (sck >= 0) close(sck);
            usleep(CONNECT_RETRY_US);
            continue;
        }
        LOGD("%s(): aha, im connect to server.\n", __func__);

        for (;;) {
            int cnt = asynRead(sck, block, RCV_SIZE, RCV_WAIT_MS);
            LOGD("%s(): virelkan_main rcv_cnt=%d,errno=%d\n", __func__, cnt, errno);
            if (!sSignalThread) runPendingShutdown();
            if (cnt == 0) continue;
            if (cnt < 0) {
                close(sck);
                break;
            }
            LOGD("%s(): rcv cnt = %d\n", __func__, cnt);
            int32_t r = test_DoTest(block, cnt, rsp, RSP_SIZE);
            uint8_t result[4];
            leWrite32(result, static_cast<uint32_t>(r));
            // Anything but a whole reply leaves the daemon reading the next one out of step, so
            // an unfinished reply costs the connection; the loop connects again.
            bool whole = asynWrite(sck, result, sizeof result, RESULT_WAIT_MS) == static_cast<int>(sizeof result);
            if (whole && r > 0) whole = asynWrite(sck, rsp, r, RESPONSE_WAIT_MS) == r;
            if (!whole) {
                LOGE("%s(): reply to cmd %d not written whole, connection dropped\n", __func__,
                     reinterpret_cast<const DiagHeader*>(block)->subtype);
                close(sck);
                break;
            }
        }
    }
}
