// The real station and agent on virtual handsets with a part missing: a failed step's reason in
// the report says what the agent's own log said, and plainly when a GPIO line does not exist.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "station/base/exit_codes.h"
#include "vhandset/profile.h"
#include "tests/support/temp_dir.h"
#include "tests/station/plan_files.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

const std::string kBusPlan = planText("bus_detail.toml");

class FailureDetailE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        scope_ = "detail" + std::to_string(::getpid()) + "-" + info->name();
        root_ = dir_ + "/handset";
        std::string why;
        ASSERT_TRUE(vhandset::extractDefaultProfile(root_, &why)) << why;
        std::ofstream(dir_ + "/bus.toml") << kBusPlan;
    }

    // Runs the plan on the handset; the reasons of its steps by name, from results.json.
    std::map<std::string, std::string> run() {
        const char* bin = std::getenv("VIRELKAN_TEST_BIN");
        std::string cmd = "cd " + dir_ + " && TMPDIR=" + dir_ + " VIRELKAN_SOCKET_SCOPE=" + scope_ + " timeout 120 " +
                          (bin && *bin ? bin : VIRELKAN_BUILD_DIR) + "/virelkan-station run bus.toml --root " + root_ +
                          " --results res >out 2>&1";
        int status = std::system(cmd.c_str());
        out_ = slurp(dir_ + "/out");
        EXPECT_EQ(WEXITSTATUS(status), station::EXIT_FAILED) << out_;
        std::map<std::string, std::string> reasons;
        nlohmann::json j = nlohmann::json::parse(slurp(dir_ + "/res/results.json"), nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << out_;
        if (j.is_discarded()) return reasons;
        for (const auto& s : j["groups"][0]["steps"]) reasons[s["name"]] = s.value("reason", "");
        return reasons;
    }

    std::string scope_;
    TempDir tmp_{"detail-e2e", TempDir::KeepOnFailure};
    std::string dir_ = tmp_.path(), root_, out_;
};

TEST_F(FailureDetailE2E, AGpioLineThatDoesNotExistIsNamedSo) {
    auto reasons = run();
    EXPECT_EQ(reasons["GPIO 200 reads"],
              "GPIO 200 does not exist on this handset (the test driver refused it: drvGIODir(): ioctl error: Invalid "
              "argument)");
    EXPECT_EQ(reasons["GPIO 5 reads high"], "");
    EXPECT_EQ(reasons["I2C device 0x77"],
              "I2C bus 2 device 0x77 register 0x00: no answer from the device (the agent answered -1); agent log: "
              "drvI2CRead(): ioctl error: No such device or address");
    EXPECT_EQ(reasons["LCD MIPI on"], "");
    // The console line says it too.
    EXPECT_NE(out_.find("[bus] GPIO 200 reads: FAILED"), std::string::npos) << out_;
    EXPECT_NE(out_.find("GPIO 200 does not exist on this handset"), std::string::npos) << out_;
}

// A test driver that does not load: every driver step fails, and none says a line is missing.
TEST_F(FailureDetailE2E, ADriverThatDoesNotLoadIsNotAMissingLine) {
    std::ofstream(root_ + "/system/lib/modules/virelkan.ko") << "not a module image\n";
    auto reasons = run();
    const std::string load = "agent log: insmod(): init_module '/system/lib/modules/virelkan.ko' fail: Exec format "
                             "error | drvOpen(): install driver '/system/lib/modules/virelkan.ko' error!";
    EXPECT_EQ(reasons["GPIO 200 reads"].rfind("GPIO 200 could not be read (the agent answered -1); " + load, 0), 0u)
        << reasons["GPIO 200 reads"];
    EXPECT_EQ(reasons["GPIO 5 reads high"].rfind("GPIO 5 could not be read (the agent answered -1); " + load, 0), 0u)
        << reasons["GPIO 5 reads high"];
    EXPECT_EQ(reasons["LCD MIPI on"], "LCD MIPI mode could not be switched on (the agent answered -1); " + load);
    for (const auto& [step, why] : reasons) EXPECT_EQ(why.find("does not exist"), std::string::npos) << step;
}

}  // namespace
