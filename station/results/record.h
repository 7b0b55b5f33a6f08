// The record of a plan run, which every result sink reads: each step's verdict, what the agent
// answered, its limits and units, and the run around them.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/catalogue/catalogue.h"
#include "station/catalogue/limits.h"

namespace station {

// Error: the step could not be judged because the station never reached the agent.
enum class Verdict { Passed, Failed, Skipped, Interrupted, Error };
const char* verdictName(Verdict v);
// How a verdict is written: as it is, shouted when it is bad ("FAILED", "passed"), or shouted.
enum class VerdictCase { Plain, ShoutBad, Upper };
std::string verdictWord(Verdict v, VerdictCase c);
// A fresh random (version 4) UUID, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string newRunId();

struct StepResult {
    std::string group;  // "teardown" for teardown steps
    std::string name;
    std::string command;
    std::vector<std::string> args;
    bool required = true;
    Verdict verdict = Verdict::Skipped;
    std::string reason;           // why it failed or was skipped
    bool answered = false;        // the agent answered at least once
    int32_t result = 0;           // the last answer
    nlohmann::json value;         // its decoded fields
    std::string text;
    std::vector<Limit> limits;
    std::vector<std::optional<bool>> limitPassed;  // per limit, in order; none when nothing was measured
    std::map<std::string, std::string> units;  // field -> unit, of the fields that have one
    std::optional<int32_t> expectResult;
    long long startedMs = 0;      // when it began, ms since 1970 (UTC); 0: it never ran
    double seconds = 0;
    int tries = 0;                // requests made (polling makes several)
    int attempt = 1;              // the group's run this result comes from
    bool linkLost = false;
    bool selected = true;         // false: left out by --only / --skip / -k; it decides nothing
    std::string prompt;           // what the operator was told to do
    std::string question;         // the confirmation asked, when the step has one
    std::optional<bool> answer;   // its answer, and who gave it
    std::string answeredBy;
    std::vector<Artifact> files;  // what the step produced; saved beside the reports
};

struct GroupResult {
    std::string name;
    int attempts = 0;
    Verdict verdict = Verdict::Skipped;
    std::vector<StepResult> steps;  // of the last attempt
    std::vector<std::vector<StepResult>> earlier;  // the attempts before it, in order
};

struct RunResult {
    std::string runId;           // a UUID: the run, wherever its record is sent
    std::string plan, planFile, handset, root, scope;
    std::string planHash;        // SHA-256 of the plan's content after includes and overrides
    std::string planVersion;     // the plan's own version key, "" when it has none
    std::vector<std::string> only, skip;  // --only and --skip
    std::vector<std::string> keywords;    // -k patterns; a run is complete when these three are empty
    std::string station;         // --station NAME, by default the host name
    std::string identity;        // the handset's serial (--serial, ro.serialno) or its label
    std::string identitySource;  // "--serial", "ro.serialno", "scan", "adb" or "label"
    std::string adbSerial, model;  // over adb: the handset's adb serial and the model adb lists
    std::string stationHost, stationVersion;
    std::string started;  // local time, ISO 8601
    long long startedEpoch = 0;  // the same, in seconds since 1970 (UTC)
    double seconds = 0;
    Verdict verdict = Verdict::Failed;
    int exitCode = 1;
    std::vector<GroupResult> groups;
    std::vector<StepResult> teardown;
    std::vector<std::string> notes;  // retries, lost connections, interruptions
};

// A run of the whole plan, not of steps chosen from it: only such runs count in the yield.
inline bool runIsComplete(const RunResult& run) { return run.only.empty() && run.skip.empty() && run.keywords.empty(); }

}  // namespace station
