// Process entry of the agent: start the system-log capture, then serve for ever.
#include "core/connection.h"
#include "core/trace.h"

int main(int, char**) {
    blockShutdownSignals();
    logcatCapture(LOGCAT_CAPTURE_PATH);
    virelkan_main();
    return 0;
}
