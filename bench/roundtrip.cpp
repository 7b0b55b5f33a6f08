// Round trip of command 0 through the real agent (tracing off) against a bare echo peer on the
// same kind of socket, measured in the same run in alternating blocks (so that a busy machine
// weighs on both alike); prints the processor time each peer spent a round trip (the agent's with its
// log capture), then both medians and their ratio last.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vhandset/profile.h"
#include "station/handsets/agent_process.h"
#include "station/link/agent_link.h"

namespace {

constexpr int kWarmup = 200;
constexpr int kRounds = 3000;
constexpr int kBlock = 100;  // round trips on one peer before switching to the other
constexpr size_t kVersionReply = 4 + 73;

// The echo peer: connects like the agent, says hello, answers each read with a reply of the
// version's size.
void echoPeer(const std::string& name) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
    while (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) usleep(10000);
    if (write(fd, AGENT_HELLO, AGENT_HELLO_SIZE) < 0) _exit(1);
    uint8_t reply[kVersionReply] = {73, 0, 0, 0};
    uint8_t buf[2048];
    while (read(fd, buf, sizeof buf) > 0)
        if (write(fd, reply, sizeof reply) < 0) break;
    _exit(0);
}

void roundTrips(station::AgentLink& link, int count, std::vector<double>* us) {
    station::Reply reply;
    std::string e;
    for (int i = 0; i < count; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (!link.transact(0, {0}, 5000, &reply, &e)) {
            std::fprintf(stderr, "round trip failed: %s\n", e.c_str());
            std::exit(1);
        }
        auto t1 = std::chrono::steady_clock::now();
        if (us) us->push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
}

// Nanoseconds on a processor of every thread of the processes in group pgid (the agent starts
// its own group, with its log capture in it), or of process pid alone.
uint64_t cpuNs(pid_t pid, bool wholeGroup) {
    uint64_t total = 0;
    std::error_code ec;
    for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = proc.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t p = static_cast<pid_t>(std::stol(name));
        if (wholeGroup ? ::getpgid(p) != pid : p != pid) continue;
        for (const auto& task : std::filesystem::directory_iterator(proc.path() / "task", ec)) {
            FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r");
            unsigned long long ns = 0;
            if (f && std::fscanf(f, "%llu", &ns) == 1) total += ns;
            if (f) std::fclose(f);
        }
    }
    return total;
}

double median(std::vector<double> us) {
    std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
    return us[us.size() / 2];
}

bool listenOn(station::AgentLink& link, const std::string& scope) {
    setenv("VIRELKAN_SOCKET_SCOPE", scope.c_str(), 1);
    std::string e;
    if (!link.listen(&e)) std::fprintf(stderr, "%s\n", e.c_str());
    return e.empty();
}

}  // namespace

int main() {
    std::string error;
    std::string root = vhandset::makeFreshHandset(&error);
    if (root.empty()) {
        std::fprintf(stderr, "cannot make a virtual handset: %s\n", error.c_str());
        return 1;
    }
    std::string tag = std::to_string(getpid());

    station::AgentLink agentLink;
    std::string agentScope = "bench-agent-" + tag;
    if (!listenOn(agentLink, agentScope)) return 1;
    station::AgentProcess agent;
    if (!agent.start(station::agentBesideStation(), root, agentScope, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    if (!agentLink.accept(20000, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    station::AgentLink echoLink;
    if (!listenOn(echoLink, "bench-echo-" + tag)) return 1;
    pid_t echo = fork();
    if (echo == 0) echoPeer(echoLink.socketName());
    if (!echoLink.accept(5000, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("agent: virtual handset at %s, %d round trips of command 0 on each peer\n", root.c_str(), kRounds);
    roundTrips(agentLink, kWarmup, nullptr);
    roundTrips(echoLink, kWarmup, nullptr);
    std::vector<double> agentSamples, echoSamples;
    uint64_t agentCpu0 = cpuNs(agent.pid(), true), echoCpu0 = cpuNs(echo, false);
    for (int done = 0; done < kRounds; done += kBlock) {
        roundTrips(agentLink, kBlock, &agentSamples);
        roundTrips(echoLink, kBlock, &echoSamples);
    }
    double agentCpuUs = (cpuNs(agent.pid(), true) - agentCpu0) / 1000.0 / kRounds;
    double echoCpuUs = (cpuNs(echo, false) - echoCpu0) / 1000.0 / kRounds;
    double agentUs = median(agentSamples);
    double echoUs = median(echoSamples);
    echoLink.closeAgent();
    int status;
    waitpid(echo, &status, 0);
    agent.stop();
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);

    std::printf("processor time a round trip: agent with its log capture %.1f us, echo peer %.1f us\n", agentCpuUs,
                echoCpuUs);
    std::printf("median round trip: agent %.1f us, echo peer %.1f us, ratio agent/echo %.2f\n", agentUs, echoUs,
                agentUs / echoUs);
    return 0;
}
