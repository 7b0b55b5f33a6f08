// Files the virtual handset reads as data are opened without blocking and read only when they are
// regular files of a bounded size: a FIFO, a directory or a huge file in their place never stalls
// the agent or floods it.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "tests/support/handset_test.h"
#include "tests/support/wait_for.h"
#include "vhandset/audio.h"
#include "vhandset/handset.h"
#include "vhandset/log_ring.h"

namespace {

namespace fs = std::filesystem;
namespace va = vhandset::audio;

struct SpecialFile {
    const char* name;
    const char* path;                   // in the handset
    std::function<void(const std::string&)> make;  // from its host path
    std::function<bool()> act;          // in a child: true when it went as it should
};
void PrintTo(const SpecialFile& c, std::ostream* os) { *os << c.name; }

void fifo(const std::string& host) { ASSERT_EQ(::mkfifo(host.c_str(), 0644), 0) << host; }
void gibibyte(const std::string& host) {
    std::ofstream(host).close();
    fs::resize_file(host, uintmax_t(1) << 30);  // sparse: nothing is written
}

bool refusedWav(const char* why) {
    va::Wav wav;
    std::string got;
    return !va::readWav(vhandset::hostPath("/virtual/audio/mic_builtin.wav"), &wav, &got) &&
           got.find(why) != std::string::npos;
}

std::vector<SpecialFile> cases() {
    return {
        {"log_half_fifo", "/dev/log/main", fifo,
         [] { return __android_log_print(ANDROID_LOG_INFO, "Virelkan", "a line") == 1; }},
        {"setting_fifo", "/virtual/audio/control", fifo, [] { return vhandset::readLines("/virtual/audio/control").empty(); }},
        {"setting_directory", "/virtual/audio/control", [](const std::string& h) { fs::create_directories(h); },
         [] { return vhandset::readLines("/virtual/audio/control").empty(); }},
        {"mic_wav_fifo", "/virtual/audio/mic_builtin.wav", fifo, [] { return refusedWav("is not a regular file"); }},
        {"mic_wav_gibibyte", "/virtual/audio/mic_builtin.wav", gibibyte,
         [] { return refusedWav("is 1073741824 bytes, more than the"); }},
    };
}

class SpecialFileTest : public HandsetTest, public ::testing::WithParamInterface<SpecialFile> {};

TEST_P(SpecialFileTest, IsRefusedWithoutWaitingOrReadingIt) {
    const SpecialFile& c = GetParam();
    std::string host = vhandset::hostPath(c.path);
    fs::remove_all(host);
    fs::create_directories(fs::path(host).parent_path());
    c.make(host);
    auto t0 = std::chrono::steady_clock::now();
    // In a child, so that a read that waits for ever fails the case instead of the run.
    pid_t child = fork();
    if (child == 0) _exit(c.act() ? 0 : 1);
    int status = -1;
    bool ended = waitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 3000);
    if (!ended) ::kill(child, SIGKILL), ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(ended) << "it waited on the file";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
}

INSTANTIATE_TEST_SUITE_P(Special, SpecialFileTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<SpecialFile>& info) { return std::string(info.param.name); });

}  // namespace
