// Entry of virelkan-station, the test station's end of the agent's socket.
#include <csignal>
#include <cstdio>
#include <exception>

#include "station/console/cli.h"
#include "station/base/exit_codes.h"

namespace {
void writeFailsInstead(int) {}
}  // namespace

int main(int argc, char** argv) {
    // Output into a pipe nobody reads any more (run ... | head -1) fails that write instead of
    // ending the run before its teardown and reports. A handler that does nothing rather than
    // SIG_IGN, which the agents the station starts would inherit.
    struct sigaction sa = {};
    sa.sa_handler = writeFailsInstead;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGPIPE, &sa, nullptr);
    // Nothing may escape: unwinding ends the started agents, an uncaught exception would not.
    try {
        return station::stationMain(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "virelkan-station: internal error: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "virelkan-station: internal error\n");
    }
    return station::EXIT_INTERNAL;
}
