// The station's run time with the web board on (and a page watching its live updates) against
// the same run with the board off, both measured here through the real station and agents.
// usage: bench_board [HANDSETS [STEPS]]   (default 4 handsets, 300 steps each)
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <httplib.h>

#include "bench/station_program.h"

namespace {

constexpr int DEFAULT_HANDSETS = 4;
constexpr int DEFAULT_STEPS = 300;
constexpr int RUNS = 5;  // of each; the figures are their medians

// A loopback port that was free a moment ago.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

// Seconds the station took, or -1 when the run did not pass. With a board, a page watches its
// live updates for the whole run.
double timedRun(const std::string& station, const std::string& plan, int handsets, const std::string& work, bool board,
                long* events) {
    std::string results = work + "/results-" + std::to_string(std::rand());
    int port = board ? freePort() : 0;
    std::string cmd = "cd " + work + " && TMPDIR=" + work + " " + station + " run " + plan + " --yes --handsets " +
                      std::to_string(handsets) + " --results " + results +
                      (board ? " --board 127.0.0.1:" + std::to_string(port) : std::string()) + " >" + work +
                      "/out.txt 2>&1";
    std::atomic<bool> over{false};
    std::thread page;
    if (board)
        page = std::thread([&] {
            httplib::Client c("127.0.0.1", port);
            while (!over)
                if (!c.Get("/events", [&](const char*, size_t) {
                        ++*events;
                        return !over.load();
                    }))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    auto t0 = std::chrono::steady_clock::now();
    int status = std::system(cmd.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    over = true;
    if (page.joinable()) page.join();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "the run (board %s) did not pass (exit %d); its output is in %s/out.txt\n", board ? "on" : "off",
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1, work.c_str());
        return -1;
    }
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int handsets = argc > 1 ? std::atoi(argv[1]) : DEFAULT_HANDSETS;
    int steps = argc > 2 ? std::atoi(argv[2]) : DEFAULT_STEPS;
    std::string station = stationProgram();
    if (station.empty() || handsets < 1 || steps < 1) {
        std::fprintf(stderr, "usage: bench_board [HANDSETS [STEPS]] (beside virelkan-station)\n");
        return 2;
    }
    std::string work = (std::filesystem::temp_directory_path() / ("virelkan-bench-board-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(work);
    std::string plan = work + "/plan.toml";
    {
        std::ofstream p(plan);
        p << "name = \"board bench\"\n[[group]]\nname = \"core\"\n";
        for (int i = 0; i < steps; ++i)
            p << "  [[group.step]]\n  name = \"version " << i << "\"\n  command = \"version\"\n";
    }
    std::vector<double> off, on;
    long events = 0;
    // Alternating, so that a machine that slows down in the meantime weighs on both alike.
    for (int r = 0; r < RUNS; ++r) {
        double a = timedRun(station, plan, handsets, work, false, &events);
        double b = timedRun(station, plan, handsets, work, true, &events);
        if (a < 0 || b < 0) return 1;
        off.push_back(a);
        on.push_back(b);
        std::printf("run %d: board off %.3f s, on %.3f s\n", r + 1, a, b);
    }
    std::filesystem::remove_all(work);
    double mOff = median(off), mOn = median(on);
    std::printf("%d handsets x %d steps, median of %d runs: board off %.3f s, on %.3f s (%ld live updates read)\n",
                handsets, steps, RUNS, mOff, mOn, events);
    std::printf("run time with the board on / off: %.3fx\n", mOn / mOff);
    return 0;
}
