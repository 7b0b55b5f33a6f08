// Factory test plans: the TOML file read into groups of steps with limits, and the limit checks.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/catalogue.h"

namespace station {

constexpr const char* LIMIT_KINDS[] = {"equals", "in_range", "min", "max", "contains"};

struct Limit {
    std::string field;    // a decoded field of the command, or "result"
    std::string kind;     // one of LIMIT_KINDS
    nlohmann::json bound; // the value, or [low, high] for in_range
    int line = 0, column = 0;  // where the limit stands in the plan
};

struct Step {
    std::string name;
    std::string command;            // the catalogue verb
    std::vector<std::string> args;  // as on the CLI
    const CommandSpec* entry = nullptr;
    std::vector<long> ints;         // args checked against entry
    std::vector<std::string> words;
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

// True when the decoded answer meets the limit; otherwise why, with the measured value.
bool checkLimit(const Limit& limit, const nlohmann::json& value, std::string* why);
// "level = 1", "current_ma in 100..2000", ...: the limits as a person reads them.
std::string describeLimit(const Limit& limit);
std::string describeLimits(const std::vector<Limit>& limits);

const char* onFailureName(OnFailure f);
// The text shown by "virelkan-station help plans".
const char* planHelpText();

}  // namespace station
