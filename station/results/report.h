// The reports of a plan run: console summary table, JSON and JUnit XML, and their files.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/results/record.h"
#include "station/results/sink.h"

namespace station {

constexpr const char* REPORT_JSON = "results.json";
constexpr size_t MAX_REPORT_JSON_BYTES = 64u << 20;  // a results.json read back (--rerun-failed)
constexpr const char* REPORT_JUNIT = "junit.xml";
constexpr const char* REPORT_SUMMARY = "summary.txt";
constexpr const char* COMBINED_JSON = "summary.json";

// The summary table: on the console its wide columns are cut to fit a line; in summary.txt
// (SummaryForm::File) nothing is cut, and a head says when, where, on what and which plan.
enum class SummaryForm { Console, File };
std::string summaryTable(const RunResult& run, SummaryForm form = SummaryForm::Console);
// "1 of 60 steps selected" when --only or --skip left steps of the run out, else "".
std::string selectionNote(const RunResult& run);
// The run's selection as a person reads it: "complete", or "only A, B; skip C; k D".
std::string selectionText(const RunResult& run);
// A decoded field's value as the records keep it: a text as it is, anything else as JSON.
std::string fieldText(const nlohmann::json& value);
// As the records keep it: {"only": [...], "skip": [...], "complete": ...}, with "k": [...] when -k chose.
nlohmann::json selectionJson(const RunResult& run);
nlohmann::json toJson(const RunResult& run);
std::string toJUnit(const RunResult& run);
// One file for several handsets: a suite per handset and group, the identity in every classname.
std::string toJUnit(const std::vector<RunResult>& runs);
// Writes results.json, junit.xml (unless junit is false: a combined one is written instead) and
// summary.txt into dir (made if absent).
bool writeReports(const RunResult& run, const std::string& dir, std::string* error, bool junit = true);
// The combined JUnit file of several handsets, junit.xml in dir.
bool writeCombinedJUnit(const std::vector<RunResult>& runs, const std::string& dir, std::string* error);

// Several handsets: one line each, and the whole as JSON (summary.json in dir).
std::string combinedTable(const std::vector<RunResult>& runs, const std::vector<std::string>& dirs);
nlohmann::json combinedJson(const std::vector<RunResult>& runs, const std::vector<std::string>& dirs);
bool writeCombinedReport(const std::vector<RunResult>& runs, const std::vector<std::string>& dirs,
                         const std::string& dir, std::string* error);

// The report files as sinks. Each writes its file of every run into the run's folder, side by
// side; with several handsets, the JSON and JUnit sinks also write the combined file (summary.json,
// junit.xml) into the batch's folder, and no junit.xml per handset.
class JsonReport : public ResultSink {  // results.json
public:
    bool write(const RunBatch& batch, std::vector<std::string>* errors) override;
};
class StepFilesReport : public ResultSink {  // the steps' files that results.json names
public:
    bool write(const RunBatch& batch, std::vector<std::string>* errors) override;
};
class JUnitReport : public ResultSink {
public:
    bool write(const RunBatch& batch, std::vector<std::string>* errors) override;
};
class SummaryReport : public ResultSink {  // summary.txt
public:
    bool write(const RunBatch& batch, std::vector<std::string>* errors) override;
};

// The local time as results folders are named: "20240131-142501".
std::string resultsStamp();
// Text made fit for a folder name: letters, digits, '.', '_' and '-' kept, the rest '_'.
std::string safeName(const std::string& text);
// Creates base/name, or base/name-2, -3, ... when that exists, with mkdir, which only one of
// two stations choosing the same name at once can win; the folder made, or "" with error.
std::string makeFreshDir(const std::string& base, const std::string& name, std::string* error);
bool makeDirs(const std::string& dir, std::string* error);
// Takes a folder given for a run's results (--results DIR) for this run when the run starts: it
// is made if missing and marked with a file made with O_EXCL, which only one of two stations can
// make; false with the reason when it is taken, holds files already, is a dangling link or cannot
// be made. releaseResultsDir removes the mark once the reports are written.
bool reserveResultsDir(const std::string& dir, std::string* error);
void releaseResultsDir(const std::string& dir);
// A folder reserved for this run, given up when this goes: on every way out of the run (a board
// that cannot listen, handsets that cannot be made), not only once the reports are written.
class ResultsReservation {
public:
    ResultsReservation() = default;
    ResultsReservation(const ResultsReservation&) = delete;
    ResultsReservation& operator=(const ResultsReservation&) = delete;
    ~ResultsReservation() { release(); }
    bool reserve(const std::string& dir, std::string* error) {
        if (!reserveResultsDir(dir, error)) return false;
        dir_ = dir;
        return true;
    }
    void release() {
        if (!dir_.empty()) releaseResultsDir(dir_);
        dir_.clear();
    }

private:
    std::string dir_;
};

}  // namespace station
