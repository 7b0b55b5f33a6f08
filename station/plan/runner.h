// Runs a plan against one connected agent: steps with limits and polling, failure actions,
// the teardown, live progress, and the results the reporters write out.
#pragma once
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/console/board.h"
#include "station/console/operator_desk.h"
#include "station/plan/plan.h"
#include "station/link/transport.h"

namespace station {

// Error: the step could not be judged because the station never reached the agent.
enum class Verdict { Passed, Failed, Skipped, Interrupted, Error };
const char* verdictName(Verdict v);
// How a verdict is written: as it is, shouted when it is bad ("FAILED", "passed"), or shouted.
enum class VerdictCase { Plain, ShoutBad, Upper };
std::string verdictWord(Verdict v, VerdictCase c);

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
    std::optional<int32_t> expectResult;
    double seconds = 0;
    int tries = 0;                // requests made (polling makes several)
    int attempt = 1;              // the group's run this result comes from
    bool linkLost = false;
    bool selected = true;         // false: left out by --only / --skip; it decides nothing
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
    std::string plan, planFile, handset, root, scope;
    std::string identity;        // the handset's serial (--serial, ro.serialno) or its label
    std::string identitySource;  // "--serial", "ro.serialno" or "label"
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

// Where live progress goes: one line per step, updated in place on a terminal.
class Progress {
public:
    // prefix starts every line ("[handset1] "); lock is shared by handsets writing to one stream.
    Progress(FILE* out, bool inPlace, std::string prefix, std::mutex* lock)
        : out_(out), inPlace_(inPlace), prefix_(std::move(prefix)), lock_(lock) {}
    void live(const std::string& line);  // shown only on a terminal, replaced by the next line
    void done(const std::string& line, bool bad = false);  // the step's final line; bad: not passed
    void note(const std::string& line);  // a message of its own
    // What the operator must do, made to stand out: reverse video on a terminal, >>> <<< otherwise.
    std::string prompt(const std::string& text) const;
    // The prompt as a line of its own where lines are not replaced in place.
    void promptLine(const std::string& line);
    // Several handsets at a terminal: this handset's row of the board instead of lines.
    void attach(Board* board, size_t row) {
        board_ = board;
        row_ = row;
    }

private:
    FILE* out_;
    bool inPlace_;
    std::string prefix_;
    std::mutex* lock_;
    bool pending_ = false;
    Board* board_ = nullptr;
    size_t row_ = 0;
    void emit(const std::string& line, bool final);
};

struct RunOptions {
    std::string handset = "handset";
    std::string identity, identitySource;  // default: the label
    std::string root, scope;      // for the reports; a virtual handset's root also gives failures the agent's lines
    int replyTimeoutMs = 10000;   // per request, unless the step gives timeout_ms
    int reconnectTimeoutMs = 10000;
    // Accepts the agent again after the link was lost; by default the transport's reconnect.
    std::function<bool(Transport&, int timeoutMs, std::string* why)> reconnect;
    Progress* progress = nullptr;
    // Asks the confirmation question of a step, to be answered within timeoutMs (0: the desk's
    // own time-out); by default the step's auto answer is taken.
    std::function<OperatorAnswer(const std::string& question, std::optional<bool> autoAnswer, int timeoutMs)> confirm;
    // --only and --skip: "GROUP" or "GROUP/STEP" each; the teardown always runs.
    std::vector<std::string> only, skip;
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
