// The agent launcher's emulated runs: which program it starts, through which command.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "station/handsets/agent_process.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// The members depend on their order: dir_ is initialised from tmp_, so tmp_ must stay declared
// first, and agent_ comes last so that it is destroyed before the directory its program may still
// be using.
class AgentLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir_ / "arm");
        fs::create_directories(dir_ / "root");
        // The stand-in emulator writes the command line it was given and exits 7.
        script(dir_ / "emulator", "echo \"$@\" > " + (dir_ / "ran").string() + "\nexit 7");
        script(dir_ / "arm" / "virelkan", "exit 0");
        ::setenv("VIRELKAN_AGENT_DIR", (dir_ / "arm").c_str(), 1);
    }
    void TearDown() override { agent_.stop(); }

    static void script(const fs::path& path, const std::string& body) {
        // The stream is a temporary, closed at the end of this statement. The script is thus
        // complete and no longer open for writing when it is started; a file still open for
        // writing could be refused as busy.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    // Returns an empty string when the emulator never ran: the file does not exist, nothing is
    // read, and no error is raised.
    std::string ran() const {
        std::ifstream in(dir_ / "ran");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Starts program, waits for it to end; its exit code, or -1.
    int run(const std::string& program, std::string* error) {
        // -1 also stands for a program that did not end normally in time, and cannot be mistaken
        // for an exit code, which lies in 0 to 255.
        if (!agent_.start(program, (dir_ / "root").string(), "launcher", error)) return -1;
        int status = agent_.waitExit(5000);
        return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TempDir tmp_{"launcher"};
    fs::path dir_ = tmp_.path();
    station::AgentProcess agent_;
};

TEST_F(AgentLauncherTest, AnAgentOfTheSameNameInTheAgentDirRunsUnderTheEmulator) {
    ::setenv("VIRELKAN_AGENT_EMULATOR", ((dir_ / "emulator").string() + "  -L /usr/arm-linux-gnueabihf").c_str(), 1);
    std::string error;
    EXPECT_EQ(run("/nowhere/virelkan", &error), 7) << error;
    // The setting holds two spaces before -L but one is expected here: echo joins its arguments
    // with single spaces, so an empty argument would show as an extra one.
    EXPECT_EQ(ran(), "-L /usr/arm-linux-gnueabihf " + (dir_ / "arm" / "virelkan").string() + "\n");
}

TEST_F(AgentLauncherTest, TheEmulatorIsFoundOnThePath) {
    ::setenv("PATH", (dir_.string() + ":" + std::getenv("PATH")).c_str(), 1);
    ::setenv("VIRELKAN_AGENT_EMULATOR", "emulator", 1);
    std::string error;
    EXPECT_EQ(run("virelkan", &error), 7) << error;
    EXPECT_EQ(ran(), (dir_ / "arm" / "virelkan").string() + "\n");
}

TEST_F(AgentLauncherTest, AProgramNotInTheAgentDirRunsAsItIs) {
    ::setenv("VIRELKAN_AGENT_EMULATOR", (dir_ / "emulator").c_str(), 1);
    script(dir_ / "other", "exit 3");
    std::string error;
    EXPECT_EQ(run((dir_ / "other").string(), &error), 3) << error;
    // Exit code 3 shows the program ran, and the empty record that the emulator had no part in it.
    EXPECT_EQ(ran(), "");
}

TEST_F(AgentLauncherTest, AMissingEmulatorIsNamedInTheError) {
    ::setenv("VIRELKAN_AGENT_EMULATOR", "/nowhere/qemu-arm -L /x", 1);
    std::string error;
    EXPECT_EQ(run("virelkan", &error), -1);
    // Only the program is named; its options, -L /x, stay out of the message.
    EXPECT_EQ(error, "cannot run the agent's emulator /nowhere/qemu-arm: No such file or directory");
}

}  // namespace
