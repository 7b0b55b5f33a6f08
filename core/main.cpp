// Process entry of the agent: start the system-log capture, then serve for ever.
#include <cstdio>
#include <cstring>

#include "core/connection.h"
#include "core/trace.h"
#include "core/version.h"

namespace {

// A run with any argument ends inside main, before signals are touched or a thread is started: it
// prints help, the version or a usage error and gives its exit code. A bare run prepares the
// process and hands control to virelkan_main.
constexpr int EXIT_USAGE = 2;

void printUsage(FILE* out) {
    std::fprintf(out,
                 "usage: virelkan [--help | --version]\n"
                 "\n"
                 "The factory self-test agent. Started with no arguments it takes the handset over (wake lock,\n"
                 "framework stopped, its test driver loaded), connects to the engineering daemon's socket\n"
                 "@eng_virelkan_sck and serves test requests until it is killed; it reconnects whenever the\n"
                 "daemon goes away.\n"
                 "\n"
                 "On a PC it runs on a virtual handset:\n"
                 "  VIRELKAN_ROOT=DIR          the handset root (default: a fresh handset under $TMPDIR)\n"
                 "  VIRELKAN_SOCKET_SCOPE=S    use the socket @eng_virelkan_sck.S (several handsets side by side)\n"
                 "\n"
                 "  --help      this text\n"
                 "  --version   the agent's version\n");
}

}  // namespace

// Only argv[1] is examined, so "--version x" still prints the version and returns 0.
int main(int argc, char** argv) {
    // Options are only for a person at a PC; on the handset init starts the agent bare.
    if (argc > 1) {
        if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
            printUsage(stdout);
            return 0;
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            std::printf("virelkan %s\n", VIRELKAN_VERSION);
            return 0;
        }
        std::fprintf(stderr, "virelkan: unknown argument \"%s\"\n", argv[1]);
        printUsage(stderr);
        return EXIT_USAGE;
    }
    // Comes before logcatCapture because a new thread inherits its creator's signal mask: whatever
    // is blocked here is blocked in the capture thread too.
    blockShutdownSignals();
    // Returns at once, with the capture on its own detached thread. A thread that cannot start is
    // only logged, and the agent serves without the capture.
    logcatCapture(LOGCAT_CAPTURE_PATH);
    virelkan_main();
    return 0;
}
