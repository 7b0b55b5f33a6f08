// Factory test plans: the TOML file read into groups of steps with limits.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/catalogue/catalogue.h"
#include "station/catalogue/limits.h"

namespace station {

struct Step {
    std::string name;
    std::string command;            // the catalogue verb
    std::vector<std::string> args;  // as on the CLI
    const CommandSpec* entry = nullptr;
    Args checked;                   // args checked against entry
    std::optional<int32_t> expectResult;
    int timeoutMs = 0;              // 0: the station's reply time-out
    int pollMs = 0;                 // 0: one try
    bool required = true;
    std::vector<Limit> limits;
    std::map<std::string, std::string> units;  // field -> unit, from the entry's fields
    std::string needs;              // "GROUP/STEP" of an earlier step that must have passed
    std::string prompt;             // what the operator must do while the step runs
    std::string confirm;            // a y/n question for the operator once the command passed
    std::optional<bool> autoAnswer; // its answer with --yes or when nobody is at a terminal
    std::vector<int> keys;          // "kpd read": passes once every one of these keys was pressed
    int confirmTimeoutMs = 0;       // how long the operator has to answer; 0: the desk's minute
    int line = 0;                   // where the step starts in the plan file
};

enum class OnFailure { Continue, Stop, Retry, Skip };

struct Group {
    std::string name;
    OnFailure onFailure = OnFailure::Continue;
    int retries = 0;
    int retryDelayMs = 0;           // pause before each new attempt
    std::vector<Step> steps;
};

struct Plan {
    std::string file;
    std::string name;
    std::string description;
    std::string version;            // the plan's own `version`, "" when it has none
    std::string hash;               // SHA-256 of what runs (after includes and limit overrides)
    std::vector<Group> groups;
    std::vector<Step> teardown;
    // scan = "serial": before the handset is tested, the operator scans its label (a barcode
    // scanner types a line); the serial must match serial_pattern (a whole-line regex) and
    // becomes the handset's identity.
    bool scanSerial = false;
    std::string serialPattern;
};

// Reads and checks a plan. On failure, error holds one line per problem, each
// "FILE:LINE:COLUMN: what is wrong", naming the valid choices where there are some.
bool loadPlan(const std::string& path, Plan* plan, std::string* error);
bool parsePlan(std::string_view text, const std::string& sourceName, Plan* plan, std::string* error);

const char* onFailureName(OnFailure f);
// What a plan runs, as one canonical text: names, commands, arguments, limits, waits, failure
// actions, questions, keys and the label scan, and the teardown; not where it was read from, nor
// its comments or layout.
std::string planContent(const Plan& plan);
// "GROUP/STEP", how needs, --only, --skip and limit overrides name a step.
std::string stepPath(const std::string& group, const std::string& step);
// Whether a selector ("GROUP" or "GROUP/STEP") names this step.
bool selects(const std::string& selector, const std::string& group, const std::string& step);
// Whether a -k pattern names this step: a glob (*, ?, [...]) that matches all of "GROUP/STEP",
// else a part of it; case does not matter.
bool matchesKeyword(const std::string& pattern, const std::string& group, const std::string& step);
// Whether a run with these --only, --skip and -k runs the step: in every --only's or -k's
// reach (when there are any) and out of every --skip's.
bool stepSelected(const std::vector<std::string>& only, const std::vector<std::string>& skip,
                  const std::vector<std::string>& keywords, const std::string& group, const std::string& step);
// -k: every pattern must name a step of the plan; false with why.
bool checkKeywords(const Plan& plan, const std::vector<std::string>& patterns, std::string* error);
// --rerun-failed: from an earlier run's results.json in dir, the steps of plan to run again as
// --only selectors ("GROUP/STEP"): each step that was selected and did not pass, with the steps
// before it in its group, which set it up. Empty when every step passed; false with why when
// the file cannot be read or none of its steps is in the plan.
bool rerunSelectors(const std::string& dir, const Plan& plan, std::vector<std::string>* selectors, std::string* error);
// --only and --skip: every selector must name a group or a step of the plan; false with why.
bool checkSelectors(const Plan& plan, const std::vector<std::string>& selectors, const char* option,
                    std::string* error);
// Every key a plan file may hold, at every level: what `help plans` must describe.
std::vector<std::string> planKeys();
// The text shown by "virelkan-station help plans".
const char* planHelpText();

}  // namespace station
