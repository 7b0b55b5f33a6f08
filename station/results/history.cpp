// The station history in SQLite: every statement is prepared once with ? placeholders and
// its values bound, so no text from a plan, a handset or the agent ever becomes SQL.
#include "station/results/history.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include "core/unique_handle.h"
#include "formats/data_file.h"
#include "station/base/text.h"
#include "station/results/report.h"
#include "station/results/run_tables.h"

namespace station {
namespace {

// Keeps finished runs in a local SQLite file and reads them back for summaries and for sending on.
// recordRuns lays or widens the tables and inserts a whole batch in one transaction, with sent =
// 0; unsentRuns hands out such runs, and markSent sets them to 1 once the caller names them. Each
// public function that touches the file opens its own connection, which closes when its Db goes
// out of scope. Statements must be finalized before that, so a Stmt is declared after the Db it
// belongs to.
constexpr int HISTORY_BUSY_MS = 3000;     // another station writing its run takes milliseconds

// Indexes beside the tables of run_tables.h; sent is the local history's own column: 0 while
// the run waits for the line's server, 1 once it is there, NULL for runs of older stations
// (they have no run id and stay local). report_written is local too: whether the run's verdict
// files reached its results folder.
const char* const kIndexes[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS runs_by_run_id ON runs(run_id)",
    "CREATE INDEX IF NOT EXISTS runs_by_plan ON runs(plan, started_epoch)",
    "CREATE INDEX IF NOT EXISTS runs_by_time ON runs(started_epoch)",
    "CREATE INDEX IF NOT EXISTS runs_by_handset ON runs(plan, identity, started_epoch, id)",
    "CREATE INDEX IF NOT EXISTS runs_unsent ON runs(sent) WHERE sent = 0",
    "CREATE INDEX IF NOT EXISTS steps_by_run ON steps(run_id)",
    "CREATE INDEX IF NOT EXISTS measurements_by_run ON measurements(run_id)",
    "CREATE INDEX IF NOT EXISTS limits_by_run ON limits(run_id)",
};

const char* sqliteType(ColumnType t) {
    return t == ColumnType::Integer ? "INTEGER" : t == ColumnType::Real ? "REAL" : "TEXT";
}

// sqlite3_close refuses with SQLITE_BUSY, and leaves the connection open, while a prepared
// statement is still alive. This is why the order in which Db and Stmt are declared matters.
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
    // The message belongs to the latest call on the connection, so problem must be called before
    // another statement runs on it. Without a connection the general text for the code is used.
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // Extended codes carry the primary code in their low byte: 517 (SQLITE_BUSY_SNAPSHOT) & 0xFF
    // is 5, SQLITE_BUSY.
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

// Runs statements on a connection it does not own and remembers the last result code, so that
// callers can test a bool and ask why() afterwards. why() must be asked before the next call,
// which replaces the code.
class Writer {
public:
    Writer(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

    bool exec(const char* sql) {
        rc_ = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
        return rc_ == SQLITE_OK;
    }
    // Gives an empty Stmt on failure, with the cause in rc(); callers test it before binding.
    Stmt prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        rc_ = sqlite3_prepare_v2(db_, sql, -1, &s, nullptr);
        return Stmt(rc_ == SQLITE_OK ? s : nullptr);
    }
    // For statements that return no rows: a SELECT that yields a row counts as failed here. Reset
    // makes the statement ready for the next row, and clearing the bindings keeps a value of this
    // row from slipping into the next.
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

// NULL and the empty text both come back as "", so a caller to whom the difference matters must
// check the column's type first.
std::string columnText(sqlite3_stmt* s, int i) {
    const unsigned char* t = sqlite3_column_text(s, i);
    return t ? reinterpret_cast<const char*>(t) : "";
}

// The history is a regular file (or none yet): a FIFO or a folder in its place is said, not
// waited on by SQLite's open.
bool historyFileUsable(const std::string& path, std::string* error) {
    std::string why;
    if (UniqueFd(formats::openDataFile(path, SIZE_MAX, &why))) return true;
    // No file yet is fine at this point; whether one gets created depends on the flags passed to
    // the open.
    if (errno == ENOENT) return true;
    *error = "the station history " + path + (why.rfind("is ", 0) == 0 ? " " + why : ": " + why);
    return false;
}

bool openDb(const std::string& path, int flags, Db* db, std::string* error) {
    if (!historyFileUsable(path, error)) return false;
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // SQLite usually hands out a connection even when opening fails. It is owned before the code
    // is checked, so it gets closed on that path too, and its message can still be read.
    db->reset(raw);
    if (rc != SQLITE_OK) {
        *error = problem(raw, rc, path);
        return false;
    }
    // The wait is a setting of the connection, not of the file, so it is set at each opening.
    sqlite3_busy_timeout(raw, HISTORY_BUSY_MS);
    return true;
}

// Can run on each opening: tables and indexes are made if absent, and columns are added where they
// lack. It begins no transaction of its own; within recordRuns it belongs to that one, so a failed
// insert also undoes new tables.
bool ensureHistorySchema(sqlite3* db, std::string* error, const std::string& path) {
    Writer w(db, path);
    for (const RunTable& t : runTables()) {
        // runs is the parent table with a numeric id. In the other tables run_id is that number,
        // while the run_id of runs itself is the run's own text id; the two must not be mixed up.
        bool runs = std::string(t.name) == "runs";
        std::string sql = std::string("CREATE TABLE IF NOT EXISTS ") + t.name + " (" +
                          (runs ? "id INTEGER PRIMARY KEY" : "run_id INTEGER NOT NULL REFERENCES runs(id)");
        for (const Column& c : t.columns) sql += std::string(", ") + c.name + " " + sqliteType(c.type);
        if (runs) sql += ", sent INTEGER, report_written INTEGER";
        sql += ")";
        if (!w.exec(sql.c_str())) return (*error = w.why(), false);
        // A history of an older station lacks the newer columns: they are added, its rows kept.
        std::vector<std::string> have;
        // A table name cannot be bound as a parameter, so it is joined into the text; it comes
        // from runTables, not from a run. Column 1 of each row that comes back is the name of a
        // column.
        Stmt info = w.prepare((std::string("PRAGMA table_info(") + t.name + ")").c_str());
        if (!info) return (*error = w.why(), false);
        while (sqlite3_step(info.get()) == SQLITE_ROW) have.push_back(columnText(info.get(), 1));
        std::vector<Column> wanted = t.columns;
        // The two local columns are not part of runTables, so they are named here as well as in
        // the CREATE above. A further local column has to go into both places.
        if (runs) {
            wanted.push_back({"sent", ColumnType::Integer});
            wanted.push_back({"report_written", ColumnType::Integer});
        }
        for (const Column& c : wanted) {
            if (std::find(have.begin(), have.end(), c.name) != have.end()) continue;
            // Rows already there get NULL in the new column. For sent this means that old runs do
            // not match "sent = 0" and are not offered for sending.
            std::string alter = std::string("ALTER TABLE ") + t.name + " ADD COLUMN " + c.name + " " + sqliteType(c.type);
            if (!w.exec(alter.c_str())) return (*error = w.why(), false);
        }
    }
    // After the columns, because an index on a column that an older file still lacks, such as
    // sent, would fail.
    for (const char* sql : kIndexes)
        if (!w.exec(sql)) return (*error = w.why(), false);
    return true;
}

// Cells are optional texts: an empty one becomes NULL, and numbers are parsed according to the
// column's type, so "12" in an Integer column is bound as 12. i counts from 1, as SQLite numbers
// its parameters.
void bindCell(sqlite3_stmt* s, int i, const Cell& v, ColumnType type) {
    if (!v) {
        sqlite3_bind_null(s, i);
    } else if (type == ColumnType::Integer) {
        sqlite3_bind_int64(s, i, std::strtoll(v->c_str(), nullptr, 10));
    } else if (type == ColumnType::Real) {
        sqlite3_bind_double(s, i, std::strtod(v->c_str(), nullptr));
    } else {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the cell may go away before the
        // statement runs.
        sqlite3_bind_text(s, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    }
}

}  // namespace

// Records the batch whole or not at all. The journal mode is set before BEGIN because SQLite does
// not switch to WAL inside a transaction. The schema is checked under the write lock, so two
// stations starting on a new file do not lay it at the same time.
bool recordRuns(const std::string& dbPath, const std::vector<RunResult>& runs, const std::vector<std::string>& resultsDirs,
                std::string* error, bool reportsWritten) {
    // The folders are matched to the runs by index, so the two lists must be equally long.
    if (runs.size() != resultsDirs.size()) {
        *error = "the station history " + dbPath + ": " + std::to_string(runs.size()) + " runs but " +
                 std::to_string(resultsDirs.size()) + " results folders";
        return false;
    }
    Db db;
    if (!openDb(dbPath, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, &db, error)) return false;
    Writer w(db.get(), dbPath);
    // Written ahead of the database file, so that a station reading the history never keeps a
    // run that ends meanwhile from being recorded (a reader then holds no lock a writer waits for).
    if (!w.exec("PRAGMA journal_mode=WAL")) {
        *error = w.why();
        return false;
    }
    // IMMEDIATE takes the write lock at once, so a locked database fails here, before anything.
    if (!w.exec("BEGIN IMMEDIATE")) {
        *error = w.why();
        return false;
    }
    // Returns false so that an error path can end in it. The callers fill *error first, since the
    // ROLLBACK would replace the connection's message.
    auto rollback = [&]() {
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    };
    if (!ensureHistorySchema(db.get(), error, dbPath)) return rollback();
    const auto& tables = runTables();
    std::vector<Stmt> inserts;
    // One INSERT per table, kept at the table's own index and used again for each run. For columns
    // a and b, runs gets "(sent, report_written, a, b)" with four placeholders, and another table
    // "(run_id, a, b)" with three.
    for (const RunTable& t : tables) {
        bool runs = std::string(t.name) == "runs";
        std::string sql = std::string("INSERT INTO ") + t.name + " (" + (runs ? "sent, report_written, " : "run_id, ") +
                          columnList(t) + (runs ? ") VALUES (?, ?" : ") VALUES (?");
        for (size_t i = 0; i < t.columns.size(); ++i) sql += ", ?";
        inserts.push_back(w.prepare((sql + ")").c_str()));
        if (!inserts.back()) return (*error = w.why(), rollback());
    }
    for (size_t k = 0; k < runs.size(); ++k) {
        auto rows = runRows(runs[k], resultsDirs[k]);
        // Set by the row of runs and used by the rows of the other tables, so runs has to be the
        // first table in runTables and its row has to be inserted first.
        sqlite3_int64 id = 0;
        for (size_t t = 0; t < tables.size(); ++t)
            for (const Row& row : rows[t]) {
                sqlite3_stmt* st = inserts[t].get();
                // A new run waits for the line's server until it is sent.
                sqlite3_bind_int64(st, 1, t == 0 ? 0 : id);
                // Parameter 1 is taken by sent or the run's id. In runs report_written takes 2, so
                // the first data column is parameter 3; in the other tables it is 2.
                int first = 2;
                if (t == 0) sqlite3_bind_int(st, first++, reportsWritten ? 1 : 0);
                for (size_t c = 0; c < row.size(); ++c)
                    bindCell(st, static_cast<int>(c) + first, row[c], tables[t].columns[c].type);
                if (!w.step(st)) return (*error = w.why(), rollback());
                // Read right after the insert into runs, before a row of another table changes
                // what SQLite reports as the last id.
                if (t == 0) id = sqlite3_last_insert_rowid(db.get());
            }
    }
    if (!w.exec("COMMIT")) return (*error = w.why(), rollback());
    return true;
}

// The single run is recorded as one whose report files were written; a caller for which that is
// not so needs recordRuns.
bool recordRun(const std::string& dbPath, const RunResult& run, const std::string& resultsDir, std::string* error) {
    return recordRuns(dbPath, {run}, {resultsDir}, error, true);
}

bool HistorySink::write(const RunBatch& batch, std::vector<std::string>* errors) {
    std::string why;
    // The folder is made first, since SQLite creates the file but not the folders above it. If
    // that fails nothing is recorded, and why holds the message of whichever of the two failed.
    if (makeDirs(root_, &why) && recordRuns(root_ + "/" + HISTORY_FILE, batch.runs, batch.dirs, &why, batch.reportsWritten))
        return true;
    errors->push_back("the run is not in the station history: " + why);
    return false;
}

namespace {

// The history file as the summary reads it.
class SqliteReader : public HistoryReader {
public:
    SqliteReader(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    // Binds each parameter as text. Compared with an integer column, SQLite converts it, so "7"
    // finds id 7. After a failure *out may hold the rows read so far, so it counts only when true
    // is returned.
    bool rows(const std::string& sql, const std::vector<Cell>& params, std::vector<Row>* out, std::string* error) override {
        out->clear();
        Writer w(db_, path_);
        Stmt s = w.prepare(sql.c_str());
        if (!s) return (*error = w.why(), false);
        for (size_t i = 0; i < params.size(); ++i) bindCell(s.get(), static_cast<int>(i) + 1, params[i], ColumnType::Text);
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            Row r;
            // Keeps NULL as an empty cell, distinct from an empty text, which columnText alone
            // would not do.
            for (int c = 0; c < sqlite3_column_count(s.get()); ++c)
                r.push_back(sqlite3_column_type(s.get(), c) == SQLITE_NULL ? Cell() : Cell(columnText(s.get(), c)));
            out->push_back(std::move(r));
        }
        // The loop steps the statement itself, so the code is in rc; the one in w still dates from
        // prepare.
        if (rc != SQLITE_DONE) return (*error = problem(db_, rc, path_), false);
        return true;
    }
    const char* runKey() const override { return "id"; }
    // Days are counted in UTC from epoch seconds: 86400 gives 1970-01-02. column becomes part of
    // the SQL, so it must be a column's name, not a value from a run.
    std::string day(const std::string& column) const override { return "date(" + column + ", 'unixepoch')"; }
    std::string name() const override { return "station history " + path_; }

private:
    sqlite3* db_;
    std::string path_;
};

// An existing history, said clearly when it is missing, empty or no history at all (the schema
// is not laid into a file that is no history of ours).
bool openExisting(const std::string& dbPath, int flags, Db* db, std::string* error) {
    struct ::stat st;
    if (::stat(dbPath.c_str(), &st) != 0) {
        *error = "no station history at " + dbPath + " yet: the first `run` with results there makes it";
        return false;
    }
    if (!openDb(dbPath, flags, db, error)) return false;
    Writer w(db->get(), dbPath);
    Stmt runs = w.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'runs'");
    // Three outcomes: a row means that the runs table is there, SQLITE_DONE that the file can be
    // read but has none, and anything else is an error. An empty file counts as an empty database
    // and so ends in SQLITE_DONE.
    int rc = runs ? sqlite3_step(runs.get()) : w.rc();
    if (rc == SQLITE_DONE) {
        *error = "the station history " + dbPath +
                 (st.st_size == 0 ? " holds no runs (it is an empty file)" : " is no station history (it has no runs table)");
        return false;
    }
    if (rc != SQLITE_ROW) {
        *error = problem(db->get(), rc, dbPath);
        return false;
    }
    return true;
}

}  // namespace

bool queryHistory(const std::string& dbPath, const HistoryQuery& q, nlohmann::json* out, std::string* error) {
    Db db;
    // Opened for writing although it answers a question, because the schema step below may add
    // columns. Without the CREATE flag no new file is made.
    if (!openExisting(dbPath, SQLITE_OPEN_READWRITE, &db, error)) return false;
    // A history of an older station reads as one of ours (its runs are listed, not counted).
    if (!ensureHistorySchema(db.get(), error, dbPath)) return false;
    SqliteReader reader(db.get(), dbPath);
    return summarizeHistory(reader, q, out, error);
}

// Hands out the oldest runs first, at most `most` of them, and does not mark them: the same runs
// come again until markSent is called with their ids.
bool unsentRuns(const std::string& dbPath, size_t most, std::vector<LocalRun>* out, std::string* error) {
    out->clear();
    Db db;
    if (!openExisting(dbPath, SQLITE_OPEN_READWRITE, &db, error)) return false;
    if (!ensureHistorySchema(db.get(), error, dbPath)) return false;
    SqliteReader reader(db.get(), dbPath);
    std::vector<Row> ids;
    if (!reader.rows("SELECT id, run_id FROM runs WHERE sent = 0 ORDER BY id LIMIT ?1", {std::to_string(most)}, &ids, error))
        return false;
    const auto& tables = runTables();
    for (const Row& id : ids) {
        LocalRun run;
        run.runId = id[1].value_or("");
        // One list of rows per table in the order of runTables. columnList leaves out sent,
        // report_written and the numeric keys, so these stay local; ordering by rowid returns the
        // rows as they were inserted.
        for (const RunTable& t : tables) {
            bool runs = std::string(t.name) == "runs";
            std::vector<Row> rows;
            if (!reader.rows("SELECT " + columnList(t) + " FROM " + t.name + " WHERE " + (runs ? "id" : "run_id") +
                                 " = ?1" + (runs ? "" : " ORDER BY rowid"),
                             {id[0]}, &rows, error))
                return false;
            run.tables.push_back(std::move(rows));
        }
        out->push_back(std::move(run));
    }
    return true;
}

bool countUnsent(const std::string& dbPath, long long* count, std::string* error) {
    Db db;
    if (!openExisting(dbPath, SQLITE_OPEN_READWRITE, &db, error)) return false;
    if (!ensureHistorySchema(db.get(), error, dbPath)) return false;
    SqliteReader reader(db.get(), dbPath);
    // A COUNT query gives exactly one row with one column, so the at(0).at(0) below has something
    // to read.
    std::vector<Row> rows;
    if (!reader.rows("SELECT COUNT(*) FROM runs WHERE sent = 0", {}, &rows, error)) return false;
    *count = std::strtoll(rows.at(0).at(0).value_or("0").c_str(), nullptr, 10);
    return true;
}

// Takes the text ids that unsentRuns puts into runId, not the numeric ones. An id that the history
// does not have changes no row and is no error. Either the whole list is marked or none of it, so
// after a failure the same runs can be offered again.
bool markSent(const std::string& dbPath, const std::vector<std::string>& runIds, std::string* error) {
    Db db;
    if (!openExisting(dbPath, SQLITE_OPEN_READWRITE, &db, error)) return false;
    Writer w(db.get(), dbPath);
    if (!w.exec("BEGIN IMMEDIATE")) return (*error = w.why(), false);
    Stmt s = w.prepare("UPDATE runs SET sent = 1 WHERE run_id = ?");
    // The comma expression runs from left to right: the message is read first, then the ROLLBACK
    // ends the transaction, and false is returned.
    if (!s) return (*error = w.why(), sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr), false);
    for (const auto& id : runIds) {
        bindCell(s.get(), 1, id, ColumnType::Text);
        if (!w.step(s.get())) return (*error = w.why(), sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr), false);
    }
    if (!w.exec("COMMIT")) return (*error = w.why(), sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr), false);
    return true;
}

}  // namespace station
