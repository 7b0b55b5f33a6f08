// Entry of virelkan-station, the test station's end of the agent's socket.
#include <cstdio>
#include <exception>

#include "station/console/cli.h"
#include "station/base/exit_codes.h"

int main(int argc, char** argv) {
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
