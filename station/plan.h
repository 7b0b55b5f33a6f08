// Factory test plans: the TOML file read into groups of steps with limits.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "station/catalogue.h"
#include "station/limits.h"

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
    int line = 0;                   // where the step starts in the plan file
};

enum class OnFailure { Continue, Stop, Retry };

struct Group {
    std::string name;
    OnFailure onFailure = OnFailure::Continue;
    int retries = 0;
    std::vector<Step> steps;
};

struct Plan {
    std::string file;
    std::string name;
    std::string description;
    std::vector<Group> groups;
    std::vector<Step> teardown;
};

// Reads and checks a plan. On failure, error holds one line per problem, each
// "FILE:LINE:COLUMN: what is wrong", naming the valid choices where there are some.
bool loadPlan(const std::string& path, Plan* plan, std::string* error);
bool parsePlan(std::string_view text, const std::string& sourceName, Plan* plan, std::string* error);

const char* onFailureName(OnFailure f);
// The text shown by "virelkan-station help plans".
const char* planHelpText();

}  // namespace station
