// The station history: every finished handset run appended to an SQLite database in the results
// root, and what a line engineer asks of it (the last runs, first-pass yield, the steps that
// fail most), per plan and over a time window.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/results/record.h"
#include "station/results/sink.h"

namespace station {

constexpr const char* HISTORY_FILE = "history.sqlite";
constexpr int HISTORY_DEFAULT_DAYS = 7;
constexpr int HISTORY_DEFAULT_LAST = 10;

// Appends the run, its steps and their measurements in one transaction; false with what
// happened (locked, full, damaged, ...) when it could not. Never touches the report files.
bool recordRun(const std::string& dbPath, const RunResult& run, const std::string& resultsDir, std::string* error);
// The runs of one station run, each with its results folder, in one transaction: all of them
// are in the history, or (false, with what happened) none is. One commit, not one per handset.
bool recordRuns(const std::string& dbPath, const std::vector<RunResult>& runs, const std::vector<std::string>& resultsDirs,
                std::string* error);

// The history as a sink: the batch recorded in HISTORY_FILE under root (made if absent).
class HistorySink : public ResultSink {
public:
    explicit HistorySink(std::string root) : root_(std::move(root)) {}
    bool write(const RunBatch& batch, std::vector<std::string>* errors) override;

private:
    std::string root_;
};

struct HistoryQuery {
    std::string plan;                 // "" for every plan
    int days = HISTORY_DEFAULT_DAYS;  // the window: runs started in the last N days
    int last = HISTORY_DEFAULT_LAST;  // how many of the latest runs to list
    long long now = 0;                // the end of the window (0: now)
};

// The summary as data: {"last_runs": [...], "plans": [{plan, handsets, first_pass, yield,
// failing_steps: [...]}, ...]}; false with why when the database cannot be read.
bool queryHistory(const std::string& dbPath, const HistoryQuery& q, nlohmann::json* out, std::string* error);
// The same for a person: three tables.
std::string historyTable(const nlohmann::json& summary);

}  // namespace station
