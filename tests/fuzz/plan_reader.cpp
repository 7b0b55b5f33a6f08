// Fuzzes the plan reader with whole plan files: any bytes give a plan whose every step and
// limit the runner can use, or errors that each name the file, line and column.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "station/plan/plan.h"
#include "station/base/text.h"

namespace {

void checkStep(const station::Step& s) {
    if (!s.entry) std::abort();
    for (const auto& l : s.limits) {
        const station::Field* f = station::findField(*s.entry, l.field);
        const station::LimitKind* k = station::findLimitKind(l.kind);
        if (!f || !k || !station::limitFitError(*k, l.bound, f->type).empty()) std::abort();
        std::string why;
        station::checkLimit(l, nlohmann::json::object(), &why);  // must not throw
    }
    station::describeLimits(s.limits);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    station::Plan plan;
    std::string error;
    bool ok = station::parsePlan(text, "fuzz.toml", &plan, &error);
    if (!ok) {
        if (error.empty()) std::abort();
        for (size_t at = 0; at < error.size();) {
            if (error.compare(at, 10, "fuzz.toml:") != 0) std::abort();
            size_t nl = error.find('\n', at);
            at = nl == std::string::npos ? error.size() : nl + 1;
        }
        return 0;
    }
    if (plan.groups.empty()) std::abort();
    for (const auto& g : plan.groups) {
        if (g.steps.empty()) std::abort();
        for (const auto& s : g.steps) checkStep(s);
    }
    for (const auto& s : plan.teardown) checkStep(s);
    station::jsonText(nlohmann::json(plan.name));
    return 0;
}
