// A shift on the production line: handset after handset over adb, unattended, each in a slot of
// its own while it is plugged in.
#pragma once
#include <string>

#include "station/console/operator_desk.h"
#include "station/handsets/handsets.h"
#include "station/plan/plan.h"

namespace station {

struct LineSetup {
    HandsetSetup handsets;       // adb: "any", or the one serial to take; the server port
    std::string resultsRoot;     // each handset's results go in a new folder here, and the history
    std::string lineDb;          // the line database's URL ("" for none), as for a run
    int maxSlots = 0;            // 0: as many handsets as are plugged in
    TerminalDesk desk;           // who answers the plan's questions
    WebBoard* web = nullptr;     // the web board: a tile per slot, its questions answered there too
};

// Watches adb track-devices; runs the plan on each handset as it appears, writes its record as a
// run does (reports, history row, line database), shows PASS or FAIL for its slot, and takes the
// slot again once the handset is unplugged. The first Ctrl-C ends the shift once the running
// handsets finish; a second one interrupts them. Returns the exit code of the shift: EXIT_OK unless the station itself failed.
int runLine(const Plan& plan, const LineSetup& setup);

}  // namespace station
