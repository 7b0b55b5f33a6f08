// The line database over libpq. Every value goes as a bound parameter of a fixed statement, so
// no plan name, serial or agent text ever becomes SQL; the password in a URL is never shown.
#include "station/results/line_db.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <poll.h>

#include <libpq-fe.h>

#include "station/results/history.h"
#include "station/results/run_tables.h"

namespace station {
namespace {

constexpr const char* CONNECT_TIMEOUT_S = "5";   // a line server answers in milliseconds
constexpr int QUERY_WAIT_MS = 15000;             // a statement the server sits on longer is given up
constexpr const char* SERVER_OPTIONS = "-c statement_timeout=15000";
constexpr long long SCHEMA_LOCK_KEY = 0x5649524Cll;  // "VIRL": stations migrating at once take turns
constexpr size_t SYNC_CHUNK = 100;               // runs read from the local history at a time

struct ConnClose {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClear {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnClose>;
using Result = std::unique_ptr<PGresult, ResultClear>;

// What a URL says, as far as messages may repeat it.
struct Target {
    std::string shown;     // postgresql://USER@HOST:PORT/DATABASE
    std::string password;  // to be kept out of every message
};

bool parseTarget(const std::string& url, Target* t, std::string* error) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
    if (!opts) {
        // libpq's own words may quote the URL, password and all.
        if (err) PQfreemem(err);
        *error = "the line database URL is not one PostgreSQL reads; write postgresql://USER@HOST[:PORT]/DATABASE"
                 " (the password best in ~/.pgpass or PGPASSWORD)";
        return false;
    }
    std::string user, host, port, db;
    for (PQconninfoOption* o = opts; o->keyword; ++o) {
        std::string v = o->val ? o->val : "";
        if (!std::strcmp(o->keyword, "password")) t->password = v;
        if (!std::strcmp(o->keyword, "user")) user = v;
        if (!std::strcmp(o->keyword, "host")) host = v;
        if (!std::strcmp(o->keyword, "hostaddr") && host.empty()) host = v;
        if (!std::strcmp(o->keyword, "port")) port = v;
        if (!std::strcmp(o->keyword, "dbname")) db = v;
    }
    PQconninfoFree(opts);
    // A socket folder is no host name: it goes after the database, as a URL gives it.
    bool socket = !host.empty() && host[0] == '/';
    t->shown = "postgresql://" + (user.empty() ? "" : user + "@") + (socket ? "" : host) +
               (port.empty() || socket ? "" : ":" + port) + "/" + db + (socket ? "?host=" + host : "");
    return true;
}

// libpq's message, one line, with the password (should a server or libpq repeat it) blanked.
std::string scrub(const char* message, const Target& t) {
    std::string m = message ? message : "";
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    for (char& c : m)
        if (c == '\n') c = ' ';
    if (!t.password.empty())
        for (size_t at; (at = m.find(t.password)) != std::string::npos;) m.replace(at, t.password.size(), "***");
    return m;
}

// The server's notices ("relation ... already exists, skipping" each time the schema is made
// sure of) are not the operator's business: only its warnings are said, on stderr, as libpq would.
void sayWarnings(void* target, const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity == nullptr || std::strcmp(severity, "WARNING") != 0) return;
    const Target& t = *static_cast<const Target*>(target);
    std::fprintf(stderr, "the line database says: %s\n", scrub(PQresultErrorMessage(notice), t).c_str());
}

class Session {
public:
    explicit Session(Target t) : t_(std::move(t)) {}
    Session(const Session&) = delete;  // the connection's notice receiver holds &t_
    Session& operator=(const Session&) = delete;

    // readOnly: every transaction of the session is read only, so that the server itself refuses
    // any write, whatever a statement would do (set once connected: options in the URL cannot undo it).
    bool connect(const std::string& url, std::string* error, bool readOnly = false) {
        // Ours first: what the URL itself says (a longer connect_timeout, say) wins.
        const char* keys[] = {"connect_timeout", "options", "application_name", "dbname", nullptr};
        const char* vals[] = {CONNECT_TIMEOUT_S, SERVER_OPTIONS, "virelkan-station", url.c_str(), nullptr};
        conn_.reset(PQconnectdbParams(keys, vals, 1));
        if (conn_ && PQstatus(conn_.get()) == CONNECTION_OK) {
            PQsetNoticeReceiver(conn_.get(), sayWarnings, &t_);
            return !readOnly || exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", {}, error);
        }
        *error = "the line database " + t_.shown + " cannot be used: " +
                 (conn_ ? scrub(PQerrorMessage(conn_.get()), t_) : std::string("out of memory"));
        return false;
    }

