// The history's summary in SQL that SQLite and PostgreSQL both run. Only complete runs (no
// --only/--skip) that were not interrupted and that carry a plan hash count for the yield and
// the failing steps, and only against runs of the same plan content: a changed limit is a
// different test. The others are listed, and counted apart, so the figures say what they hold.
#include "station/results/history_query.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "station/base/text.h"

namespace station {
namespace {

// Answers a history query in two stages: summarizeHistory runs a series of SQL statements through
// a HistoryReader and gathers the rows into one JSON object, and historyTable turns that object
// into text without touching the database. The rule for which runs count lives twice, as SQL in
// counted() and as C++ in notCountedWhy(), and the two must change together. The statements share
// one time window, computed once, and rely on fixed placeholder numbers and column positions. The
// JSON keys are the contract between the stages, so a key renamed in the first must be renamed in
// the second.
constexpr int FAILING_STEPS_SHOWN = 10;
constexpr int KNOWN_PLANS_SHOWN = 50;
constexpr long long SECONDS_PER_DAY = 86400;
constexpr size_t HASH_SHOWN = 12;  // of the 64 hex digits, enough to tell plan contents apart

// Whether a run of the table runs (alias prefix) counts for the yield.
std::string counted(const std::string& p) {
    // The prefix is needed once runs is joined with steps, since both have a verdict column. It is
    // a bare chain of ANDs, so a caller that negates it has to put it in parentheses.
    return p + "complete = 1 AND " + p + "verdict IN ('passed', 'failed') AND " + p + "plan_hash IS NOT NULL AND " + p +
           "plan_hash <> ''";
}

// ?1 and ?2 are the ends of the window, both included, and ?3 is the plan, where an empty text
// lets every plan through. The column names carry no alias, so this fits statements that read runs
// alone; the join on steps spells out its own conditions.
const char* const kWindow = "started_epoch BETWEEN ?1 AND ?2 AND (?3 = '' OR plan = ?3)";

// NULL becomes 0 here, so where NULL and 0 mean different things, as with complete, the Cell
// itself must be tested first.
long long number(const Cell& c) { return c ? std::strtoll(c->c_str(), nullptr, 10) : 0; }
double real(const Cell& c) { return c ? std::strtod(c->c_str(), nullptr) : 0.0; }
std::string textOf(const Cell& c) { return c ? *c : std::string(); }

// Why a run is not in the yield; "" when it is.
std::string notCountedWhy(const Cell& complete, const std::string& verdict, const std::string& hash,
                          const std::string& selection) {
    // Tested before the partial case, in the same order as the CASE in the not_counted statement,
    // so that a partial run without a hash gets the same reason in the list and in the counts.
    if (!complete || hash.empty()) return "no plan hash (an older station's run)";
    if (number(complete) == 0) {
        // With exceptions turned off, text that does not parse gives a discarded value, which is
        // no object; the loop then adds nothing and the reason falls back to "partial (a
        // selection)".
        nlohmann::json sel = nlohmann::json::parse(selection, nullptr, false);
        std::string what;
        // Joins the selections that hold something: {"only":["a","b"],"skip":["c"]} gives "only a,
        // b; skip c", shown as "partial (only a, b; skip c)".
        for (const char* k : {"only", "skip", "k"})
            if (sel.is_object() && sel.contains(k) && sel[k].is_array() && !sel[k].empty()) {
                std::string list;
                for (const auto& s : sel[k]) list += (list.empty() ? "" : ", ") + (s.is_string() ? s.get<std::string>() : "");
                what += (what.empty() ? "" : "; ") + std::string(k) + " " + list;
            }
        return "partial (" + (what.empty() ? std::string("a selection") : what) + ")";
    }
    // The empty string is what marks a run as counted for the caller, so no reason returned from
    // here may be empty.
    if (verdict == "passed" || verdict == "failed") return "";
    return verdict == "error" ? "never reached its agent" : verdict;
}

std::string percent(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f%%", v * 100);
    return b;
}

std::string table(const std::vector<std::vector<std::string>>& rows) { return columns(rows, "  "); }

// The yield is a fraction, not a percentage: 7 of 8 handsets gives 0.875, which percent() later
// prints as "87.5%". The check for zero handsets avoids a division by zero and reports 0.0.
nlohmann::json yieldOf(long long handsets, long long first) {
    return {{"handsets", handsets},
            {"passed_first_time", first},
            {"first_pass_yield", handsets ? static_cast<double>(first) / static_cast<double>(handsets) : 0.0}};
}

}  // namespace

// Fills *out only after the last statement has succeeded, so a failure on the way returns false
// and leaves the caller's object as it was.
bool summarizeHistory(HistoryReader& db, const HistoryQuery& q, nlohmann::json* out, std::string* error) {
    std::vector<Row> rows;
    // The key column differs between databases, so it is asked of the reader. It joins steps to
    // runs and also breaks ties between runs that started in the same second.
    const std::string key = db.runKey();
    if (!q.plan.empty()) {
        // A misspelt plan would otherwise give an empty summary that looks like a plan without
        // recent runs. The check covers the whole history, not the window, so a known plan with
        // nothing in the last days still gets its empty tables.
        if (!db.rows("SELECT DISTINCT plan FROM runs ORDER BY plan", {}, &rows, error)) return false;
        bool known = false;
        std::string names;
        for (size_t i = 0; i < rows.size(); ++i) {
            known = known || textOf(rows[i][0]) == q.plan;
            // The limit shortens only the message; the loop goes on through the remaining rows so
            // that a plan beyond the fiftieth is still recognised.
            if (i < static_cast<size_t>(KNOWN_PLANS_SHOWN)) names += (names.empty() ? "" : ", ") + textOf(rows[i][0]);
        }
        if (rows.size() > static_cast<size_t>(KNOWN_PLANS_SHOWN)) names += ", ...";
        if (!known) {
            *error = db.name() + " has no runs of a plan \"" + q.plan + "\"; " +
                     (rows.empty() ? std::string("it holds no runs yet") : "its plans: " + names);
            return false;
        }
    }
    // Read once, so that the statements below all see the same window even if the clock moves on
    // between them.
    long long now = q.now > 0 ? q.now : static_cast<long long>(std::time(nullptr));
    // With the default of 7 days the window starts 7 * 86400 = 604800 seconds before its end; it
    // is a sliding span, not a count of calendar days.
    long long from = now - static_cast<long long>(q.days) * SECONDS_PER_DAY;
    const std::vector<Cell> window = {std::to_string(from), std::to_string(now), q.plan};
    nlohmann::json result = {{"database", db.name()}, {"days", q.days}, {"plan", q.plan}, {"serial", q.serial}};

    // Extends the shared window values in placeholder order: the serial becomes ?4 and the row
    // limit ?5. The other window statements bind only the first three.
    std::vector<Cell> p = window;
    p.push_back(q.serial);
    p.push_back(std::to_string(q.last));
    if (!db.rows("SELECT run_id, started, plan, plan_hash, identity, verdict, seconds, station, results_dir, complete,"
                 " selection FROM runs WHERE " + std::string(kWindow) + " AND (?4 = '' OR identity = ?4)"
                 " ORDER BY started_epoch DESC, " + key + " DESC LIMIT ?5",
                 p, &rows, error))
        return false;
    nlohmann::json runs = nlohmann::json::array();
    for (const Row& r : rows) {
        // The indexes follow the SELECT list above: 9 is complete, 5 the verdict, 3 the plan hash
        // and 10 the selection. A column added in the middle shifts them.
        std::string why = notCountedWhy(r[9], textOf(r[5]), textOf(r[3]), textOf(r[10]));
        runs.push_back({{"run_id", textOf(r[0])},
                        {"started", textOf(r[1])},
                        {"plan", textOf(r[2])},
                        {"plan_hash", textOf(r[3])},
                        {"identity", textOf(r[4])},
                        {"verdict", textOf(r[5])},
                        {"seconds", real(r[6])},
                        {"station", textOf(r[7])},
                        {"results", textOf(r[8])},
                        {"counted", why.empty()},
                        {"not_counted", why.empty() ? nlohmann::json(nullptr) : nlohmann::json(why)}});
    }
    result["last_runs"] = runs;

    // Each handset's first counted run of one plan content in the window decides its first pass.
    std::string firsts = "WITH firsts AS (SELECT plan, plan_hash, identity, station, " + db.day("started_epoch") +
                         " AS day, verdict, ROW_NUMBER() OVER (PARTITION BY plan, plan_hash, identity ORDER BY"
                         " started_epoch, " + key + ") AS n FROM runs WHERE " + kWindow + " AND " + counted("") + ") ";
    // Applied to rows with n = 1, this counts handsets, not runs: one that fails and then passes
    // on a retry adds 1 to the handsets and 0 to the passes.
    const std::string passed = "SUM(CASE WHEN verdict = 'passed' THEN 1 ELSE 0 END)";
    if (!db.rows(firsts + "SELECT plan, plan_hash, COUNT(*), " + passed +
                     " FROM firsts WHERE n = 1 GROUP BY plan, plan_hash ORDER BY plan, plan_hash",
                 window, &rows, error))
        return false;
    // Kept apart from rows, which still holds the plan totals that the loop below walks through.
    // The grouping uses the same first runs, so a handset appears under the station and day of its
    // first run only.
    std::vector<Row> byDay;
    if (!db.rows(firsts + "SELECT plan, plan_hash, station, day, COUNT(*), " + passed +
                     " FROM firsts WHERE n = 1 GROUP BY plan, plan_hash, station, day ORDER BY plan, plan_hash, station, day",
                 window, &byDay, error))
        return false;
    nlohmann::json plans = nlohmann::json::array();
    for (const Row& r : rows) {
        std::string plan = textOf(r[0]), hash = textOf(r[1]);
        std::vector<Row> failing;
        // Unlike the yield, this takes in all counted runs and not just first ones, so a handset
        // failing the same step twice adds two failures. Skipped steps are left out of the total
        // as well, and ORDER BY 3 sorts on the failure count.
        if (!db.rows("SELECT s.grp, s.name, SUM(CASE WHEN s.verdict = 'failed' THEN 1 ELSE 0 END), COUNT(*)"
                     " FROM steps s JOIN runs r ON r." + key + " = s.run_id"
                     " WHERE r.plan = ?1 AND r.plan_hash = ?2 AND r.started_epoch BETWEEN ?3 AND ?4 AND " + counted("r.") +
                     " AND s.verdict <> 'skipped' GROUP BY s.grp, s.name"
                     " HAVING SUM(CASE WHEN s.verdict = 'failed' THEN 1 ELSE 0 END) > 0"
                     " ORDER BY 3 DESC, s.grp, s.name LIMIT ?5",
                     {plan, hash, std::to_string(from), std::to_string(now), std::to_string(FAILING_STEPS_SHOWN)},
                     &failing, error))
            return false;
        nlohmann::json steps = nlohmann::json::array();
        for (const Row& f : failing)
            steps.push_back({{"group", textOf(f[0])}, {"step", textOf(f[1])}, {"failures", number(f[2])}, {"runs", number(f[3])}});
        nlohmann::json days = nlohmann::json::array();
        for (const Row& d : byDay) {
            // The day rows were fetched once for all plans, so those of this plan and content are
            // picked out here. The hash must match too, as one plan name can appear with several
            // contents.
            if (textOf(d[0]) != plan || textOf(d[1]) != hash) continue;
            nlohmann::json y = yieldOf(number(d[4]), number(d[5]));
            y["station"] = textOf(d[2]);
            y["day"] = textOf(d[3]);
            days.push_back(y);
        }
        nlohmann::json y = yieldOf(number(r[2]), number(r[3]));
        y["plan"] = plan;
        y["plan_hash"] = hash;
        y["failing_steps"] = steps;
        y["by_station_day"] = days;
        plans.push_back(y);
    }
    result["plans"] = plans;

    // The runs the figures leave out, by why.
    if (!db.rows("SELECT plan, CASE WHEN complete IS NULL OR plan_hash IS NULL OR plan_hash = '' THEN 'no_plan_hash'"
                 " WHEN complete = 0 THEN 'partial' ELSE verdict END AS why, COUNT(*) FROM runs WHERE " +
                     std::string(kWindow) + " AND NOT (" + counted("") + ") GROUP BY plan, why ORDER BY plan, why",
                 window, &rows, error))
        return false;
    nlohmann::json left = nlohmann::json::array();
    for (const Row& r : rows) {
        // Starts a new object when the plan changes, which works only because the statement orders
        // by plan. Rows (A, error, 2), (A, partial, 3) and (B, error, 1) become two objects, the
        // first with both of A's reasons as keys.
        if (left.empty() || left.back()["plan"] != textOf(r[0])) left.push_back({{"plan", textOf(r[0])}});
        left.back()[textOf(r[1])] = number(r[2]);
    }
    result["not_counted"] = left;
    *out = result;
    return true;
}

std::string historyTable(const nlohmann::json& h) {
    // Gives an empty string for anything that is not text, such as the null in not_counted for a
    // run that counts.
    auto str = [](const nlohmann::json& j) { return j.is_string() ? j.get<std::string>() : std::string(); };
    auto shortHash = [&](const nlohmann::json& j) { return str(j).substr(0, HASH_SHOWN); };
    std::string out = h["database"].get<std::string>() + ", the last " + std::to_string(h["days"].get<int>()) + " days" +
                      (str(h["plan"]).empty() ? "" : ", plan \"" + str(h["plan"]) + "\"") +
                      (str(h["serial"]).empty() ? "" : ", serial \"" + str(h["serial"]) + "\"") + "\n\nlast runs\n";
    std::vector<std::vector<std::string>> rows = {
        {"started", "plan", "identity", "verdict", "time", "station", "in the yield", "results"}};
    for (const auto& r : h["last_runs"]) {
        char t[32];
        std::snprintf(t, sizeof t, "%.1f s", r["seconds"].get<double>());
        rows.push_back({str(r["started"]), str(r["plan"]), str(r["identity"]), str(r["verdict"]), t, str(r["station"]),
                        r["counted"].get<bool>() ? "yes" : "no: " + str(r["not_counted"]), str(r["results"])});
    }
    // The first row is the heading, so a size of 1 means there is no data; the same test guards
    // the other tables that can be empty.
    out += rows.size() > 1 ? table(rows) : "  none\n";
    out += "\nfirst-pass yield (each handset's first complete, uninterrupted run of one plan content)\n";
    rows = {{"plan", "content", "handsets", "passed first time", "yield"}};
    for (const auto& p : h["plans"])
        rows.push_back({str(p["plan"]), shortHash(p["plan_hash"]), std::to_string(p["handsets"].get<long long>()),
                        std::to_string(p["passed_first_time"].get<long long>()), percent(p["first_pass_yield"].get<double>())});
    out += rows.size() > 1 ? table(rows) : "  none\n";
    if (!h["not_counted"].empty()) {
        out += "\nlisted but not counted in the yield or the failing steps\n";
        rows = {{"plan", "runs", "why"}};
        for (const auto& n : h["not_counted"])
            for (auto it = n.begin(); it != n.end(); ++it) {
                // The object mixes the plan's name with its counts, and reading the name as a
                // number would throw.
                if (it.key() == "plan") continue;
                std::string why = it.key() == "partial"        ? "partial: --only / --skip / -k"
                                  : it.key() == "no_plan_hash" ? "no plan hash (an older station's run)"
                                  : it.key() == "error"        ? "never reached its agent"
                                                               : it.key();
                rows.push_back({str(n["plan"]), std::to_string(it->get<long long>()), why});
            }
        out += table(rows);
    }
    out += "\nfirst-pass yield by station and day (UTC)\n";
    rows = {{"plan", "content", "station", "day", "handsets", "passed first time", "yield"}};
    for (const auto& p : h["plans"])
        for (const auto& d : p["by_station_day"])
            rows.push_back({str(p["plan"]), shortHash(p["plan_hash"]), str(d["station"]), str(d["day"]),
                            std::to_string(d["handsets"].get<long long>()),
                            std::to_string(d["passed_first_time"].get<long long>()), percent(d["first_pass_yield"].get<double>())});
    out += rows.size() > 1 ? table(rows) : "  none\n";
    // One table per plan content, so a plan whose limits changed within the window gets two, told
    // apart by the shortened hash.
    for (const auto& p : h["plans"]) {
        out += "\nsteps that fail most, plan \"" + str(p["plan"]) + "\" (content " + shortHash(p["plan_hash"]) + ")\n";
        rows = {{"step", "failures", "runs"}};
        for (const auto& s : p["failing_steps"])
            rows.push_back({str(s["group"]) + " / " + str(s["step"]), std::to_string(s["failures"].get<long long>()),
                            std::to_string(s["runs"].get<long long>())});
        out += rows.size() > 1 ? table(rows) : "  none failed\n";
    }
    return out;
}

}  // namespace station
