// What a line engineer asks of a history (the last runs, first-pass yield per plan content,
// station and day, the steps that fail most), asked the same way of the station's SQLite file
// and of a line's PostgreSQL server.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/results/run_tables.h"

namespace station {

constexpr int HISTORY_DEFAULT_DAYS = 7;
constexpr int HISTORY_DEFAULT_LAST = 10;

struct HistoryQuery {
    std::string plan;                 // "" for every plan; a name the history lacks is an error
    std::string serial;               // "" for every handset; else the last runs of this one
    int days = HISTORY_DEFAULT_DAYS;  // the window: runs started in the last N days
    int last = HISTORY_DEFAULT_LAST;  // how many of the latest runs to list
    long long now = 0;                // the end of the window (0: now)
};

// A database the summary reads, through statements of the one dialect both understand.
class HistoryReader {
public:
    virtual ~HistoryReader() = default;
    // Runs sql, whose placeholders are ?1, ?2, ..., with params bound in that order; every
    // value comes back as text (none for NULL).
    virtual bool rows(const std::string& sql, const std::vector<Cell>& params, std::vector<Row>* out,
                      std::string* error) = 0;
    // The column of runs that the other tables' run_id refers to.
    virtual const char* runKey() const = 0;
    // SQL for the UTC day ("2027-01-15") of a column of seconds since 1970.
    virtual std::string day(const std::string& epochColumn) const = 0;
    // How the database is named to a person: a path, or a server and database without password.
    virtual std::string name() const = 0;
};

// The summary as data: {"last_runs": [...], "plans": [{plan, plan_hash, handsets,
// passed_first_time, first_pass_yield, failing_steps, by_station_day}], "not_counted": [...]};
// false with why when it cannot be read, or when q.plan names no plan of the history.
bool summarizeHistory(HistoryReader& db, const HistoryQuery& q, nlohmann::json* out, std::string* error);
// The same for a person: tables.
std::string historyTable(const nlohmann::json& summary);

}  // namespace station
