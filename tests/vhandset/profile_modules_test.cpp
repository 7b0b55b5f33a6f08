// Which hardware modules a fresh handset gets: this build's, or those VIRELKAN_MODULES_DIR names.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "vhandset/profile.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Extracts the default profile into a temporary directory and checks by file name which hardware
// modules arrive. Both tests have a second module tree at hand, and only the environment variable
// decides whether it is used.
class ProfileModulesTest : public ::testing::Test {
protected:
    // Plain text is enough for the module, because the tests look only for its name and do not
    // load it.
    void SetUp() override {
        fs::create_directories(base_ / "other" / "system/lib/hw");
        std::ofstream(base_ / "other" / "system/lib/hw/lights.other.so") << "another architecture's module";
    }
    // Must stay declared before base_: members are initialised in declaration order, and base_
    // takes its value from tmp_.
    TempDir tmp_{"modules"};
    fs::path base_ = tmp_.path();
};

TEST_F(ProfileModulesTest, AFreshHandsetGetsThisBuildsModules) {
    std::string error;
    ASSERT_TRUE(vhandset::extractDefaultProfile((base_ / "root").string(), &error)) << error;
    EXPECT_TRUE(fs::exists(base_ / "root/system/lib/hw/lights.vx68.so"));
    EXPECT_FALSE(fs::exists(base_ / "root/system/lib/hw/lights.other.so"));
}

TEST_F(ProfileModulesTest, ModulesOfAnotherArchitectureReplaceThem) {
    ::setenv("VIRELKAN_MODULES_DIR", (base_ / "other").c_str(), 1);
    std::string error;
    ASSERT_TRUE(vhandset::extractDefaultProfile((base_ / "root").string(), &error)) << error;
    EXPECT_TRUE(fs::exists(base_ / "root/system/lib/hw/lights.other.so"));
    // The named directory replaces the build's modules rather than adding to them.
    EXPECT_FALSE(fs::exists(base_ / "root/system/lib/hw/lights.vx68.so"));
    EXPECT_TRUE(fs::exists(base_ / "root/default.prop"));  // the profile's own files still come
}

}  // namespace
