// Starts the agent on a virtual handset for the station, and ends and reaps it again.
#include "station/handsets/agent_process.h"

#include "station/handsets/handset_log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/unique_handle.h"

extern char** environ;

namespace station {
namespace {

constexpr const char* AGENT_PROGRAM = "virelkan";
constexpr const char* AGENT_OUTPUT = "agent-output.log";
constexpr size_t SHUTDOWN_LOG_WINDOW = 64 * 1024;  // the log a shut-down writes fits well
constexpr int STOP_POLL_MS = 20;

std::atomic<int> sScopeCounter{0};

// An agent built for the handset's own architecture runs on the PC under an emulator: a program
// of the agent's name in VIRELKAN_AGENT_DIR replaces it, run by VIRELKAN_AGENT_EMULATOR (e.g.
// "qemu-arm -L /usr/arm-linux-gnueabihf"). Any other program runs as it is.
std::vector<std::string> agentCommand(const std::string& agentPath) {
    const char* dir = std::getenv("VIRELKAN_AGENT_DIR");
    std::string target = dir && *dir ? std::string(dir) + "/" + agentPath.substr(agentPath.rfind('/') + 1) : "";
    if (target.empty() || ::access(target.c_str(), F_OK) != 0) return {agentPath};
    std::vector<std::string> words;
    const char* emulator = std::getenv("VIRELKAN_AGENT_EMULATOR");
    std::istringstream in(emulator ? emulator : "");
    for (std::string w; in >> w;) words.push_back(w);
    if (!words.empty() && words[0].find('/') == std::string::npos) {
        std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
        for (std::string d; std::getline(path, d, ':');) {
            if (::access((d + "/" + words[0]).c_str(), X_OK) == 0) {
                words[0] = d + "/" + words[0];
                break;
            }
        }
    }
    words.push_back(target);
    return words;
}

}  // namespace

std::string agentBesideStation() {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string();
    std::string dir(self, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/'));
    std::string path = dir + "/" + AGENT_PROGRAM;
    return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

std::string uniqueScope() {
    return "station-" + std::to_string(::getpid()) + "-" + std::to_string(++sScopeCounter);
}

bool AgentProcess::start(const std::string& agentPath, const std::string& root, const std::string& scope,
                         std::string* error) {
    stop();
    std::vector<std::string> command = agentCommand(agentPath);
    if (command.size() > 1 && ::access(command.front().c_str(), X_OK) != 0) {
        *error = "cannot run the agent's emulator " + command.front() + ": " + std::strerror(errno);
        return false;
    }
    if (::access(command.back().c_str(), X_OK) != 0) {
        *error = "cannot run the agent " + command.back() + ": " + std::strerror(errno);
        return false;
    }
    root_ = root;
    output_ = root + "/" + AGENT_OUTPUT;
    exitText_.clear();
    UniqueFd out(::open(output_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!out) {
        *error = "cannot write " + output_ + ": " + std::strerror(errno);
        return false;
    }
    // Everything the child needs is made before fork: after it only async-signal-safe calls.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "VIRELKAN_ROOT=", 14) != 0 && std::strncmp(*e, "VIRELKAN_SOCKET_SCOPE=", 22) != 0)
            env.push_back(*e);
    }
    env.push_back("VIRELKAN_ROOT=" + root);
    env.push_back("VIRELKAN_SOCKET_SCOPE=" + scope);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (auto& w : command) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        *error = std::string("cannot start the agent: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        // Its own process group: Ctrl-C at the terminal reaches the station, which still has
        // a teardown to run against this agent.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (devnull) ::dup2(devnull.get(), 0);
        // Init starts a handset's daemons in its "/"; the agent's relative paths count from there.
        if (::chdir(root.c_str()) != 0) ::_exit(127);
        ::dup2(out.get(), 1);
        ::dup2(out.get(), 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);  // either side may win the race; both set the same group
    pid_ = pid;
    return true;
}

void AgentProcess::noteExit(int status) {
    if (WIFEXITED(status))
        exitText_ = "the agent exited with status " + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        exitText_ = std::string("the agent was ended by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                    strsignal(WTERMSIG(status)) + ")";
    pid_ = -1;
}

bool AgentProcess::running() { return waitExit(0) == -1 && pid_ >= 0; }

int AgentProcess::waitExit(int timeoutMs) {
    for (int waited = 0; pid_ >= 0; waited += STOP_POLL_MS) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            noteExit(status);
            return status;
        }
        if (waited >= timeoutMs) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(STOP_POLL_MS));
    }
    return -1;
}

void AgentProcess::stop() { stopAgents({this}); }

void AgentProcess::askShutDown() {
    if (pid_ < 0) return;
    logOffset_ = systemLogEnd(root_);
    ::kill(pid_, SIGHUP);
}

bool AgentProcess::shutDown() {
    if (pid_ < 0 || waitExit(0) != -1) return true;
    // The shut-down's last message, after the driver reference is dropped and the wake lock
    // released; only what the log gained since the SIGHUP counts (a handset keeps its log).
    std::string tail = systemLogSince(root_, logOffset_, SHUTDOWN_LOG_WINDOW);
    return tail.find(SHUTDOWN_DONE) != std::string::npos;
}

void AgentProcess::terminate() {
    if (pid_ < 0) return;
    ::kill(-pid_, SIGTERM);  // the agent's group: the agent and its logcat
    ::kill(pid_, SIGTERM);
}

void AgentProcess::reap(bool force) {
    if (pid_ < 0) return;
    pid_t pid = pid_;
    int status = 0;
    if (force) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        noteExit(status);
    } else if (::waitpid(pid, &status, WNOHANG) == pid) {
        noteExit(status);
        ::kill(-pid, SIGKILL);  // whatever of its group is left
    }
}

void stopAgents(const std::vector<AgentProcess*>& agents) {
    using Clock = std::chrono::steady_clock;
    std::vector<AgentProcess*> live;
    for (AgentProcess* a : agents)
        if (a && a->pid() >= 0) live.push_back(a);
    if (live.empty()) return;
    // First each agent's own shut-down (its first SIGHUP): it drops its test-driver reference,
    // which unloads the module, and releases its wake lock, so the handset is left as the next
    // agent on it expects to find it. All of them at once, each watched until it is done.
    for (AgentProcess* a : live) a->askShutDown();
    auto until = Clock::now() + std::chrono::milliseconds(SHUTDOWN_WAIT_MS);
    for (;;) {
        bool all = true;
        for (AgentProcess* a : live) all = a->shutDown() && all;
        if (all || Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(STOP_POLL_MS));
    }
    for (AgentProcess* a : live) a->terminate();
    until = Clock::now() + std::chrono::milliseconds(STOP_GRACE_MS);
    for (;;) {
        bool all = true;
        for (AgentProcess* a : live) {
            a->reap(false);
            all = all && a->pid() < 0;
        }
        if (all || Clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(STOP_POLL_MS));
    }
    for (AgentProcess* a : live) a->reap(true);
}

}  // namespace station
