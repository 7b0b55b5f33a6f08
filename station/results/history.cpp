// The station history in SQLite: every statement is prepared once with ? placeholders and
// its values bound, so no text from a plan, a handset or the agent ever becomes SQL.
#include "station/results/history.h"

#include <cstdio>
#include <ctime>
#include <memory>

#include <sqlite3.h>

#include "station/base/text.h"
#include "station/results/report.h"

namespace station {
namespace {

constexpr int HISTORY_BUSY_MS = 3000;     // another station writing its run takes milliseconds
constexpr int FAILING_STEPS_SHOWN = 10;
constexpr long long SECONDS_PER_DAY = 86400;

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS runs ("
    " id INTEGER PRIMARY KEY, plan TEXT NOT NULL, plan_file TEXT, identity TEXT NOT NULL, identity_source TEXT,"
    " handset TEXT, station_host TEXT, station_version TEXT, started TEXT, started_epoch INTEGER NOT NULL,"
    " seconds REAL, verdict TEXT NOT NULL, exit_code INTEGER, results_dir TEXT)",
    "CREATE TABLE IF NOT EXISTS steps ("
    " run_id INTEGER NOT NULL REFERENCES runs(id), position INTEGER NOT NULL, grp TEXT NOT NULL, name TEXT NOT NULL,"
    " command TEXT, required INTEGER, verdict TEXT NOT NULL, reason TEXT, seconds REAL, tries INTEGER,"
    " attempt INTEGER, result INTEGER)",
    "CREATE TABLE IF NOT EXISTS measurements ("
    " run_id INTEGER NOT NULL REFERENCES runs(id), position INTEGER NOT NULL, field TEXT NOT NULL,"
    " value TEXT, unit TEXT)",
    "CREATE INDEX IF NOT EXISTS runs_by_plan ON runs(plan, started_epoch)",
    "CREATE INDEX IF NOT EXISTS steps_by_run ON steps(run_id)",
};

struct DbClose {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// What went wrong, in the words of a person who has to do something about it.
std::string problem(sqlite3* db, int rc, const std::string& path) {
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return "the station history " + path + " is locked by another program (waited " +
               std::to_string(HISTORY_BUSY_MS / 1000) + " s)";
    case SQLITE_FULL:
        return "the disk holding the station history " + path + " is full";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
        return "the station history " + path + " is damaged (" + msg +
               "); it was left as it is: move it away and the next run starts a new one";
    case SQLITE_CANTOPEN:
        return "cannot open the station history " + path + " (" + msg + ")";
    case SQLITE_READONLY:
        return "the station history " + path + " cannot be written (" + msg + ")";
    default:
        return "the station history " + path + ": " + msg;
    }
}

class Writer {
public:
    Writer(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

    bool exec(const char* sql) {
        rc_ = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        return rc_ == SQLITE_OK;
    }
    Stmt prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        rc_ = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
        return Stmt(rc_ == SQLITE_OK ? s : nullptr);
    }
    bool step(sqlite3_stmt* s) {
        rc_ = sqlite3_step(s);
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        return rc_ == SQLITE_DONE;
    }
    std::string why() const { return problem(db_, rc_, path_); }
    int rc() const { return rc_; }

private:
    sqlite3* db_;
    std::string path_;
    int rc_ = SQLITE_OK;
};

void bindText(sqlite3_stmt* s, int i, const std::string& v) {
    std::string safe = utf8Escaped(v);
    sqlite3_bind_text(s, i, safe.data(), static_cast<int>(safe.size()), SQLITE_TRANSIENT);
}

std::string columnText(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

bool openDb(const std::string& path, int flags, Db* db, std::string* error) {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    db->reset(raw);
    if (rc != SQLITE_OK) {
        *error = problem(raw, rc, path);
        return false;
    }
    sqlite3_busy_timeout(raw, HISTORY_BUSY_MS);
    return true;
}

std::string percent(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f%%", v * 100);
    return b;
}

std::string table(const std::vector<std::vector<std::string>>& rows) { return columns(rows, "  "); }

}  // namespace

bool recordRuns(const std::string& dbPath, const std::vector<RunResult>& runs, const std::vector<std::string>& resultsDirs,
                std::string* error) {
    if (runs.size() != resultsDirs.size()) {
        *error = "the station history " + dbPath + ": " + std::to_string(runs.size()) + " runs but " +
                 std::to_string(resultsDirs.size()) + " results folders";
        return false;
    }
    Db db;
    if (!openDb(dbPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db, error)) return false;
    Writer w(db.get(), dbPath);
    // IMMEDIATE takes the write lock at once, so a locked database fails here, before anything.
    if (!w.exec("BEGIN IMMEDIATE")) {
        *error = w.why();
        return false;
    }
    auto fail = [&]() {
        *error = w.why();
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    };
    for (const char* sql : kSchema)
        if (!w.exec(sql)) return fail();
    Stmt runStmt = w.prepare(
        "INSERT INTO runs (plan, plan_file, identity, identity_source, handset, station_host, station_version, started,"
        " started_epoch, seconds, verdict, exit_code, results_dir) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    Stmt stepStmt = w.prepare(
        "INSERT INTO steps (run_id, position, grp, name, command, required, verdict, reason, seconds, tries, attempt,"
        " result) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    Stmt measStmt = w.prepare("INSERT INTO measurements (run_id, position, field, value, unit) VALUES (?, ?, ?, ?, ?)");
    if (!runStmt || !stepStmt || !measStmt) return fail();
    for (size_t k = 0; k < runs.size(); ++k) {
        const RunResult& run = runs[k];
        sqlite3_stmt* r = runStmt.get();
        bindText(r, 1, run.plan);
        bindText(r, 2, run.planFile);
        bindText(r, 3, run.identity.empty() ? run.handset : run.identity);
        bindText(r, 4, run.identitySource);
        bindText(r, 5, run.handset);
        bindText(r, 6, run.stationHost);
        bindText(r, 7, run.stationVersion);
        bindText(r, 8, run.started);
        sqlite3_bind_int64(r, 9, run.startedEpoch);
        sqlite3_bind_double(r, 10, run.seconds);
        bindText(r, 11, verdictName(run.verdict));
        sqlite3_bind_int(r, 12, run.exitCode);
        bindText(r, 13, resultsDirs[k]);
        if (!w.step(r)) return fail();
        sqlite3_int64 id = sqlite3_last_insert_rowid(db.get());
        int position = 0;
        auto addStep = [&](const StepResult& s) {
            ++position;
            sqlite3_stmt* st = stepStmt.get();
            sqlite3_bind_int64(st, 1, id);
            sqlite3_bind_int(st, 2, position);
            bindText(st, 3, s.group);
            bindText(st, 4, s.name);
            bindText(st, 5, s.command);
            sqlite3_bind_int(st, 6, s.required ? 1 : 0);
            bindText(st, 7, verdictName(s.verdict));
            bindText(st, 8, s.reason);
            sqlite3_bind_double(st, 9, s.seconds);
            sqlite3_bind_int(st, 10, s.tries);
            sqlite3_bind_int(st, 11, s.attempt);
            if (s.answered)
                sqlite3_bind_int(st, 12, s.result);
            else
                sqlite3_bind_null(st, 12);
            if (!w.step(st)) return false;
            if (!s.answered || !s.value.is_object()) return true;
            for (auto it = s.value.begin(); it != s.value.end(); ++it) {
                auto unit = s.units.find(it.key());
                sqlite3_stmt* m = measStmt.get();
                sqlite3_bind_int64(m, 1, id);
                sqlite3_bind_int(m, 2, position);
                bindText(m, 3, it.key());
                bindText(m, 4, it->is_string() ? it->get<std::string>() : jsonText(*it));
                bindText(m, 5, unit == s.units.end() ? std::string() : unit->second);
                if (!w.step(m)) return false;
            }
            return true;
        };
        for (const auto& g : run.groups)
            for (const auto& s : g.steps)
                if (!addStep(s)) return fail();
        for (const auto& s : run.teardown)
            if (!addStep(s)) return fail();
    }
    if (!w.exec("COMMIT")) return fail();
    return true;
}

bool recordRun(const std::string& dbPath, const RunResult& run, const std::string& resultsDir, std::string* error) {
    return recordRuns(dbPath, {run}, {resultsDir}, error);
}

bool HistorySink::write(const RunBatch& batch, std::vector<std::string>* errors) {
    std::string why;
    if (makeDirs(root_, &why) && recordRuns(root_ + "/" + HISTORY_FILE, batch.runs, batch.dirs, &why)) return true;
    errors->push_back("the run is not in the station history: " + why);
    return false;
}

bool queryHistory(const std::string& dbPath, const HistoryQuery& q, nlohmann::json* out, std::string* error) {
    FILE* probe = std::fopen(dbPath.c_str(), "rb");
    if (!probe) {
        *error = "no station history at " + dbPath + " yet: the first `run` with results there makes it";
        return false;
    }
    std::fclose(probe);
    Db db;
    if (!openDb(dbPath, SQLITE_OPEN_READONLY, &db, error)) return false;
    Writer w(db.get(), dbPath);
    long long now = q.now > 0 ? q.now : static_cast<long long>(std::time(nullptr));
    long long from = now - static_cast<long long>(q.days) * SECONDS_PER_DAY;
    auto window = [&](sqlite3_stmt* s, int first) {
        sqlite3_bind_int64(s, first, from);
        sqlite3_bind_int64(s, first + 1, now);
        bindText(s, first + 2, q.plan);
    };
    nlohmann::json result = {{"database", dbPath}, {"days", q.days}, {"plan", q.plan}};

    Stmt last = w.prepare(
        "SELECT started, plan, identity, verdict, seconds, station_host, results_dir FROM runs"
        " WHERE started_epoch BETWEEN ? AND ? AND (? = '' OR plan = ?3)"
        " ORDER BY started_epoch DESC, id DESC LIMIT ?");
    if (!last) {
        *error = w.why();
        return false;
    }
    window(last.get(), 1);
    sqlite3_bind_int(last.get(), 4, q.last);
    nlohmann::json runs = nlohmann::json::array();
    int rc;
    while ((rc = sqlite3_step(last.get())) == SQLITE_ROW)
        runs.push_back({{"started", columnText(last.get(), 0)},
                        {"plan", columnText(last.get(), 1)},
                        {"identity", columnText(last.get(), 2)},
                        {"verdict", columnText(last.get(), 3)},
                        {"seconds", sqlite3_column_double(last.get(), 4)},
                        {"station_host", columnText(last.get(), 5)},
                        {"results", columnText(last.get(), 6)}});
    if (rc != SQLITE_DONE) {
        *error = problem(db.get(), rc, dbPath);
        return false;
    }
    result["last_runs"] = runs;

    // First-pass yield: of the handsets tested in the window, those whose first run passed.
    // Runs that ended in an error or Ctrl-C say nothing about the handset and are left out.
    Stmt fpy = w.prepare(
        "SELECT plan, COUNT(*), SUM(first = 'passed') FROM ("
        "  SELECT r.plan AS plan, (SELECT f.verdict FROM runs f WHERE f.plan = r.plan AND f.identity = r.identity"
        "    AND f.started_epoch BETWEEN ?1 AND ?2 AND f.verdict IN ('passed', 'failed')"
        "    ORDER BY f.started_epoch, f.id LIMIT 1) AS first"
        "  FROM runs r WHERE r.started_epoch BETWEEN ?1 AND ?2 AND (?3 = '' OR r.plan = ?3)"
        "    AND r.verdict IN ('passed', 'failed')"
        "  GROUP BY r.plan, r.identity)"
        " GROUP BY plan ORDER BY plan");
    Stmt failing = w.prepare(
        "SELECT s.grp, s.name, SUM(s.verdict = 'failed'), COUNT(*) FROM steps s JOIN runs r ON r.id = s.run_id"
        " WHERE r.plan = ? AND r.started_epoch BETWEEN ? AND ? AND s.verdict <> 'skipped'"
        " GROUP BY s.grp, s.name HAVING SUM(s.verdict = 'failed') > 0"
        " ORDER BY 3 DESC, s.grp, s.name LIMIT ?");
    if (!fpy || !failing) {
        *error = w.why();
        return false;
    }
    window(fpy.get(), 1);
    nlohmann::json plans = nlohmann::json::array();
    while ((rc = sqlite3_step(fpy.get())) == SQLITE_ROW) {
        std::string plan = columnText(fpy.get(), 0);
        int handsets = sqlite3_column_int(fpy.get(), 1), first = sqlite3_column_int(fpy.get(), 2);
        nlohmann::json steps = nlohmann::json::array();
        sqlite3_stmt* f = failing.get();
        bindText(f, 1, plan);
        sqlite3_bind_int64(f, 2, from);
        sqlite3_bind_int64(f, 3, now);
        sqlite3_bind_int(f, 4, FAILING_STEPS_SHOWN);
        int frc;
        while ((frc = sqlite3_step(f)) == SQLITE_ROW)
            steps.push_back({{"group", columnText(f, 0)},
                             {"step", columnText(f, 1)},
                             {"failures", sqlite3_column_int(f, 2)},
                             {"runs", sqlite3_column_int(f, 3)}});
        sqlite3_reset(f);
        if (frc != SQLITE_DONE) {
            *error = problem(db.get(), frc, dbPath);
            return false;
        }
        plans.push_back({{"plan", plan},
                         {"handsets", handsets},
                         {"passed_first_time", first},
                         {"first_pass_yield", handsets ? static_cast<double>(first) / handsets : 0.0},
                         {"failing_steps", steps}});
    }
    if (rc != SQLITE_DONE) {
        *error = problem(db.get(), rc, dbPath);
        return false;
    }
    result["plans"] = plans;
    *out = result;
    return true;
}

std::string historyTable(const nlohmann::json& h) {
    std::string out = "station history " + h["database"].get<std::string>() + ", the last " +
                      std::to_string(h["days"].get<int>()) + " days" +
                      (h["plan"].get<std::string>().empty() ? "" : ", plan \"" + h["plan"].get<std::string>() + "\"") +
                      "\n\nlast runs\n";
    std::vector<std::vector<std::string>> rows = {{"started", "plan", "identity", "verdict", "time", "station", "results"}};
    for (const auto& r : h["last_runs"]) {
        char t[32];
        std::snprintf(t, sizeof t, "%.1f s", r["seconds"].get<double>());
        rows.push_back({r["started"], r["plan"], r["identity"], r["verdict"], t, r["station_host"], r["results"]});
    }
    out += rows.size() > 1 ? table(rows) : "  none\n";
    out += "\nfirst-pass yield (handsets whose first run passed)\n";
    rows = {{"plan", "handsets", "passed first time", "yield"}};
    for (const auto& p : h["plans"])
        rows.push_back({p["plan"], std::to_string(p["handsets"].get<int>()),
                        std::to_string(p["passed_first_time"].get<int>()), percent(p["first_pass_yield"].get<double>())});
    out += rows.size() > 1 ? table(rows) : "  none\n";
    for (const auto& p : h["plans"]) {
        out += "\nsteps that fail most, plan \"" + p["plan"].get<std::string>() + "\"\n";
        rows = {{"step", "failures", "runs"}};
        for (const auto& s : p["failing_steps"])
            rows.push_back({s["group"].get<std::string>() + " / " + s["step"].get<std::string>(),
                            std::to_string(s["failures"].get<int>()), std::to_string(s["runs"].get<int>())});
        out += rows.size() > 1 ? table(rows) : "  none failed\n";
    }
    return out;
}

}  // namespace station
