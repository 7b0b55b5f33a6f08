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

// One pipe per level; a byte written once keeps the read end readable for good.
int sPipes[2][2] = {{-1, -1}, {-1, -1}};
std::atomic<int> sCount{0};
std::once_flag sPipesOnce;

void makePipes() {
    for (auto& p : sPipes) {
        if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) p[0] = p[1] = -1;
    }
}

void onSignal(int) {
    int saved = errno;
    int n = sCount.fetch_add(1);
    if (n < 2) {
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

bool interrupted(InterruptLevel level) { return sCount.load() >= static_cast<int>(level); }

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
    sCount.store(0);
}

}  // namespace station
