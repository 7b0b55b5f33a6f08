// A plan run on every handset of a station run: one thread per handset, each running the plan,
// ending its own agent and removing its passed fresh root. What people see of it and who answers
// its questions come from the caller (the console), handset by handset.
#pragma once
#include <cstddef>
#include <vector>

#include "station/handsets/handsets.h"
#include "station/plan/plan.h"
#include "station/plan/run_observer.h"
#include "station/plan/runner.h"

namespace station {

class HandsetsWatch {
public:
    virtual ~HandsetsWatch() = default;
    // The handsets are known (their identities resolved); each runs `steps` steps.
    virtual void begin(const Handsets& hs, size_t steps) = 0;
    // Handset i's observer and desk, from begin until end.
    virtual RunObserver& observer(size_t i) = 0;
    virtual OperatorDesk& desk(size_t i) = 0;
    // Every handset's run is over.
    virtual void end() = 0;
};

// How many steps a run of the plan has, the teardown's included.
size_t stepCount(const Plan& plan);
// Runs the plan on one prepared handset: its label scanned when the plan asks, its agent accepted,
// the plan, and the end of its adb link.
RunResult runOnHandset(const Plan& plan, Handset& h, const HandsetSetup& setup, RunObserver& seen, OperatorDesk& desk);
// A result for a handset whose agent was never reached.
RunResult notRun(const Plan& plan, const Handset& h, const HandsetSetup& setup, const std::string& why, int code);
// The same for a handset taken out of the run: why said to its observers, its adb link ended
// (and what could not be ended said), its result made and reported done.
RunResult handsetNotReached(const Plan& plan, Handset& h, const HandsetSetup& setup, const std::string& why, int code,
                            RunObserver& seen);
// Runs the plan on every handset, side by side when there are several; one result each, also
// for the handsets whose agent was never reached. Ends the started agents, each as soon as its
// own run is done, and then removes its fresh root if it passed (unless keepHandsets).
std::vector<RunResult> runOnHandsets(const Plan& plan, Handsets& hs, const HandsetSetup& setup, HandsetsWatch& watch);

}  // namespace station
