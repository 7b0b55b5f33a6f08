// The station history: every finished handset run appended to an SQLite database in the results
// root, what a line engineer asks of it (history_query.h), and the runs that still wait for
// the line's server.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/results/history_query.h"
#include "station/results/record.h"
#include "station/results/sink.h"

namespace station {

constexpr const char* HISTORY_FILE = "history.sqlite";

// Appends the run, its steps and their measurements in one transaction; false with what
// happened (locked, full, damaged, ...) when it could not. Never touches the report files.
bool recordRun(const std::string& dbPath, const RunResult& run, const std::string& resultsDir, std::string* error);
// The runs of one station run, each with its results folder, in one transaction: all of them
// are in the history, or (false, with what happened) none is. One commit, not one per handset.
// reportsWritten: whether their report files are on disk; each row says so (report_written).
bool recordRuns(const std::string& dbPath, const std::vector<RunResult>& runs, const std::vector<std::string>& resultsDirs,
                std::string* error, bool reportsWritten = true);

// The history as a sink: the batch recorded in HISTORY_FILE under root (made if absent).
class HistorySink : public ResultSink {
public:
    explicit HistorySink(std::string root) : root_(std::move(root)) {}
    bool write(const RunBatch& batch, std::vector<std::string>* errors) override;

private:
    std::string root_;
};

// The summary of the history file (see summarizeHistory); false with why when it cannot be read.
bool queryHistory(const std::string& dbPath, const HistoryQuery& q, nlohmann::json* out, std::string* error);

// A run waiting in the history for the line's server, as its rows (one list per table of
// runTables()).
struct LocalRun {
    std::string runId;
    std::vector<std::vector<Row>> tables;
};
// The oldest unsent runs, at most `most` of them.
bool unsentRuns(const std::string& dbPath, size_t most, std::vector<LocalRun>* out, std::string* error);
// How many runs wait for the line's server.
bool countUnsent(const std::string& dbPath, long long* count, std::string* error);
// The runs are on the line's server now.
bool markSent(const std::string& dbPath, const std::vector<std::string>& runIds, std::string* error);

}  // namespace station
