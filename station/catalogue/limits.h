// Plan limits on decoded fields: the field types, one row per limit kind (its check, how it
// reads, which field types it fits), and the checks the plan reader and the runner apply.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace station {

enum class FieldType { Integer, Boolean, Text, Bytes, List };
const char* fieldTypeName(FieldType type);  // "an integer", "a boolean", ...

struct Limit {
    std::string field;    // a decoded field of the command, or "result"
    std::string kind;     // the name of a row of limitKinds()
    nlohmann::json bound; // the value, or [low, high] for in_range
    int line = 0, column = 0;  // where the limit stands in the plan
    bool hex = false;          // the plan wrote the bound as 0x...: it is shown that way
    std::string unit{};        // the field's unit, for the person reading a measurement
};

struct LimitKind {
    const char* name;
    const char* description;       // for the plan help and error messages
    std::vector<FieldType> fits;   // the field types it can be applied to
    // Checks (and may normalise) the plan's bound; "" when it is fine, else what is wrong,
    // to follow "limit FIELD.KIND".
    std::string (*checkBound)(nlohmann::json& bound);
    // Whether the measured value meets the bound; on false, why (after "FIELD = VALUE, ").
    bool (*holds)(const nlohmann::json& value, const nlohmann::json& bound, std::string* why);
    // The limit as a person reads it, after the field name: "= 1", ">= 3", "in 1..3".
    std::string (*describe)(const nlohmann::json& bound);
};

const std::vector<LimitKind>& limitKinds();
const LimitKind* findLimitKind(const std::string& name);
std::string limitKindList();  // "equals, in_range, min, max, contains"

// Whether a limit of this kind and bound can be applied to a field of this type; "" when it
// can, else why not (to follow "limit FIELD.KIND").
std::string limitFitError(const LimitKind& kind, const nlohmann::json& bound, FieldType type);

// True when the decoded answer meets the limit; otherwise why, with the measured value.
bool checkLimit(const Limit& limit, const nlohmann::json& value, std::string* why);
// "level = 1", "current_ma in 100..2000", ...: the limits as a person reads them.
std::string describeLimit(const Limit& limit);
std::string describeLimits(const std::vector<Limit>& limits);
// The same with the field's unit after the bound ("level_dbfs in [-30, -6] dBFS").
std::string describeLimitWithUnit(const Limit& limit);
// A measured or bound value as a person reads it: integers in hex when hex ("0x2A"), the
// unit after numbers ("-45 dBm").
std::string valueText(const nlohmann::json& value, bool hex, const std::string& unit);

}  // namespace station
