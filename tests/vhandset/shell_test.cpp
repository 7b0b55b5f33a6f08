// The shell stand-in leaves the caller's signals alone, so an agent started by hand stops on Ctrl-C.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/handset_io.h"
#include "tests/support/agent_process.h"
#include "tests/support/handset_test.h"
#include "tests/support/wait_for.h"
#include "vhandset/handset.h"

namespace {

constexpr const char* kCaptureCommand = "logcat -v time -f /data/logcat.log";

// Whether a process of the group still runs (a zombie waiting for its reaper does not count).
bool groupRuns(pid_t group) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        std::string stat;
        FILE* f = std::fopen((e.path() / "stat").c_str(), "r");
        if (f == nullptr) continue;
        char buf[512];
        size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        buf[n] = '\0';
        const char* end = std::strrchr(buf, ')');  // the name may hold anything; state and ids follow
        char state;
        int ppid, pgrp;
        if (end && std::sscanf(end + 1, " %c %d %d", &state, &ppid, &pgrp) == 3 && pgrp == group && state != 'Z')
            return true;
    }
    return false;
}

bool ignoredNow(int sig) {
    struct sigaction now;
    sigaction(sig, nullptr, &now);
    return now.sa_handler == SIG_IGN;
}

TEST_F(HandsetTest, ACommandRunningLeavesSigintAndSigquitAsTheyWere) {
    std::atomic<bool> done{false};
    int status = -1;
    std::thread shell([&] {
        status = platform::system("sleep 0.5");
        done = true;
    });
    bool ignored = false;
    while (!done) {
        ignored = ignored || ignoredNow(SIGINT) || ignoredNow(SIGQUIT);
        usleep(5000);
    }
    shell.join();
    EXPECT_FALSE(ignored);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(platform::system("exit 3"), 3 << 8);  // the wait status, as system() gives it
}

// The agent as a person starts it: its own process group, nobody listening on its socket.
class HandStartedAgentTest : public HandsetTest {
protected:
    void TearDown() override {
        if (pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        HandsetTest::TearDown();
    }
    void start() {
        // The agent's own command line, behind the emulator in a tree for the handset's CPU.
        std::vector<std::string> command;
#ifdef VIRELKAN_AGENT_EMULATOR
        std::istringstream emulator(VIRELKAN_AGENT_EMULATOR);
        for (std::string word; emulator >> word;) command.push_back(word);
#endif
        command.push_back(testBinary("virelkan"));
        std::vector<char*> argv;
        for (auto& word : command) argv.push_back(&word[0]);
        argv.push_back(nullptr);
        std::string scope = "hand-" + std::to_string(getpid());
        std::string out = root_ + "/agent-output.log";
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            setenv("VIRELKAN_ROOT", root_.c_str(), 1);
            setenv("VIRELKAN_SOCKET_SCOPE", scope.c_str(), 1);
            freopen(out.c_str(), "w", stdout);
            freopen(out.c_str(), "a", stderr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ASSERT_GT(pid_, 0);
        setpgid(pid_, pid_);
    }
    // The agent's wait status once it has ended within ms, else -1.
    int ended(int ms) {
        int status = -1;
        waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, ms);
        return status;
    }
    pid_t pid_ = -1;
};

TEST_F(HandStartedAgentTest, CtrlCEndsTheAgentWhileItsLogCaptureRuns) {
    start();
    auto capturing = [] {
        for (const auto& r : vhandset::records("shell"))
            if (r == kCaptureCommand) return true;
        return false;
    };
    ASSERT_TRUE(waitFor(capturing, 10000));
    usleep(200 * 1000);  // the capture's shell is running now
    ASSERT_EQ(::kill(pid_, SIGINT), 0);
    int status = ended(3000);
    ASSERT_NE(status, -1) << "the agent ignored SIGINT";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    pid_t group = pid_;
    pid_ = -1;
    // Its log capture sees the agent go and ends too: nothing of the group is left.
    EXPECT_TRUE(waitFor([&] { return !groupRuns(group); }, 3000));
    ::kill(-group, SIGKILL);
}

}  // namespace
