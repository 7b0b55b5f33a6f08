// Ctrl-C for the station: a signal handler that only writes to pipes the waits poll on.
#include "station/base/interrupt.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace station {
namespace {

// One pipe per level, and one for the end of a shift; a byte written once keeps the read end
// readable for good.
int sPipes[2][2] = {{-1, -1}, {-1, -1}};
int sShiftPipe[2] = {-1, -1};
std::atomic<int> sCount{0};
std::atomic<int> sGrace{0};  // presses that only end the shift
std::once_flag sPipesOnce;

void makePipes() {
    for (auto& p : sPipes) {
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) p[0] = p[1] = -1;
    }
    if (::pipe2(sShiftPipe, O_CLOEXEC | O_NONBLOCK) != 0) sShiftPipe[0] = sShiftPipe[1] = -1;
}

void onSignal(int) {
    int saved = errno;
    int grace = sGrace.load();
    int n = sCount.fetch_add(1) - grace;
    if (n < 0 && sShiftPipe[1] >= 0) {
        ssize_t ignored = ::write(sShiftPipe[1], "s", 1);
        (void)ignored;
    }
    if (n >= 0 && n < 2) {
        if (sPipes[n][1] >= 0) {
            ssize_t ignored = ::write(sPipes[n][1], "i", 1);
            (void)ignored;
        }
    }
    errno = saved;
}

}  // namespace

void installInterruptHandler() {
    std::call_once(sPipesOnce, makePipes);
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // A dropped ssh session (SIGHUP) must end a run as cleanly as Ctrl-C: teardown, reports,
    // agents ended.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void requestInterrupt() {
    std::call_once(sPipesOnce, makePipes);
    onSignal(SIGINT);
}

bool interrupted(InterruptLevel level) { return sCount.load() - sGrace.load() >= static_cast<int>(level); }

void firstInterruptEndsShift() {
    std::call_once(sPipesOnce, makePipes);
    sGrace.store(1);
}

bool shiftEnded() { return sGrace.load() > 0 && sCount.load() >= sGrace.load(); }

int shiftEndFd() {
    std::call_once(sPipesOnce, makePipes);
    return sShiftPipe[0];
}

int interruptFd(InterruptLevel level) {
    std::call_once(sPipesOnce, makePipes);
    return sPipes[static_cast<int>(level) - 1][0];
}

void interruptReset_for_testing() {
    std::call_once(sPipesOnce, makePipes);
    char drain[16];
    for (auto& p : sPipes)
        while (p[0] >= 0 && ::read(p[0], drain, sizeof drain) > 0) {
        }
    while (sShiftPipe[0] >= 0 && ::read(sShiftPipe[0], drain, sizeof drain) > 0) {
    }
    sCount.store(0);
    sGrace.store(0);
}

}  // namespace station
