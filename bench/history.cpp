// How the station history's summary scales: the time of `history` over a year of a line's runs
// (N handsets, each run once or twice), against the time over a quarter of them, both measured
// here on fresh databases. Queries that grow with the runs give about 4; quadratic ones about 16.
// usage: bench_history [N]   (default 16000 runs)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "station/results/history.h"

namespace {

constexpr int DEFAULT_RUNS = 16000;
constexpr long long kNow = 1800000000;
constexpr long long kYear = 365LL * 86400;
constexpr int kBatch = 500;  // runs recorded in one transaction, as side-by-side handsets are

station::RunResult aRun(int i, int runs) {
    station::RunResult r;
    r.plan = "factory";
    r.identity = "SN" + std::to_string(i * 2 / 3);  // one in three handsets runs twice
    r.handset = "handset";
    r.startedEpoch = kNow - kYear + kYear * i / runs;
    r.verdict = i % 7 ? station::Verdict::Passed : station::Verdict::Failed;
    station::GroupResult g;
    g.name = "wifi";
    station::StepResult s;
    s.group = "wifi";
    s.name = "wifi open";
    s.verdict = r.verdict;
    g.steps = {s};
    r.groups = {g};
    return r;
}

// Seconds `history` took over a database of runs runs, or -1 when it failed.
double historySeconds(const std::string& dir, int runs) {
    std::string db = dir + "/history-" + std::to_string(runs) + ".sqlite";
    for (int from = 0; from < runs; from += kBatch) {
        std::vector<station::RunResult> batch;
        std::vector<std::string> dirs;
        for (int i = from; i < runs && i < from + kBatch; ++i) {
            batch.push_back(aRun(i, runs));
            dirs.push_back(dir);
        }
        std::string why;
        if (!station::recordRuns(db, batch, dirs, &why)) {
            std::fprintf(stderr, "%s\n", why.c_str());
            return -1;
        }
    }
    station::HistoryQuery q;
    q.now = kNow;
    q.days = 366;
    nlohmann::json h;
    std::string why;
    auto t0 = std::chrono::steady_clock::now();
    if (!station::queryHistory(db, q, &h, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return -1;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : DEFAULT_RUNS;
    if (runs < 4) {
        std::fprintf(stderr, "usage: bench_history [RUNS]   (at least 4)\n");
        return 2;
    }
    std::string dir = std::filesystem::temp_directory_path() / ("virelkan-bench-history-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    double quarter = historySeconds(dir, runs / 4);
    double all = quarter < 0 ? -1 : historySeconds(dir, runs);
    std::filesystem::remove_all(dir);
    if (quarter < 0 || all < 0) return 1;
    std::printf("history over %d runs: %.3f s\n", runs / 4, quarter);
    std::printf("history over %d runs: %.3f s\n", runs, all);
    std::printf("history time of %d runs / %d runs: %.1f\n", runs, runs / 4, all / quarter);
    return 0;
}
