// Starts the real agent on a virtual handset, on a socket scope of its own, for end-to-end tests.
#pragma once
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

// Where the build put the programs under test.
inline std::string testBinary(const char* name) {
    const char* dir = std::getenv("VIRELKAN_TEST_BIN");
    return std::string(dir && *dir ? dir : VIRELKAN_BUILD_DIR) + "/" + name;
}

// A socket scope no other test uses, and the same in this process (for the station's end).
inline std::string useUniqueScope(const char* tag) {
    static std::atomic<int> counter{0};
    std::string scope = std::string(tag) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    setenv("VIRELKAN_SOCKET_SCOPE", scope.c_str(), 1);
    return scope;
}

class AgentProcess {
public:
    AgentProcess() = default;
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;
    ~AgentProcess() { stop(); }

    // Runs program with VIRELKAN_ROOT=root and the current VIRELKAN_SOCKET_SCOPE; its output
    // goes to agent.out in the root.
    bool start(const std::string& program, const std::string& root) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("VIRELKAN_ROOT=", 0) != 0) env.push_back(*e);
        env.push_back("VIRELKAN_ROOT=" + root);
        std::vector<char*> envp;
        for (auto& s : env) envp.push_back(&s[0]);
        envp.push_back(nullptr);
        std::string out = root + "/agent.out";
        pid_ = fork();
        if (pid_ == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
            execve(program.c_str(), argv, envp.data());
            _exit(127);
        }
        return pid_ > 0;
    }

    pid_t pid() const { return pid_; }

    // Waits for the process to end; its wait status, or -1 if it still runs after timeoutMs.
    int waitExit(int timeoutMs) {
        for (int waited = 0; pid_ > 0 && waited <= timeoutMs; waited += 20) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return status;
            }
            usleep(20000);
        }
        return -1;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};
