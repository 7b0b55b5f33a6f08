// The real adb client in tests: an adb server of the test's own (its port, HOME and ADB_EMU=0),
// ended with the test, and the virtual handset's adb daemon on a free loopback port.
#pragma once
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/loopback_port.h"
#include "tests/support/agent_process.h"

extern char** environ;

struct ProgramRun {
    int status = -1;  // the exit code; -1 when it did not end by itself in time
    std::string output;  // its stdout and stderr together
};

// This process's environment with the extra NAME=VALUE entries in place of their names.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto& x : extraEnv) replaced = replaced || entry.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return env;
}

// Runs argv with the extra environment and gathers its output.
inline ProgramRun runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv,
                             int timeoutMs) {
    std::vector<std::string> env = environmentWith(extraEnv);
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> words = argv;
    for (auto& w : words) args.push_back(&w[0]);
    args.push_back(nullptr);
    int pipeFds[2];
    ProgramRun run;
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return run;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipeFds[1], 1);
        ::dup2(pipeFds[1], 2);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    bool ended = false;
    // Until the program ends: a server it starts may keep the pipe open after it.
    while (!ended) {
        struct pollfd p = {pipeFds[0], POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) {
            char buf[4096];
            ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
            if (n > 0) run.output.append(buf, static_cast<size_t>(n));
            if (n == 0) p.fd = -1;
        }
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended && std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ::close(pipeFds[0]);
            return run;
        }
    }
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<size_t>(n));
    ::close(pipeFds[0]);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// An adb server of this test's own: its port, its HOME (where the client keeps its key) and no
// emulator probing. Only this server is ended, with adb kill-server on its port.
class AdbServer {
public:
    static constexpr int kCommandMs = 20000;

    explicit AdbServer(const std::string& dir) : port_(freeLoopbackPort()), home_(dir + "/adb-home") {
        std::filesystem::create_directories(home_);
    }
    ~AdbServer() { adb({"kill-server"}, kCommandMs); }
    AdbServer(const AdbServer&) = delete;
    AdbServer& operator=(const AdbServer&) = delete;

    ProgramRun adb(const std::vector<std::string>& args, int timeoutMs = kCommandMs) const {
        std::vector<std::string> argv = {"adb"};
        argv.insert(argv.end(), args.begin(), args.end());
        return runProgram(argv, env(), timeoutMs);
    }
    // What a program needs to use this server.
    std::vector<std::string> env() const {
        return {"HOME=" + home_, "ADB_EMU=0", "ANDROID_ADB_SERVER_PORT=" + std::to_string(port_)};
    }
    int port() const { return port_; }

private:
    int port_;
    std::string home_;
};

// The virtual handset's adb daemon for one root and socket scope, on a free loopback port.
class VirtualAdbd {
public:
    ~VirtualAdbd() { stop(); }

    bool start(const std::string& root, const std::string& scope, std::string* error) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        std::string program = testBinary("virelkan-adbd");
        std::vector<std::string> env = environmentWith({"VIRELKAN_ROOT=" + root, "VIRELKAN_SOCKET_SCOPE=" + scope});
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        char* argv[] = {&program[0], nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::execve(argv[0], argv, envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        char c;
        struct pollfd p = {out[0], POLLIN, 0};
        while (line.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1) line += c;
        ::close(out[0]);
        size_t colon = line.rfind(':');
        if (colon == std::string::npos || line.find("listening on 127.0.0.1:") == std::string::npos) {
            *error = "virelkan-adbd did not start: \"" + line + "\"";
            return false;
        }
        port_ = std::stoi(line.substr(colon + 1));
        return true;
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    std::string serial() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};
