// The keypad monitor and test: device search by name, the input thread, the last key record.
#include "input/keypad.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <cstddef>
#include <fcntl.h>
#include <linux/input.h>
#include <mutex>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/detached_thread.h"
#include "core/dispatcher.h"
#include "core/le_bytes.h"
#include "core/never_destroyed.h"
#include "core/trace.h"
#include "core/unique_handle.h"
#include "core/wire.h"
#include "driver/test_driver.h"
#include "platform/handset_abi.h"
#include "platform/handset_io.h"

namespace {

constexpr const char* EVENT_PATH_PREFIX = "/dev/input/event";
constexpr char FIRST_EVENT_CHAR = '0';
constexpr char LAST_EVENT_CHAR = '?';
constexpr size_t PATH_SIZE = 128;
constexpr size_t NAME_QUERY_SIZE = 32;  // what EVIOCGNAME_32 asks for
constexpr size_t READ_BUFFER_SIZE = 1024;
constexpr int THREAD_WAIT_MS = 2000;
constexpr int CLOSE_WAIT_S = 3;
constexpr uint16_t EV_KEY_TYPE = 1;
constexpr size_t EVENT_TYPE_OFFSET = 8;
constexpr size_t EVENT_CODE_OFFSET = 10;
// The kernel's input_event: a timeval of two longs, then type, code and value. The handset's is
// 16 bytes; the PC's own is 24 (8-byte longs), with the same tail after the time.
static_assert(handsetLayout(sizeof(input_event), INPUT_EVENT_SIZE), "input_event is 16 bytes on the handset");
static_assert(handsetLayout(offsetof(input_event, type), EVENT_TYPE_OFFSET), "input_event type offset");
static_assert(handsetLayout(offsetof(input_event, code), EVENT_CODE_OFFSET), "input_event code offset");
static_assert(sizeof(input_event) - offsetof(input_event, type) == INPUT_EVENT_SIZE - EVENT_TYPE_OFFSET &&
                  offsetof(input_event, code) - offsetof(input_event, type) == EVENT_CODE_OFFSET - EVENT_TYPE_OFFSET,
              "type, code and value close every input event");
static_assert(EV_KEY_TYPE == EV_KEY && EVIOCGNAME_32 == EVIOCGNAME(NAME_QUERY_SIZE), "the kernel's input numbers");
constexpr uint16_t NO_KEY = 0xFFFF;
constexpr KpdKeyInfo NO_KEY_INFO = {NO_KEY, NO_KEY, NO_KEY, 0};

constexpr uint8_t KPD_OPEN = 1;
constexpr uint8_t KPD_READ = 2;
constexpr uint8_t KPD_CLOSE = 3;

// kpdFd and inputRun are read by the input thread while the loop's thread changes them.
std::atomic<int> kpdFd{-1};
std::atomic<int> inputRun{0};
// sKpdLock guards lastKeyInfo (copied whole, never seen half written) and sThreadAlive, the
// hand-over of the thread's end to inputClose.
// Never destroyed: the detached thread may still signal while the process exits.
NeverDestroyed<std::mutex> sKpdLock;
NeverDestroyed<std::condition_variable> sKpdExit;
// Wakes a failed pass's wait early when the keypad is closed.
NeverDestroyed<std::condition_variable> sKpdWake;
KpdKeyInfo lastKeyInfo = {0, 0, 0, 0};
bool sThreadAlive = false;

int inputKPDWaitKeyPress(KpdKeyInfo* info, int timeoutMs);

void* inputThread(void*) {
    FUN_ENTER();
    for (;;) {
        {
            // Deciding to end under the lock lets inputOpen see a thread that still runs and
            // keep it, instead of starting a second one.
            std::lock_guard<std::mutex> lock(*sKpdLock);
            if (inputRun.load() == 0) {
                sThreadAlive = false;
                sKpdExit->notify_all();
                break;
            }
        }
        KpdKeyInfo info;
        auto passStart = std::chrono::steady_clock::now();
        int r = inputKPDWaitKeyPress(&info, THREAD_WAIT_MS);
        std::unique_lock<std::mutex> lock(*sKpdLock);
        if (r < 0)
            lastKeyInfo.key = NO_KEY;
        else
            lastKeyInfo = info;
        // A pass that fails at once (end of file, an error with no event) would otherwise be
        // retried at once, for ever: it takes its whole poll interval, as a timed-out one does.
        if (r < 0)
            sKpdWake->wait_until(lock, passStart + std::chrono::milliseconds(THREAD_WAIT_MS),
                                 [] { return inputRun.load() == 0; });
    }
    FUN_EXIT();
    return nullptr;
}

int inputKPDGetKeyInfo(KpdKeyInfo* info) {
    std::lock_guard<std::mutex> lock(*sKpdLock);
    *info = lastKeyInfo;
    return info->key;
}

int openInputDev() {
    for (char c = FIRST_EVENT_CHAR; c <= LAST_EVENT_CHAR; ++c) {
        char path[PATH_SIZE];
        std::snprintf(path, sizeof path, "%s%c", EVENT_PATH_PREFIX, c);
        LOGD("%s(): input evt name = %s\n", __func__, path);
        struct stat st;
        if (platform::stat(path, &st) != 0) {
            LOGE("%s(): stat '%s' error!\n", __func__, path);
            return -1;
        }
        UniqueFd fd(platform::open(path, O_RDONLY));
        if (!fd) {
            LOGW("%s(): Failed to open %s, %s\n", __func__, path, std::strerror(errno));
            continue;
        }
        // One byte beyond the query: the device fills up to 32 bytes and need not terminate.
        char name[NAME_QUERY_SIZE + 1] = {};
        int n = platform::ioctl(fd.get(), EVIOCGNAME_32, name);
        if (n > 0 && std::strncmp(name, KPD_DEVICE_NAME, std::strlen(KPD_DEVICE_NAME)) == 0) {
            LOGI("open '%s' OK\n", KPD_DEVICE_NAME);
            return fd.release();
        }
        LOGW("%s(): input evt name = %s, dev name = %s\n", __func__, path, name);
    }
    return -1;
}

int inputOpen() {
    AT_ASSERT(kpdFd.load() == -1);
    if (kpdFd.load() >= 0) {
        // Opening again would lose the open descriptor and start a second thread.
        LOGW("%s(): keypad '%s' already opened\n", __func__, KPD_DEVICE_NAME);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(*sKpdLock);
        lastKeyInfo.key = NO_KEY;
    }
    int fd = openInputDev();
    if (fd >= 0 && fcntl(fd, F_SETFL, O_NONBLOCK) != 0)
        LOGE("%s(): fcntl: set to nonblock error: %s!\n", __func__, std::strerror(errno));
    kpdFd.store(fd);
    if (fd < 0) {
        LOGE("%s(): open keypad '%s' fail!\n", __func__, KPD_DEVICE_NAME);
        return -1;
    }
    drvOpen();
    std::lock_guard<std::mutex> lock(*sKpdLock);
    inputRun.store(1);
    // A thread whose close timed out is still there and carries on.
    if (!sThreadAlive && startDetachedThread(inputThread, nullptr) == 0) sThreadAlive = true;
    return 0;
}

int pollInputDev(int fd, int timeoutMs) {
    struct pollfd pfd = {fd, POLLIN, 0};
    int r = poll(&pfd, 1, timeoutMs);
    if (r > 0) return (pfd.revents & POLLIN) ? 0 : -2;
    if (r == 0)
        LOGW("%s(): poll timeout (%d ms)\n", __func__, timeoutMs);
    else
        LOGE("%s(): poll error: %s\n", __func__, std::strerror(errno));
    return -1;
}

int inputKPDWaitKeyPress(KpdKeyInfo* info, int timeoutMs) {
    AT_ASSERT(info != nullptr);
    if (info == nullptr) return -1;
    *info = NO_KEY_INFO;
    int fd = kpdFd.load();
    if (fd < 0) {
        LOGE("%s(): keypad '%s' unopened!\n", __func__, KPD_DEVICE_NAME);
        return -1;
    }
    if (pollInputDev(fd, timeoutMs) < 0) return -2;
    uint8_t buf[READ_BUFFER_SIZE];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
        int err = errno;
        if (err != EAGAIN && err != EINTR) LOGW("%s(): could not get event (errno=%d)", __func__, err);
        return -3;
    }
    if (n == 0) {  // an input device never ends; nothing more will come from this one
        LOGW("%s(): could not get event (end of file)", __func__);
        return -3;
    }
    if (n % INPUT_EVENT_SIZE != 0) {
        LOGE("%s(): could not get event (wrong size: %d)", __func__, static_cast<int>(n));
        return -4;
    }
    for (ssize_t off = 0; off < n; off += INPUT_EVENT_SIZE) {
        if (leRead16(buf + off + EVENT_TYPE_OFFSET) != EV_KEY_TYPE) continue;
        uint16_t code = leRead16(buf + off + EVENT_CODE_OFFSET);
        info->key = code;
        // The driver fills the three fields; signed and unsigned 16-bit views may alias.
        drvGetKpdInfo(code, reinterpret_cast<int16_t*>(&info->row), reinterpret_cast<int16_t*>(&info->col),
                      reinterpret_cast<int16_t*>(&info->gio));
        LOGD("%s(): row = %d, col = %d, gio = %d\n", __func__, info->row, info->col, info->gio);
    }
    LOGI("KPD: key = %d\n", info->key);
    return info->key;
}

