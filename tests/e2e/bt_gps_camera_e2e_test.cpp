// The factory plan through the real station and agent: it passes on the default handset, and a
// handset without devices nearby, without satellites, without a camera library, with a silent
// FM station or with every tone on the loudspeaker fails at the right step.
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "station/base/exit_codes.h"
#include "vhandset/profile.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string binDir() {
    const char* env = std::getenv("VIRELKAN_TEST_BIN");
    return env && *env ? env : VIRELKAN_BUILD_DIR;
}

class BtGpsCameraE2E : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(vhandset::extractDefaultProfile(root(), &why)) << why;
    }
    std::string root() const { return dir_ + "/handset"; }
    std::string results() const { return dir_ + "/results"; }

    // Runs the factory plan on the handset; the station's exit code, its output in *out.
    int runPlan(std::string* out) {
        return runStation({"run", std::string(VIRELKAN_SOURCE_DIR) + "/plans/factory.toml", "--results", results()},
                          out);
    }
    // Runs the station with these arguments on the handset; its exit code, its output in *out.
    int runStation(std::vector<std::string> args, std::string* out) {
        std::string outPath = dir_ + "/station.out";
        std::string station = binDir() + "/virelkan-station";
        args.insert(args.begin(), {station, "--root", root()});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::setenv("TMPDIR", dir_.c_str(), 1);
            ::execv(station.c_str(), argv.data());
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::ifstream in(outPath);
        std::stringstream ss;
        ss << in.rdbuf();
        *out = ss.str();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    nlohmann::json report() {
        std::ifstream in(results() + "/results.json");
        return nlohmann::json::parse(in);
    }
    // "group/step" of every step that did not pass, in plan order, with the first one's reason.
    static std::vector<std::string> failed(const nlohmann::json& j, std::string* firstReason) {
        std::vector<std::string> out;
        for (const auto& g : j["groups"])
            for (const auto& s : g["steps"])
                if (s["verdict"] != "passed") {
                    if (out.empty()) *firstReason = s["reason"].get<std::string>();
                    out.push_back(g["name"].get<std::string>() + "/" + s["name"].get<std::string>());
                }
        return out;
    }
    static nlohmann::json measured(const nlohmann::json& j, const std::string& group, const std::string& step) {
        for (const auto& g : j["groups"])
            if (g["name"] == group)
                for (const auto& s : g["steps"])
                    if (s["name"] == step) return s["value"];
        return nullptr;
    }
    TempDir tmp_{"bgc", TempDir::KeepOnFailure};
    std::string dir_ = tmp_.path();
};

TEST_F(BtGpsCameraE2E, FactoryPlanPassesAndLeavesThePicture) {
    std::string out;
    ASSERT_EQ(runPlan(&out), station::EXIT_OK) << out;
    nlohmann::json j = report();
    std::string reason;
    EXPECT_TRUE(failed(j, &reason).empty()) << reason;
    EXPECT_NE(out.find("[camera] test pattern: passed"), std::string::npos) << out;
    EXPECT_GE(measured(j, "gps", "satellites in view")["satellites"].get<int>(), 4) << j.dump();
    EXPECT_EQ(measured(j, "bluetooth", "first device")["address"], "00:11:22:33:44:55") << j.dump();
    EXPECT_EQ(fs::file_size(results() + "/camera-test-pattern.camera.bin"), 768u);
    EXPECT_GT(fs::file_size(results() + "/camera-test-pattern.camera.png"), 0u);
}

// The adapter reports off a moment after the disable is accepted; an enable sent before that
// report would be skipped, so "bt off" answers only once the adapter is off.
TEST_F(BtGpsCameraE2E, OffThenOnAtOnceScansAgain) {
    std::string out;
    EXPECT_EQ(runStation({"bt", "on", ",", "bt", "scan", ",", "bt", "off", ",", "bt", "on", ",", "bt", "scan", ",", "bt",
                          "off"},
                         &out),
              station::EXIT_OK)
        << out;
}

struct Broken {
    const char* name;
    std::vector<std::string> remove;  // files removed from the handset
    const char* file;                 // a setting file written, when not null
    const char* content;
    std::vector<std::string> failing;  // in plan order
    const char* reason;                // part of the first failing step's reason
};
void PrintTo(const Broken& b, std::ostream* os) { *os << b.name; }

class BtGpsCameraBroken : public BtGpsCameraE2E, public ::testing::WithParamInterface<Broken> {};

TEST_P(BtGpsCameraBroken, FailsAtTheRightStep) {
    const Broken& b = GetParam();
    for (const auto& f : b.remove) ASSERT_TRUE(fs::remove(root() + "/" + f)) << f;
    if (b.file != nullptr) std::ofstream(root() + "/" + b.file) << b.content;
    std::string out;
    EXPECT_EQ(runPlan(&out), station::EXIT_FAILED) << out;
    nlohmann::json j = report();
    std::string reason;
    EXPECT_EQ(failed(j, &reason), b.failing) << j.dump();
    EXPECT_NE(reason.find(b.reason), std::string::npos) << reason;
    for (const auto& t : j["teardown"]) EXPECT_EQ(t["verdict"], "passed") << t.dump();
}

INSTANTIATE_TEST_SUITE_P(
    Handsets, BtGpsCameraBroken,
    ::testing::Values(
        Broken{"no_bluetooth_devices", {}, "virtual/bluetooth", "discovery_ms 500\n",
               {"bluetooth/bluetooth inquiry", "bluetooth/first device"}, "no Bluetooth device found"},
        Broken{"no_satellites", {}, "virtual/gps", "init_ms 300\n", {"gps/satellites in view"}, "enough = false"},
        Broken{"no_camera_library",
               {"system/lib/hw/camera.vexo.so", "vendor/lib/hw/camera.vx68.so"},
               nullptr,
               nullptr,
               {"camera/test mode on", "camera/test pattern", "camera/test mode off"},
               "no camera test mode"},
        // The station on 87.5 MHz is off the air: the loopback's tone must not stand in for it.
        Broken{"silent_fm_station", {}, "virtual/fm", "station 101700 1500\n",
               {"FM radio/FM station's tone on the headset", "FM radio/headset mic close", "FM radio/FM stop"},
               "dBFS, expected -30..-6"},
        // A handset that plays every track on the loudspeaker: only the loudspeaker's step passes.
        Broken{"every_tone_on_the_loudspeaker", {}, "virtual/audio/control", "output speaker\n",
               {"audio/earpiece to back mic", "audio/headphone to headset mic"}, "level_dbfs = -18 dBFS, expected -45..-28"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
