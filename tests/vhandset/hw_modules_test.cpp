// The hardware module loader finds libraries by the variant properties, really loads them, and
// dlclose of a module's dso really unloads it.
#include <cerrno>
#include <cstring>
#include <dlfcn.h>

#include "platform/hardware.h"
#include "tests/support/handset_test.h"

namespace {

class HwModulesTest : public HandsetTest {
protected:
    static std::vector<std::string> loaderRecords() { return vhandset::records("hw_modules"); }
};

TEST_F(HwModulesTest, TheFirstVariantWithALibraryWinsThenDefault) {
    // The default handset has ro.hardware=vexo (no library), ro.product.board=v1 (in vendor).
    const hw_module_t* module = nullptr;
    ASSERT_EQ(hw_get_module("virelkan_test", &module), 0);
    ASSERT_NE(module, nullptr);
    EXPECT_STREQ(module->name, "loader test module (v1)");
    EXPECT_NE(module->dso, nullptr);
    dlclose(module->dso);

    ASSERT_EQ(std::remove(vhandset::hostPath("/vendor/lib/hw/virelkan_test.v1.so").c_str()), 0);
    ASSERT_EQ(hw_get_module("virelkan_test", &module), 0);
    EXPECT_STREQ(module->name, "loader test module (default)");
    dlclose(module->dso);

    EXPECT_EQ(loaderRecords(), (std::vector<std::string>{
                                   "testmod v1 loaded", "load /vendor/lib/hw/virelkan_test.v1.so", "testmod v1 unloaded",
                                   "testmod default loaded", "load /system/lib/hw/virelkan_test.default.so",
                                   "testmod default unloaded"}));
}

TEST_F(HwModulesTest, OpenHandsOutADeviceWithTheCommonHeader) {
    const hw_module_t* module = nullptr;
    ASSERT_EQ(hw_get_module("virelkan_test", &module), 0);
    hw_device_t* device = nullptr;
    EXPECT_EQ(module->methods->open(module, "nothing", &device), -EINVAL);
    ASSERT_EQ(module->methods->open(module, "probe", &device), 0);
    EXPECT_EQ(device->tag, HARDWARE_DEVICE_TAG);
    EXPECT_EQ(device->module, module);
    EXPECT_EQ(device->close(device), 0);
    dlclose(module->dso);
    EXPECT_EQ(loaderRecords(), (std::vector<std::string>{"testmod v1 loaded", "load /vendor/lib/hw/virelkan_test.v1.so",
                                                         "testmod v1 open probe", "testmod v1 close",
                                                         "testmod v1 unloaded"}));
}

TEST_F(HwModulesTest, MissingAndBrokenLibrariesAreErrors) {
    const hw_module_t* module = nullptr;
    EXPECT_EQ(hw_get_module("no_such_module", &module), -ENOENT);
    EXPECT_EQ(module, nullptr);

    // A file that is not a library, under the first variant's name: found, and refused.
    ASSERT_TRUE(vhandset::writeFile("/system/lib/hw/virelkan_test.vexo.so", "not an ELF file"));
    EXPECT_EQ(hw_get_module("virelkan_test", &module), -EINVAL);

    // A real library whose record is for another id.
    ASSERT_EQ(std::rename(vhandset::hostPath("/system/lib/hw/virelkan_test.default.so").c_str(),
                          vhandset::hostPath("/system/lib/hw/other.default.so").c_str()),
              0);
    EXPECT_EQ(hw_get_module("other", &module), -EINVAL);
    EXPECT_EQ(module, nullptr);
    auto records = loaderRecords();
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0], "load no_such_module: not found");
    EXPECT_EQ(records[1].rfind("load /system/lib/hw/virelkan_test.vexo.so failed: ", 0), 0u) << records[1];
    EXPECT_EQ(records[3], "load /system/lib/hw/other.default.so refused: no module record for id other");
    EXPECT_EQ(records[2], "testmod default loaded");
    EXPECT_EQ(records[4], "testmod default unloaded");
}

}  // namespace

// A module still loaded when its test's process exits records its unloading then: a handset
// whose root is gone by that time is not made again for the record.
TEST_F(HwModulesTest, ARecordForARemovedHandsetMakesNothing) {
    vhandset::record("hw_modules", "while the handset is there");
    EXPECT_EQ(loaderRecords(), std::vector<std::string>{"while the handset is there"});
    std::filesystem::remove_all(root_);
    vhandset::record("hw_modules", "after it went");
    EXPECT_FALSE(std::filesystem::exists(root_));
}