// Asks the input thread to end and waits for it, bounded; fn names the caller in the message.
void stopInputThread(const char* fn) {
    if (inputRun.load() == 0) return;
    std::unique_lock<std::mutex> lock(*sKpdLock);
    inputRun.store(0);
    sKpdWake->notify_all();
    // A full 3 s from now: rounded down to a whole second it could end before one 2000 ms
    // pass does, and the descriptor would be closed under a thread still polling it.
    auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(CLOSE_WAIT_S);
    if (!sKpdExit->wait_until(lock, deadline, [] { return !sThreadAlive; }))
        LOGW("%s(): wait thread exit timeout!\n", fn);
}

int inputClose() {
    FUN_ENTER();
    stopInputThread(__func__);
    int fd = kpdFd.exchange(-1);
    if (fd >= 0) ::close(fd);
    drvClose();
    FUN_EXIT();
    return 0;
}

}  // namespace

void inputReset_for_testing() {
    stopInputThread(__func__);
    int fd = kpdFd.exchange(-1);
    if (fd >= 0) ::close(fd);
    std::lock_guard<std::mutex> lock(*sKpdLock);
    lastKeyInfo = KpdKeyInfo{0, 0, 0, 0};
}

int testKPD(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    if (!testPayloadHolds(__func__, dataLen, SUB_CMD_SIZE)) {
        FUN_EXIT();
        return -1;
    }
    LOGI("data[0] = %d\n", data[0]);
    int result = 0;
    switch (data[0]) {
    case KPD_OPEN:
        result = inputOpen() < 0 ? -1 : 0;
        break;
    case KPD_READ: {
        KpdKeyInfo info;
        inputKPDGetKeyInfo(&info);
        rsp[0] = static_cast<uint8_t>(info.row);
        rsp[1] = static_cast<uint8_t>(info.col);
        rsp[2] = static_cast<uint8_t>(info.key >> 8);
        rsp[3] = static_cast<uint8_t>(info.key);
        rsp[4] = static_cast<uint8_t>(info.gio >> 8);
        rsp[5] = static_cast<uint8_t>(info.gio);
        result = KPD_READ_RSP_LEN;
        break;
    }
    case KPD_CLOSE:
        inputClose();
        break;
    default:
        break;
    }
    FUN_EXIT();
    return result;
}
