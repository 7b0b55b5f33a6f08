// The agent over adb against the same kind of agent reached directly, in the same run: two
// virtual handsets, one behind the adb daemon stand-in and Debian's adb client (an adb server of
// this benchmark's own), one on the local socket. Prints the median command-0 round trip of each
// (alternating blocks), then the factory plan's time on each (alternating runs), and the two
// ratios adb/direct last.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "station/handsets/adb_logcat.h"
#include "station/handsets/agent_process.h"
#include "station/link/adb_link.h"
#include "station/link/agent_link.h"
#include "station/plan/plan.h"
#include "station/plan/runner.h"
#include "tests/support/loopback_port.h"
#include "vhandset/profile.h"

namespace {

// Sets up both routes in one process, checks that each agent answers, and then measures them in
// turn. Both links are driven through the same transport interface, so the timing helpers run
// identical code for either. The order of the setup matters: the daemon and the listening socket
// come before the agents, and the adb connection comes before the link that uses it. Round trips
// are compared by their medians, plan runs by their summed times. Teardown goes from the users of
// the adb server down to the directories.
constexpr int kWarmup = 100;
constexpr int kRounds = 2000;
// 2000 rounds in blocks of 100 make 20 turns for each link, so a slow spell of the machine weighs
// on both.
constexpr int kBlock = 100;
constexpr int kPlanRuns = 2;  // on each link, alternating
constexpr int kAcceptMs = 20000;

using Clock = std::chrono::steady_clock;

int fail(const std::string& why) {
    std::fprintf(stderr, "bench_adb: %s\n", why.c_str());
    return 1;
}

// Swaps the last part of the agent's path for name. A path without a slash gives the bare name,
// because npos + 1 wraps to 0.
std::string besideMe(const char* name) {
    std::string agent = station::agentBesideStation();
    return agent.substr(0, agent.rfind('/') + 1) + name;
}

// A null us is a warm-up: the trips are made but not kept. A failed trip ends the whole benchmark,
// as a median over fewer trips would not compare.
void roundTrips(station::Transport& link, int count, std::vector<double>* us) {
    station::Reply reply;
    std::string e;
    for (int i = 0; i < count; ++i) {
        auto t0 = Clock::now();
        if (!link.transact(0, {0}, 5000, &reply, &e)) {
            std::fprintf(stderr, "round trip failed: %s\n", e.c_str());
            std::exit(1);
        }
        // The clock is read before push_back runs, so growing the vector is not part of the
        // measured time.
        if (us) us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
}

// Takes its own copy, because nth_element reorders it. For an even count it gives the upper middle
// value: of 2000 samples, the 1001st smallest. The vector must not be empty.
double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

// The time is taken before anything is printed, so the step listing does not add to it. A plan
// that did not pass still counts, with a note naming the steps at fault.
double planSeconds(const station::Plan& plan, station::Transport& link, station::RunOptions ro) {
    auto t0 = Clock::now();
    station::RunResult r = station::runPlan(plan, link, ro);
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (std::getenv("BENCH_ADB_STEPS"))
        for (const auto& g : r.groups)
            for (const auto& st : g.steps) std::fprintf(stderr, "%s %s/%s %.3f %d\n", ro.handset.c_str(), g.name.c_str(), st.name.c_str(), st.seconds, st.tries);
    if (r.verdict != station::Verdict::Passed) {
        std::fprintf(stderr, "note: the plan did not pass on %s:", ro.handset.c_str());
        for (const auto& g : r.groups)
            for (const auto& st : g.steps)
                if (st.verdict != station::Verdict::Passed) std::fprintf(stderr, " [%s/%s: %s]", g.name.c_str(), st.name.c_str(), st.reason.c_str());
        std::fprintf(stderr, "\n");
    }
    return s;
}

}  // namespace

int main() {
    std::string error;
    std::string direct = vhandset::makeFreshHandset(&error), viaAdb = vhandset::makeFreshHandset(&error);
    if (direct.empty() || viaAdb.empty()) return fail("cannot make a virtual handset: " + error);
    std::string tag = std::to_string(::getpid());
    // Beside the handset's directory rather than inside it, so the adb server's files do not mix
    // with the handset's.
    std::string pc = viaAdb + ".pc";
    std::filesystem::create_directories(pc);
    // An adb server of our own: its port, its HOME, no emulator probing. Only it is ended.
    int serverPort = freeLoopbackPort();
    ::setenv("HOME", pc.c_str(), 1);
    ::setenv("TMPDIR", pc.c_str(), 1);  // where the adb server writes its log, removed with pc
    ::setenv("ADB_EMU", "0", 1);
    station::AdbClient adb(serverPort);
    if (!adb.available(&error)) return fail(error);

    pid_t adbd = -1;
    int adbdOut = -1;
    ::setenv("VIRELKAN_ROOT", viaAdb.c_str(), 1);
    ::setenv("VIRELKAN_SOCKET_SCOPE", ("bench-adb-" + tag).c_str(), 1);
    // The child inherits the root and socket scope set just above. They are unset right after, so
    // that processes started later do not pick them up.
    adbdOut = station::startReading({besideMe("virelkan-adbd")}, &adbd);
    ::unsetenv("VIRELKAN_ROOT");
    ::unsetenv("VIRELKAN_SOCKET_SCOPE");
    // Read byte by byte up to the newline; if the daemon ends early, the partial text goes into
    // the error message.
    std::string line;
    char c;
    while (adbdOut >= 0 && line.find('\n') == std::string::npos && ::read(adbdOut, &c, 1) == 1) line += c;
    // The port follows the last colon: a line ending in ":41234" gives 41234, as atoi stops at the
    // newline.
    size_t colon = line.rfind(':');
    if (colon == std::string::npos) return fail("virelkan-adbd did not start: " + line);
    std::string serial = "127.0.0.1:" + std::to_string(std::atoi(line.c_str() + colon + 1));

    station::AgentProcess directAgent, adbAgent;
    station::AgentLink directLink;
    ::setenv("VIRELKAN_SOCKET_SCOPE", ("bench-direct-" + tag).c_str(), 1);
    // Listening comes before the agent starts, so the agent finds a socket to reach; accept then
    // waits for it.
    if (!directLink.listen(&error)) return fail(error);
    // Each agent gets the scope its counterpart was given: the direct link's for one, the adb
    // daemon's for the other.
    if (!directAgent.start(station::agentBesideStation(), direct, "bench-direct-" + tag, &error) ||
        !adbAgent.start(station::agentBesideStation(), viaAdb, "bench-adb-" + tag, &error))
        return fail(error);
    if (!directLink.accept(kAcceptMs, &error)) return fail(error);
    station::AdbRun connected = adb.run({"connect", serial}, station::ADB_COMMAND_MS);
    // The output decides, not an exit status. "already connected to" passes too, while "failed to
    // connect to" does not match.
    if (connected.output.find("connected to") == std::string::npos) return fail("adb connect: " + connected.output);
    station::AdbLink adbLink(adb, serial);
    if (!adbLink.open(&error) || !adbLink.accept(kAcceptMs, &error)) return fail(error);
    station::AdbLogcat adbLog(adb, serial);
    adbLog.start(&error);

    std::printf("adb: %s through adb server port %d; direct: the local socket; %d round trips of command 0 each\n",
                serial.c_str(), serverPort, kRounds);
    // Both links are warmed up before either is measured, so first-use costs stay out of the
    // samples.
    roundTrips(directLink, kWarmup, nullptr);
    roundTrips(adbLink, kWarmup, nullptr);
    std::vector<double> directUs, adbUs;
    for (int done = 0; done < kRounds; done += kBlock) {
        roundTrips(directLink, kBlock, &directUs);
        roundTrips(adbLink, kBlock, &adbUs);
    }
    double directRt = median(directUs), adbRt = median(adbUs);
    std::printf("median round trip: direct %.1f us, adb %.1f us\n", directRt, adbRt);

    station::Plan plan;
    // The plan is read from the source tree named at build time, so that tree must still be there
    // at run time.
    if (!station::loadPlan(std::string(VIRELKAN_SOURCE_DIR) + "/plans/factory.toml", &plan, &error)) return fail(error);
    station::RunOptions directRo, adbRo;
    directRo.handset = "direct";
    directRo.root = direct;
    // This side gets no root directory; its runs are given the log reader and the serial instead.
    adbRo.handset = "adb";
    adbRo.log = &adbLog;
    adbRo.adbSerial = serial;
    double directS = 0, adbS = 0;
    for (int i = 0; i < kPlanRuns; ++i) {
        // The two initialisers run one after the other, direct first, so the plan runs never
        // overlap.
        double d = planSeconds(plan, directLink, directRo), a = planSeconds(plan, adbLink, adbRo);
        std::printf("factory plan, run %d: direct %.2f s, adb %.2f s\n", i + 1, d, a);
        directS += d;
        adbS += a;
    }

    // The log reader and the link go first, since both depend on the adb server that the next
    // command ends.
    adbLog.stop();
    adbLink.close();
    adb.run({"kill-server"}, station::ADB_COMMAND_MS);
    station::stopAgents({&directAgent, &adbAgent});
    station::endReading(adbd, adbdOut);
    // Passing an error code keeps a failed removal from throwing, so the ratios below are still
    // printed.
    std::error_code ignored;
    for (const auto& dir : {direct, viaAdb, pc}) std::filesystem::remove_all(dir, ignored);

    std::printf("command 0 round trip, ratio adb/direct: %.2f\n", adbRt / directRt);
    // Both sums cover the same number of runs, so their ratio equals that of the means: 20 s
    // direct and 25 s over adb print 1.250.
    std::printf("factory plan time, ratio adb/direct: %.3f\n", adbS / directS);
    return 0;
}
