// The wall time of a factory plan run on N fresh virtual handsets side by side, against one
// handset's, both measured here through the real station and agents.
// usage: bench_handsets [N [PLAN]]   (default 100 handsets, plans/factory.toml)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/station_program.h"

namespace {

constexpr int DEFAULT_HANDSETS = 100;
constexpr int ONE_HANDSET_RUNS = 3;  // the baseline is their median

// Seconds the station took, or -1 when the run did not pass.
double timedRun(const std::string& station, const std::string& plan, int handsets, const std::string& work) {
    std::string results = work + "/results-" + std::to_string(handsets) + "-" + std::to_string(std::rand());
    std::string cmd = "cd " + work + " && TMPDIR=" + work + " " + station + " run " + plan + " --handsets " +
                      std::to_string(handsets) + " --results " + results + " >" + work + "/out.txt 2>&1";
    auto t0 = std::chrono::steady_clock::now();
    int status = std::system(cmd.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the run on %d handsets did not pass (exit %d); its output is in %s/out.txt\n", handsets,
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1, work.c_str());
        return -1;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : DEFAULT_HANDSETS;
    std::string plan = argc > 2 ? argv[2] : std::string(VIRELKAN_SOURCE_DIR) + "/plans/factory.toml";
    std::string station = stationProgram();
    if (n < 1 || station.empty()) {
        std::fprintf(stderr, "usage: bench_handsets [N [PLAN]], with virelkan-station built beside it\n");
        return 2;
    }
    std::string work = (std::filesystem::temp_directory_path() / ("virelkan-bench-handsets-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(work);
    std::vector<double> ones;
    for (int i = 0; i < ONE_HANDSET_RUNS; ++i) {
        double s = timedRun(station, plan, 1, work);
        if (s < 0) return 1;
        std::printf("1 handset: %.2f s\n", s);
        ones.push_back(s);
    }
    std::sort(ones.begin(), ones.end());
    double one = ones[ones.size() / 2];
    double many = timedRun(station, plan, n, work);
    if (many < 0) return 1;
    std::printf("%d handsets: %.2f s\n", n, many);
    std::filesystem::remove_all(work);
    std::printf("wall time of %d handsets / one handset: %.2f\n", n, many / one);
    return 0;
}
