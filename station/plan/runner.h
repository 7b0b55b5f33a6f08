// Runs a plan against one connected agent: steps with limits and polling, failure actions,
// the teardown, what happens told to observers, and the record the result sinks write out.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "station/handsets/agent_log.h"
#include "station/link/transport.h"
#include "station/plan/plan.h"
#include "station/plan/run_observer.h"
#include "station/results/record.h"

namespace station {

struct RunOptions {
    std::string handset = "handset";
    std::string identity, identitySource;  // default: the label
    std::string root, scope;      // for the reports
    std::string station;          // the station's name (--station); default: the host name
    AgentLog* log = nullptr;      // the handset's log, when the station reads it: failures get the agent's lines
    std::string adbSerial, model; // over adb, for the reports
    int replyTimeoutMs = 10000;   // per request, unless the step gives timeout_ms
    int reconnectTimeoutMs = 10000;
    // Accepts the agent again after the link was lost; by default the transport's reconnect.
    std::function<bool(Transport&, int timeoutMs, std::string* why)> reconnect;
    std::vector<RunObserver*> observers;  // told what happens, in this order
    // Asks the confirmation question of a step; without one the step's auto answer is taken.
    OperatorDesk* desk = nullptr;
    // --only and --skip: "GROUP" or "GROUP/STEP" each; -k: patterns (matchesKeyword). The
    // teardown always runs.
    std::vector<std::string> only, skip, keywords;
};

RunResult runPlan(const Plan& plan, Transport& link, const RunOptions& options);

// The name of the machine the station runs on.
std::string stationHostName();

// A step's result before it has run: what the plan says of it, no verdict yet.
StepResult blankResult(const std::string& group, const Step& s, int attempt = 1);
// The result of a run that never reached the agent (no agent, wrong hello, an agent that ended
// at its start, Ctrl-C before it connected): every step is an error, and so is the run.
RunResult unreachedRun(const Plan& plan, const RunOptions& where, const std::string& why, int exitCode);

}  // namespace station
