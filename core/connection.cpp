// The connection loop: connect to the daemon's socket, say hello, serve one frame per read.
#include "core/connection.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/dispatcher.h"
#include "core/le_bytes.h"
#include "core/trace.h"
#include "platform/sockets.h"

namespace {

constexpr const char* SOCKET_NAME = "eng_virelkan_sck";
constexpr const char HELLO[] = "ImVirelkan";
constexpr size_t HELLO_SIZE = sizeof HELLO - 1;  // sent without its terminator
constexpr int BLOCK_SIZE = 4096;
constexpr int RCV_SIZE = 2048;
constexpr int RSP_OFFSET = 2048;
constexpr int RSP_SIZE = BLOCK_SIZE - RSP_OFFSET;
constexpr int RCV_WAIT_MS = 30000;
constexpr int RESULT_WAIT_MS = 3000;
constexpr int RESPONSE_WAIT_MS = 4000;
constexpr useconds_t CONNECT_RETRY_US = 1000000;
constexpr short REVENTS_FAIL_MASK = POLLERR | POLLHUP | POLLNVAL;  // 0x38
constexpr uid_t SYSTEM_UID = 1000;
constexpr int MAX_SIGNAL = 65;

// The handler only records the signal; shut-down runs on the loop's thread, which the pipe
// wakes. Running it in the interrupted context could deadlock on the trace lock or race the
// driver's count.
volatile sig_atomic_t sPendingSignal[MAX_SIGNAL];
int sWakePipe[2] = {-1, -1};

void runPendingShutdown() {
    char drain[16];
    while (sWakePipe[0] >= 0 && read(sWakePipe[0], drain, sizeof drain) > 0) {
    }
    for (int sig = 1; sig < MAX_SIGNAL; ++sig) {
        if (!sPendingSignal[sig]) continue;
        sPendingSignal[sig] = 0;
        LOGW("%s(): On signal: %d\n", "signalProcess", sig);
        test_Deinit();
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

void signalProcess(int sig) {
    int saved = errno;
    if (sig > 0 && sig < MAX_SIGNAL) sPendingSignal[sig] = 1;
    if (sWakePipe[1] >= 0) {
        ssize_t ignored = write(sWakePipe[1], "s", 1);
        (void)ignored;
    }
    errno = saved;
}

int asynRead(int fd, uint8_t* buf, int size, int waitMs) {
    struct pollfd fds[2] = {{fd, POLLIN, 0}, {sWakePipe[0], POLLIN, 0}};
    errno = 0;
    int r = poll(fds, sWakePipe[0] >= 0 ? 2 : 1, waitMs);
    if (r > 0 && fds[0].revents == 0) return 0;  // only a signal to hand over: nothing received
    int ready = checkPoll(__func__, r, fds[0].revents, waitMs);
    if (ready != POLL_READY) return ready;
    ssize_t n;
    do {
        n = read(fd, buf, static_cast<size_t>(size));
    } while (n < 0 && errno == EINTR);
    LOGD("%s(): read %d bytes\n", __func__, static_cast<int>(n));
    return static_cast<int>(n);
}

int asynWrite(int fd, const void* data, int len, int waitMs) {
    struct pollfd pfd = {fd, POLLOUT, 0};
    errno = 0;
    int r = poll(&pfd, 1, waitMs);
    int ready = checkPoll(__func__, r, pfd.revents, waitMs);
    if (ready != POLL_READY) return ready;
    ssize_t n;
    do {
        n = write(fd, data, static_cast<size_t>(len));
    } while (n < 0 && errno == EINTR);
    LOGD("%s(): write %d bytes\n", __func__, static_cast<int>(n));
    return static_cast<int>(n);
}

int virelkan_main() {
    LOGD("%s(): ........ virelkan_main enter ........\n", __func__);
    // A daemon that hangs up must cost a failed write, not the process.
    signal(SIGPIPE, SIG_IGN);
    if (sWakePipe[0] < 0 && pipe2(sWakePipe, O_NONBLOCK | O_CLOEXEC) != 0) sWakePipe[0] = sWakePipe[1] = -1;

    if (test_Init() < 0) {
        test_Deinit();
        return -1;
    }
    uint8_t* block = static_cast<uint8_t*>(std::malloc(BLOCK_SIZE));  // held for the process's life
    if (block == nullptr) {
        test_Deinit();
        return -1;
    }
    uint8_t* rsp = block + RSP_OFFSET;

    for (;;) {
        runPendingShutdown();
        int sck = socket_local_client(SOCKET_NAME, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
        if (sck >= 0 && !peerAllowed(sck)) {
            close(sck);
            usleep(CONNECT_RETRY_US);
            continue;
        }
        int ret = sck >= 0 ? static_cast<int>(write(sck, HELLO, HELLO_SIZE)) : sck;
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
            runPendingShutdown();
            if (cnt == 0) continue;
            if (cnt < 0) {
                close(sck);
                break;
            }
            LOGD("%s(): rcv cnt = %d\n", __func__, cnt);
            int32_t r = test_DoTest(block, cnt, rsp, RSP_SIZE);
            uint8_t result[4];
            leWrite32(result, static_cast<uint32_t>(r));
            asynWrite(sck, result, sizeof result, RESULT_WAIT_MS);
            if (r > 0) asynWrite(sck, rsp, r, RESPONSE_WAIT_MS);
        }
    }
}
