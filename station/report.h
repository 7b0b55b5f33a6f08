// The reports of a plan run: console summary table, JSON and JUnit XML, and their files.
#pragma once
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "station/runner.h"

namespace station {

constexpr const char* REPORT_JSON = "results.json";
constexpr const char* REPORT_JUNIT = "junit.xml";
constexpr const char* REPORT_SUMMARY = "summary.txt";
constexpr const char* COMBINED_JSON = "summary.json";

std::string summaryTable(const RunResult& run);
nlohmann::json toJson(const RunResult& run);
std::string toJUnit(const RunResult& run);
// Writes results.json, junit.xml and summary.txt into dir (made if absent).
bool writeReports(const RunResult& run, const std::string& dir, std::string* error);

// Several handsets: one line each, and the whole as JSON (summary.json in dir).
std::string combinedTable(const std::vector<RunResult>& runs, const std::vector<std::string>& dirs);
nlohmann::json combinedJson(const std::vector<RunResult>& runs, const std::vector<std::string>& dirs);
bool writeCombinedReport(const std::vector<RunResult>& runs, const std::vector<std::string>& dirs,
                         const std::string& dir, std::string* error);

// "results/20240131-142501" under base, not yet existing (a suffix is added when it does).
std::string freshResultsDir(const std::string& base);
bool makeDirs(const std::string& dir, std::string* error);

}  // namespace station
