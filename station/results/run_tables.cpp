// A run as rows of the history's tables.
#include "station/results/run_tables.h"

#include "station/base/text.h"
#include "station/results/report.h"

namespace station {
namespace {

using T = ColumnType;

// Foreign bytes as \xNN, and NUL too: a server's text cannot hold it.
Cell text(const std::string& s) {
    std::string out;
    // An embedded NUL becomes four visible characters: the three bytes a, NUL, b are stored as
    // a\x00b, six characters.
    for (char c : utf8Escaped(s)) out += c ? std::string(1, c) : std::string("\\x00");
    return out;
}
Cell integer(long long v) { return std::to_string(v); }
Cell real(double v) { return jsonText(nlohmann::json(v)); }

}  // namespace

// The order of tables and columns here is a contract with runRows, which fills cells purely by
// place: a column added, moved or removed here needs the same change there. The list is built on
// the first call and the reference stays good for the rest of the program.
const std::vector<RunTable>& runTables() {
    static const std::vector<RunTable> tables = {
        {"runs",
         {{"run_id", T::Text},          {"plan", T::Text},          {"plan_file", T::Text},
          {"plan_hash", T::Text},       {"plan_version", T::Text},  {"selection", T::Text},
          {"complete", T::Integer},     {"identity", T::Text},      {"identity_source", T::Text},
          {"handset", T::Text},         {"station", T::Text},       {"station_host", T::Text},
          {"station_version", T::Text}, {"started", T::Text},       {"started_epoch", T::Integer},
          {"seconds", T::Real},         {"verdict", T::Text},       {"exit_code", T::Integer},
          {"results_dir", T::Text},     {"adb_serial", T::Text},    {"model", T::Text}}},
        {"steps",
         {{"position", T::Integer}, {"grp", T::Text},         {"name", T::Text},       {"command", T::Text},
          {"required", T::Integer}, {"verdict", T::Text},     {"reason", T::Text},     {"started_ms", T::Integer},
          {"seconds", T::Real},     {"tries", T::Integer},    {"attempt", T::Integer}, {"result", T::Integer},
          {"question", T::Text},    {"answer", T::Text},      {"answered_by", T::Text}}},
        {"measurements", {{"position", T::Integer}, {"field", T::Text}, {"value", T::Text}, {"unit", T::Text}}},
        {"limits",
         {{"position", T::Integer}, {"field", T::Text}, {"kind", T::Text}, {"bound", T::Text}, {"passed", T::Integer}}},
    };
    return tables;
}

// Joins the names in declared order, so the list lines up with the cells of a row from runRows;
// measurements gives "position, field, value, unit".
std::string columnList(const RunTable& table) {
    std::string out;
    for (const auto& c : table.columns) out += (out.empty() ? "" : ", ") + std::string(c.name);
    return out;
}

// Returns one list of rows per table, indexed as in runTables: 0 runs, 1 steps, 2 measurements, 3
// limits. Only the runs row carries the run id; the other rows are tied to each other by position,
// which is unique only within this run.
std::vector<std::vector<Row>> runRows(const RunResult& run, const std::string& resultsDir) {
    std::vector<std::vector<Row>> out(4);
    nlohmann::json selection = selectionJson(run);
    selection.erase("complete");  // a column of its own
    // A run without an id (made by hand, not by the runner) is stored as an older station's is.
    out[0].push_back({run.runId.empty() ? Cell() : text(run.runId), text(run.plan), text(run.planFile), text(run.planHash),
                      run.planVersion.empty() ? Cell() : text(run.planVersion), text(jsonText(selection)),
                      integer(runIsComplete(run)), text(run.identity.empty() ? run.handset : run.identity),
                      text(run.identitySource), text(run.handset), text(run.station), text(run.stationHost),
                      text(run.stationVersion), text(run.started), integer(run.startedEpoch), real(run.seconds),
                      text(verdictName(run.verdict)), integer(run.exitCode), text(resultsDir),
                      run.adbSerial.empty() ? Cell() : text(run.adbSerial), run.model.empty() ? Cell() : text(run.model)});
    int position = 0;
    // Counts from 1 and on across groups and teardown: groups of 2 and 3 steps take 1 to 5, and a
    // first teardown step is 6.
    auto add = [&](const StepResult& s) {
        ++position;
        // An empty cell means there was nothing to record, as distinct from 0 or "no". The answer
        // is tested first for being there and then for its value, so a "no" is still stored with
        // who gave it.
        out[1].push_back({integer(position), text(s.group), text(s.name), text(s.command), integer(s.required),
                          text(verdictName(s.verdict)), text(s.reason), s.startedMs ? integer(s.startedMs) : Cell(),
                          real(s.seconds), integer(s.tries), integer(s.attempt), s.answered ? integer(s.result) : Cell(),
                          s.question.empty() ? Cell() : text(s.question),
                          s.answer ? text(*s.answer ? "yes" : "no") : Cell(), s.answer ? text(s.answeredBy) : Cell()});
        // One row per top-level key; an answer that is not an object adds none. A field without a
        // unit gets empty text, not an empty cell.
        if (s.answered && s.value.is_object())
            for (auto it = s.value.begin(); it != s.value.end(); ++it) {
                auto unit = s.units.find(it.key());
                out[2].push_back({integer(position), text(it.key()),
                                  text(fieldText(*it)),
                                  text(unit == s.units.end() ? std::string() : unit->second)});
            }
        for (size_t i = 0; i < s.limits.size(); ++i) {
            const Limit& l = s.limits[i];
            // Tests whether an outcome exists, not whether it passed: a failed limit is stored as
            // 0, one without an outcome as an empty cell. limitPassed may be shorter than limits,
            // hence the bound check first.
            bool measured = i < s.limitPassed.size() && s.limitPassed[i];
            out[3].push_back({integer(position), text(l.field), text(l.kind), text(jsonText(l.bound)),
                              measured ? integer(*s.limitPassed[i]) : Cell()});
        }
    };
    for (const auto& g : run.groups)
        for (const auto& s : g.steps) add(s);
    // Teardown comes last so that its positions follow those of the groups.
    for (const auto& s : run.teardown) add(s);
    return out;
}

}  // namespace station