    // One statement with its values bound; rows, when asked for, as texts.
    bool exec(const std::string& sql, const std::vector<Cell>& params, std::string* error, std::vector<Row>* rows = nullptr,
              std::string* affected = nullptr) {
        std::vector<const char*> values;
        for (const Cell& c : params) values.push_back(c ? c->c_str() : nullptr);
        PGconn* c = conn_.get();
        if (!PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0))
            return fail(error, scrub(PQerrorMessage(c), t_));
        // The server may be alive and still never answer (stopped, wedged): the station does not wait on it for ever.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(QUERY_WAIT_MS);
        while (PQisBusy(c)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return fail(error, "no answer within " + std::to_string(QUERY_WAIT_MS / 1000) + " s");
            struct pollfd p = {PQsocket(c), POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return fail(error, std::string("poll: ") + std::strerror(errno));
            if (!PQconsumeInput(c)) return fail(error, scrub(PQerrorMessage(c), t_));
        }
        bool ok = true;
        std::string why;
        while (PGresult* raw = PQgetResult(c)) {
            Result r(raw);
            ExecStatusType st = PQresultStatus(raw);
            if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
                if (ok) why = scrub(PQresultErrorMessage(raw), t_);
                ok = false;
                continue;
            }
            if (affected) *affected = PQcmdTuples(raw);
            if (rows) {
                rows->clear();
                for (int i = 0; i < PQntuples(raw); ++i) {
                    Row row;
                    for (int k = 0; k < PQnfields(raw); ++k)
                        row.push_back(PQgetisnull(raw, i, k) ? Cell() : Cell(PQgetvalue(raw, i, k)));
                    rows->push_back(std::move(row));
                }
            }
        }
        return ok || fail(error, why);
    }

    // Creates the schema, or brings an older one up to ours; refuses a newer one.
    bool ensureSchema(std::string* error) {
        int have = 0;
        if (!exec("BEGIN", {}, error) || !exec("SELECT pg_advisory_xact_lock($1)", {std::to_string(SCHEMA_LOCK_KEY)}, error) ||
            !exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)", {}, error) ||
            !schemaVersion(&have, error))
            return rollback(error);
        if (have > LINE_DB_SCHEMA_VERSION) {
            exec("ROLLBACK", {}, error);
            *error = "the line database " + t_.shown + " has schema version " + std::to_string(have) +
                     ", newer than this station's (" + std::to_string(LINE_DB_SCHEMA_VERSION) +
                     "): update this station; until then its runs wait in its local history";
            return false;
        }
        for (int v = have + 1; v <= LINE_DB_SCHEMA_VERSION; ++v)
            for (const std::string& sql : migration(v))
                if (!exec(sql, {}, error)) return rollback(error, "migrating to schema version " + std::to_string(v));
        if (have < LINE_DB_SCHEMA_VERSION &&
            (!exec("DELETE FROM schema_version", {}, error) ||
             !exec("INSERT INTO schema_version (version) VALUES ($1)", {std::to_string(LINE_DB_SCHEMA_VERSION)}, error)))
            return rollback(error);
        return exec("COMMIT", {}, error) || rollback(error);
    }

    bool schemaVersion(int* have, std::string* error) {
        std::vector<Row> rows;
        if (!exec("SELECT COALESCE(MAX(version), 0) FROM schema_version", {}, error, &rows)) return false;
        *have = std::atoi(rows.at(0).at(0).value_or("0").c_str());
        return true;
    }

    // For a reader: the schema is there and one this station reads; nothing is made or migrated.
    bool schemaReadable(std::string* error) {
        std::vector<Row> rows;
        if (!exec("SELECT to_regclass('schema_version') IS NOT NULL", {}, error, &rows)) return false;
        if (rows.at(0).at(0).value_or("f") != "t") {
            *error = "the line database " + t_.shown + " holds no runs yet (no station has sent one to it)";
            return false;
        }
        int have = 0;
        if (!schemaVersion(&have, error)) return false;
        if (have == LINE_DB_SCHEMA_VERSION) return true;
        *error = "the line database " + t_.shown + " has schema version " + std::to_string(have) +
                 ", this station reads " + std::to_string(LINE_DB_SCHEMA_VERSION) +
                 (have > LINE_DB_SCHEMA_VERSION ? ": update this station"
                                                : ": a station of this version brings it up to date when it next sends");
        return false;
    }

