// The limit kinds a plan can put on a decoded field, one row each.
#include "station/catalogue/limits.h"

#include <algorithm>
#include <cstdio>

#include "station/base/text.h"

namespace station {
namespace {

std::string shown(const nlohmann::json& j) { return jsonText(j); }

// Numbers compare by value whatever their JSON type, so 5 equals 5.0. Other values must match in
// type too: the text "5" is not the number 5.
bool sameValue(const nlohmann::json& a, const nlohmann::json& b) {
    return (a.is_number() && b.is_number()) ? a.get<double>() == b.get<double>() : a == b;
}

// Runs before get<double>() in the numeric limits, because that call throws on a text. The reason
// leaves out the field and its value, which checkLimit puts in front.
bool numeric(const nlohmann::json& v, const char* expectation, std::string* why) {
    if (v.is_number()) return true;
    *why = "not a number (" + std::string(expectation) + ")";
    return false;
}

// This and the next three check a bound. An empty string accepts it; otherwise the result is the
// tail of a sentence, hence the leading space or colon.
std::string anyValue(nlohmann::json& b) {
    return b.is_null() ? " must be a string, integer, float or boolean" : "";
}
std::string aNumber(nlohmann::json& b) { return b.is_number() ? "" : " must be a number"; }
std::string aRange(nlohmann::json& b) {
    // The order of the tests matters: indexing a non-const json array past its end would grow it
    // with nulls, so the size is tested first.
    if (!b.is_array() || b.size() != 2 || !b[0].is_number() || !b[1].is_number())
        return " must be [LOW, HIGH], two numbers";
    // Equal ends are accepted: [5, 5] admits just 5.
    if (b[0].get<double>() > b[1].get<double>()) return ": LOW " + shown(b[0]) + " is above HIGH " + shown(b[1]);
    return "";
}
std::string aPart(nlohmann::json& b) {
    return b.is_string() || b.is_number() || b.is_boolean()
               ? ""
               : " must be a string (a part of a text) or a value (an element of a list)";
}

bool equalsHolds(const nlohmann::json& v, const nlohmann::json& b, std::string* why) {
    if (sameValue(v, b)) return true;
    *why = "expected " + shown(b);
    return false;
}
// Only the value is tested for being a number here; the bound must already have passed aNumber, or
// its get<double>() throws.
bool minHolds(const nlohmann::json& v, const nlohmann::json& b, std::string* why) {
    if (!numeric(v, "expected at least", why)) return false;
    if (v.get<double>() >= b.get<double>()) return true;
    *why = "expected at least " + shown(b);
    return false;
}
bool maxHolds(const nlohmann::json& v, const nlohmann::json& b, std::string* why) {
    if (!numeric(v, "expected at most", why)) return false;
    if (v.get<double>() <= b.get<double>()) return true;
    *why = "expected at most " + shown(b);
    return false;
}
// Both ends count as inside: with [3, 7], 3 and 7 hold and 8 fails with "expected 3..7". Needs a
// bound that aRange accepts.
bool rangeHolds(const nlohmann::json& v, const nlohmann::json& b, std::string* why) {
    if (!numeric(v, "expected a range", why)) return false;
    double x = v.get<double>();
    if (x >= b[0].get<double>() && x <= b[1].get<double>()) return true;
    *why = "expected " + shown(b[0]) + ".." + shown(b[1]);
    return false;
}
// A text is searched for a substring, case included, while a list needs a whole equal element:
// "ab" is in "abc" but not in the list ["abc"].
bool containsHolds(const nlohmann::json& v, const nlohmann::json& b, std::string* why) {
    if (v.is_string() && b.is_string()) {
        if (v.get_ref<const std::string&>().find(b.get_ref<const std::string&>()) != std::string::npos) return true;
    } else if (v.is_array()) {
        for (const auto& el : v)
            if (sameValue(el, b)) return true;
    } else {
        *why = "neither a text nor a list (expected to contain " + shown(b) + ")";
        return false;
    }
    *why = "expected to contain " + shown(b);
    return false;
}

const std::vector<FieldType> kNumbers = {FieldType::Integer};
const std::vector<FieldType> kAll = {FieldType::Integer, FieldType::Boolean, FieldType::Text, FieldType::Bytes,
                                     FieldType::List};

}  // namespace

const char* fieldTypeName(FieldType type) {
    switch (type) {
    case FieldType::Integer: return "an integer";
    case FieldType::Boolean: return "a boolean";
    case FieldType::Text: return "a text";
    case FieldType::Bytes: return "bytes";
    case FieldType::List: return "a list";
    }
    return "?";
}

// The table is built on the first call and lives until the program ends, so the pointers
// findLimitKind hands out stay valid. Row order is also the order limitKindList prints.
const std::vector<LimitKind>& limitKinds() {
    static const std::vector<LimitKind> kinds = {
        {"equals", "the value is this (text, number or true/false)", kAll, anyValue, equalsHolds,
         [](const nlohmann::json& b) { return "= " + shown(b); }},
        {"in_range", "[LOW, HIGH]: a number from LOW to HIGH", kNumbers, aRange, rangeHolds,
         [](const nlohmann::json& b) { return "in " + shown(b[0]) + ".." + shown(b[1]); }},
        {"min", "a number of at least this", kNumbers, aNumber, minHolds,
         [](const nlohmann::json& b) { return ">= " + shown(b); }},
        {"max", "a number of at most this", kNumbers, aNumber, maxHolds,
         [](const nlohmann::json& b) { return "<= " + shown(b); }},
        {"contains", "a part of a text, or an element of a list or of bytes",
         {FieldType::Text, FieldType::List, FieldType::Bytes}, aPart, containsHolds,
         [](const nlohmann::json& b) { return "contains " + shown(b); }},
    };
    return kinds;
}

// Names match exactly, case included; an unknown name gives null, which callers must test.
const LimitKind* findLimitKind(const std::string& name) {
    for (const auto& k : limitKinds())
        if (name == k.name) return &k;
    return nullptr;
}

std::string limitKindList() {
    std::string out;
    for (const auto& k : limitKinds()) out += (out.empty() ? "" : ", ") + std::string(k.name);
    return out;
}

// Tests the field's type first, then the bound against that type. An empty result means a fit; min
// on a Boolean field gives " does not fit a boolean field; min is for an integer".
std::string limitFitError(const LimitKind& kind, const nlohmann::json& bound, FieldType type) {
    bool fits = false;
    for (FieldType t : kind.fits) fits = fits || t == type;
    if (!fits) {
        std::string types;
        for (FieldType t : kind.fits) types += (types.empty() ? "" : " or ") + std::string(fieldTypeName(t));
        return " does not fit " + std::string(fieldTypeName(type)) + " field; " + kind.name + " is for " + types;
    }
    // A bound that the field's values can never equal or contain is a typo, not a test.
    bool text = type == FieldType::Text, flag = type == FieldType::Boolean, number = type == FieldType::Integer;
    std::string k = kind.name;
    if (k == "equals" && ((number && !bound.is_number()) || (flag && !bound.is_boolean()) || (text && !bound.is_string())))
        return " must be " + std::string(fieldTypeName(type)) + ", like the field";
    // aPart lets numbers and booleans through because a list may hold them; in a text only a
    // string can be found.
    if (k == "contains" && text && !bound.is_string()) return " must be a string: the field is a text";
    return "";
}

// Sets why only on failure. A missing field or an unknown kind counts as a failed limit, never as
// a pass.
bool checkLimit(const Limit& limit, const nlohmann::json& value, std::string* why) {
    if (!value.is_object() || !value.contains(limit.field)) {
        std::string have;
        if (value.is_object())
            for (auto it = value.begin(); it != value.end(); ++it) have += (have.empty() ? "" : ", ") + it.key();
        *why = utf8Escaped("no field \"" + limit.field + "\" in the answer" + (have.empty() ? "" : " (it has: " + have + ")"));
        return false;
    }
    const LimitKind* kind = findLimitKind(limit.kind);
    if (!kind) {
        *why = "unknown limit kind " + limit.kind;
        return false;
    }
    // The field is known to exist by now, which the const operator[] relies on: it does not insert
    // a missing key.
    const nlohmann::json& v = value[limit.field];
    std::string reason;
    if (kind->holds(v, limit.bound, &reason)) return true;
    // The reason from holds quotes the bound in decimal, so it is rebuilt from describeLimit with
    // the field name and one space cut off: "reg = 0x5A" becomes "expected = 0x5A".
    if (limit.hex && v.is_number_integer()) {
        std::string d = describeLimit(limit);
        reason = "expected " + d.substr(limit.field.size() + 1);
    }
    *why = limit.field + " = " + valueText(v, limit.hex, limit.unit) + ", " + reason;
    return false;
}

std::string valueText(const nlohmann::json& value, bool hex, const std::string& unit) {
    std::string out;
    if (hex && value.is_number_integer()) {
        long long v = value.get<long long>();
        char b[32];
        // The sign is printed separately, so -90 reads -0x5A. Converting to unsigned before
        // negating keeps the lowest long long from overflowing.
        std::snprintf(b, sizeof b, v < 0 ? "-0x%llX" : "0x%llX", v < 0 ? -static_cast<unsigned long long>(v)
                                                                       : static_cast<unsigned long long>(v));
        out = b;
    } else {
        out = shown(value);
    }
    // The unit follows numbers only, in hex form as well; texts, booleans and lists stay bare.
    return value.is_number() && !unit.empty() ? out + " " + unit : out;
}

std::string describeLimit(const Limit& l) {
    const LimitKind* kind = findLimitKind(l.kind);
    if (!kind) return l.field + " " + l.kind + " " + shown(l.bound);
    if (!l.hex) return l.field + " " + kind->describe(l.bound);
    // The plan's own form: a bound written 0x5A reads 0x5A, not 90.
    nlohmann::json b = l.bound;
    // JSON numbers carry no base, so each bound is turned into a string in this copy; the limit
    // itself keeps its numbers for comparing.
    if (b.is_array()) {
        for (auto& el : b) el = valueText(el, true, "");
    } else {
        b = valueText(b, true, "");
    }
    std::string d = kind->describe(b);
    // Quotes that come with the string bounds are dropped, so [16, 32] reads "in 0x10..0x20".
    d.erase(std::remove(d.begin(), d.end(), '"'), d.end());
    return l.field + " " + d;
}

// The unit comes once, after the whole limit: "level in 1..5 dBm". describeLimit itself stays
// without it.
std::string describeLimitWithUnit(const Limit& l) {
    return describeLimit(l) + (l.unit.empty() ? "" : " " + l.unit);
}

std::string describeLimits(const std::vector<Limit>& limits) {
    std::string out;
    for (const auto& l : limits) out += (out.empty() ? "" : ", ") + describeLimit(l);
    return out;
}

}  // namespace station