    // One run in one transaction; already tells a run the server had (stored once, by its id).
    bool send(const LocalRun& run, bool* already, std::string* error) {
        const auto& tables = runTables();
        if (run.tables.size() != tables.size() || run.tables[0].size() != 1) return fail(error, "a run without its row");
        if (!exec("BEGIN", {}, error)) return rollback(error);
        std::string affected;
        if (!exec(insert(tables[0], false) + " ON CONFLICT (run_id) DO NOTHING", run.tables[0][0], error, nullptr, &affected))
            return rollback(error, "sending run " + run.runId);
        *already = affected == "0";
        if (*already) return exec("ROLLBACK", {}, error);
        for (size_t t = 1; t < tables.size(); ++t) {
            std::string sql = insert(tables[t], true);
            for (const Row& row : run.tables[t]) {
                Row withId = row;
                withId.insert(withId.begin(), run.runId);
                if (!exec(sql, withId, error)) return rollback(error, "sending run " + run.runId);
            }
        }
        return exec("COMMIT", {}, error) || rollback(error);
    }

    const Target& target() const { return t_; }

private:
    Target t_;
    Conn conn_;

    bool fail(std::string* error, const std::string& why) {
        *error = "the line database " + t_.shown + ": " + why;
        return false;
    }
    bool rollback(std::string* error, const std::string& during = "") {
        std::string ignored;
        if (!during.empty()) *error += " (" + during + ")";
        if (PQstatus(conn_.get()) == CONNECTION_OK) {
            PGresult* r = PQexec(conn_.get(), "ROLLBACK");
            PQclear(r);
        }
        return false;
    }

    static std::string insert(const RunTable& t, bool withRunId) {
        std::string sql = std::string("INSERT INTO ") + t.name + " (" + (withRunId ? "run_id, " : "") + columnList(t) +
                          ") VALUES (";
        size_t n = t.columns.size() + (withRunId ? 1 : 0);
        for (size_t i = 1; i <= n; ++i) sql += (i > 1 ? ", $" : "$") + std::to_string(i);
        return sql + ")";
    }

    static const char* pgType(ColumnType type) {
        return type == ColumnType::Integer ? "BIGINT" : type == ColumnType::Real ? "DOUBLE PRECISION" : "TEXT";
    }

    // The statements that take the schema from version v - 1 to v. A column added later is a
    // new version of ALTER TABLE ... ADD COLUMN IF NOT EXISTS, since version 1 creates the
    // tables from the current list.
    static std::vector<std::string> migration(int v) {
        std::vector<std::string> out;
        if (v != 1) return out;
        for (const RunTable& t : runTables()) {
            bool runs = std::string(t.name) == "runs";
            std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + t.name + " (";
            if (!runs) sql += "run_id UUID NOT NULL REFERENCES runs(run_id) ON DELETE CASCADE, ";
            for (size_t i = 0; i < t.columns.size(); ++i) {
                const Column& c = t.columns[i];
                sql += (i ? ", " : "") + std::string(c.name) + " " +
                       (runs && !std::strcmp(c.name, "run_id") ? "UUID PRIMARY KEY" : pgType(c.type));
            }
            if (runs) sql += ", received TIMESTAMPTZ NOT NULL DEFAULT now()";
            out.push_back(sql + ")");
        }
        for (const char* sql : {"CREATE INDEX IF NOT EXISTS runs_by_plan ON runs(plan, plan_hash, started_epoch)",
                                "CREATE INDEX IF NOT EXISTS runs_by_identity ON runs(identity, started_epoch)",
                                "CREATE INDEX IF NOT EXISTS steps_by_run ON steps(run_id)",
                                "CREATE INDEX IF NOT EXISTS measurements_by_run ON measurements(run_id)",
                                "CREATE INDEX IF NOT EXISTS limits_by_run ON limits(run_id)"})
            out.push_back(sql);
        return out;
    }
};

bool open(const std::string& url, std::unique_ptr<Session>* s, std::string* error) {
    Target t;
    if (!parseTarget(url, &t, error)) return false;
    *s = std::make_unique<Session>(t);
    return (*s)->connect(url, error) && (*s)->ensureSchema(error);
}

// The server as the summary reads it: the same statements, with PostgreSQL's $N placeholders.
class PgReader : public HistoryReader {
public:
    explicit PgReader(Session& s) : s_(s) {}
    bool rows(const std::string& sql, const std::vector<Cell>& params, std::vector<Row>* out, std::string* error) override {
        std::string pg;
        for (char c : sql) pg += c == '?' ? '$' : c;
        return s_.exec(pg, params, error, out);
    }
    const char* runKey() const override { return "run_id"; }
    std::string day(const std::string& column) const override {
        return "to_char(to_timestamp(" + column + ") AT TIME ZONE 'UTC', 'YYYY-MM-DD')";
    }
    std::string name() const override { return "line database " + s_.target().shown; }

private:
    Session& s_;
};

// Sends the runs, marking them sent in the local history (when they are in it).
bool sendAll(Session& s, const std::string& historyPath, const std::vector<LocalRun>& runs, SyncCount* count,
             std::string* error) {
    std::vector<std::string> done;
    bool ok = true;
    for (const LocalRun& run : runs) {
        bool already = false;
        if (!s.send(run, &already, error)) {
            ok = false;
            break;
        }
        done.push_back(run.runId);
        ++(already ? count->already : count->sent);
    }
    std::string why;
    // Not marked (the history is locked, say): the next sync sends them again, and the server
    // keeps them once.
    if (!done.empty() && !markSent(historyPath, done, &why) && ok) {
        *error = why;
        return false;
    }
    return ok;
}

// Every unsent run of the history, a chunk at a time.
bool syncWith(Session& s, const std::string& historyPath, SyncCount* count, std::string* error,
              const std::function<void(const std::string&)>& progress) {
    for (std::vector<LocalRun> runs;;) {
        if (!unsentRuns(historyPath, SYNC_CHUNK, &runs, error)) return false;
        if (runs.empty()) return true;
        size_t before = count->sent + count->already;
        if (!sendAll(s, historyPath, runs, count, error)) return false;
        if (progress) progress("sent " + std::to_string(count->sent + count->already) + " runs");
        if (count->sent + count->already == before) return true;  // nothing moved: do not go round again
    }
}

long long unsentCount(const std::string& historyPath) {
    long long n = 0;
    std::string ignored;
    return countUnsent(historyPath, &n, &ignored) ? n : 0;
}

}  // namespace

std::string lineDbName(const std::string& url) {
    Target t;
    std::string ignored;
    return parseTarget(url, &t, &ignored) ? t.shown : std::string("(a URL PostgreSQL does not read)");
}

bool lineDbUrlReadable(const std::string& url, std::string* why) {
    Target t;
    return parseTarget(url, &t, why);
}

bool syncLineDb(const std::string& url, const std::string& historyPath, SyncCount* count, std::string* error,
                const std::function<void(const std::string&)>& progress) {
    *count = SyncCount();
    std::unique_ptr<Session> s;
    bool ok = open(url, &s, error) && syncWith(*s, historyPath, count, error, progress);
    count->left = static_cast<size_t>(unsentCount(historyPath));
    return ok;
}

bool queryLineDb(const std::string& url, const HistoryQuery& q, nlohmann::json* out, std::string* error) {
    // A reader never writes: not the schema, not a migration, and the server holds it to that.
    Target t;
    if (!parseTarget(url, &t, error)) return false;
    auto s = std::make_unique<Session>(t);
    if (!s->connect(url, error, true) || !s->schemaReadable(error)) return false;
    PgReader reader(*s);
    return summarizeHistory(reader, q, out, error);
}

bool LineDbSink::write(const RunBatch& batch, std::vector<std::string>* errors) {
    count_ = SyncCount();
    std::string why;
    std::unique_ptr<Session> s;
    // This run first, from its record (so it goes even when the local history could not keep
    // it), then whatever earlier runs still wait.
    std::vector<LocalRun> runs;
    for (size_t i = 0; i < batch.runs.size(); ++i)
        runs.push_back({batch.runs[i].runId, runRows(batch.runs[i], i < batch.dirs.size() ? batch.dirs[i] : "")});
    bool ok = open(url_, &s, &why) && sendAll(*s, history_, runs, &count_, &why) &&
              syncWith(*s, history_, &count_, &why, nullptr);
    count_.left = static_cast<size_t>(unsentCount(history_));
    sent_ = ok && count_.left == 0;
    if (ok) return true;
    errors->push_back(why + "; the station history keeps " + std::to_string(count_.left) +
                      " run(s) unsent, sent with the next run or `virelkan-station db sync`");
    return false;
}

}  // namespace station
