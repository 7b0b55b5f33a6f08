// The test driver interface: reference counting, load and unload failures, and the exact bytes
// of every request as the virtual module receives them.
#include <algorithm>
#include <chrono>
#include <thread>
#include <fcntl.h>
#include <unistd.h>

#include "driver/test_driver.h"
#include "platform/handset_io.h"
#include "vhandset/test_driver.h"
#include "tests/support/log_checks.h"
#include "tests/support/agent_test.h"

namespace {

// Gives the tests two helpers for the virtual module's records: the requests alone, in order, and
// the line a successful load must leave. The tests call the drv functions directly and compare
// records, log and drvState().
class TestDriverTest : public AgentTest {
protected:
    static std::vector<std::string> ioctls() {
        std::vector<std::string> out;
        for (const auto& r : vhandset::records("driver"))
            if (r.rfind("ioctl ", 0) == 0) out.push_back(r);
        return out;
    }
    // The record includes the size of the module file, so the expected line is built from the file
    // on the handset; call it while that file is in place.
    static std::string imageLoad() {
        std::string image;
        vhandset::readFile(DRV_MODULE_PATH, &image);
        return "init_module " + std::to_string(image.size()) + " bytes \"\" -> 0";
    }
};

TEST_F(TestDriverTest, OpenTwiceCloseTwiceLoadsOnceAndUnloadsAtTheLastClose) {
    EXPECT_EQ(drvOpen(), 0);
    EXPECT_EQ(drvOpen(), 0);
    EXPECT_TRUE(logged("drvOpen(): already opened: cnt = 2"));
    EXPECT_EQ(drvState().openCount, 2);

    EXPECT_EQ(drvClose(), 0);
    EXPECT_TRUE(vhandset::driver::loaded());
    EXPECT_TRUE(vhandset::driver::deviceHeldOpen());
    EXPECT_EQ(drvClose(), 0);
    EXPECT_FALSE(vhandset::driver::loaded());
    EXPECT_FALSE(vhandset::driver::deviceHeldOpen());
    EXPECT_EQ(drvState().fd, -1);
    EXPECT_EQ(drvState().openCount, 0);
    // The whole list is compared, so a second load or open by the second drvOpen, or an unload at
    // the first close, would show as an extra record.
    EXPECT_EQ(vhandset::records("driver"),
              (std::vector<std::string>{imageLoad(), "open /dev/virelkan -> 0", "delete_module virelkan 0x880 -> 0"}));
    // The log gives the count before the subtraction, hence 2 for the first close and 1 for the
    // last.
    EXPECT_TRUE(logged("drvClose(): open count = 2"));
    EXPECT_TRUE(logged("drvClose(): open count = 1"));

    // The device opens only after the module has had its 100 ms to settle.
    auto recs = vhandset::timedRecords("driver");
    // Record 0 is the load and record 1 the opening of the device, as checked above; first is the
    // time in milliseconds. A wait of 100 ms passes the lower bound with 5 ms to spare.
    int64_t settle = recs[1].first - recs[0].first;
    EXPECT_GE(settle, 95);
    EXPECT_LT(settle, 600);
}

TEST_F(TestDriverTest, FailedLoadThenCloseCountsBelowZeroAndTheNextLoadSetsOne) {
    std::string image;
    ASSERT_TRUE(vhandset::readFile(DRV_MODULE_PATH, &image));
    ASSERT_EQ(::unlink(vhandset::hostPath(DRV_MODULE_PATH).c_str()), 0);

    EXPECT_EQ(drvOpen(), -1);
    EXPECT_TRUE(logged("insmod(): load file '/system/lib/modules/virelkan.ko' fail: No such file or directory"));
    EXPECT_TRUE(logged("drvOpen(): install driver '/system/lib/modules/virelkan.ko' error!"));
    // Returns 0 although the unload fails with ENOENT, and the count goes down even though the
    // failed drvOpen never raised it: 0 becomes -1.
    EXPECT_EQ(drvClose(), 0);
    EXPECT_EQ(drvState().openCount, -1);
    EXPECT_EQ(vhandset::records("driver"), std::vector<std::string>{"delete_module virelkan 0x880 -> ENOENT"});
    EXPECT_TRUE(logged("rmmod(): Unable to unload driver module \"virelkan\": No such file or directory"));

    ASSERT_TRUE(vhandset::writeFile(DRV_MODULE_PATH, image));
    EXPECT_EQ(drvOpen(), 0);
    // Set to 1, not raised by one: -1 + 1 would give 0 with the device open, and the next close
    // would go below zero instead of ending at 0.
    EXPECT_EQ(drvState().openCount, 1);
    EXPECT_GE(drvState().fd, 0);
}

struct RefusedLoad {
    const char* name;
    void (*arrange)();
    const char* errnoText;
    const char* record;
};

void PrintTo(const RefusedLoad& r, std::ostream* os) { *os << r.name; }

class RefusedLoadTest : public TestDriverTest, public ::testing::WithParamInterface<RefusedLoad> {};

TEST_P(RefusedLoadTest, LeavesTheDeviceClosedAndEveryRequestUninitialised) {
    GetParam().arrange();
    EXPECT_EQ(drvOpen(), -1);
    EXPECT_TRUE(logged(std::string("insmod(): init_module '/system/lib/modules/virelkan.ko' fail: ") +
                       GetParam().errnoText));
    EXPECT_TRUE(logged("drvOpen(): install driver '/system/lib/modules/virelkan.ko' error!"));
    EXPECT_EQ(drvState().fd, -1);
    ASSERT_FALSE(vhandset::records("driver").empty());
    // Only the text from "->" on is compared, since the image size stands before it. That the
    // refused load is the last record also shows that drvOpen does not unload after a refusal, so
    // a module that was already loaded stays.
    EXPECT_EQ(vhandset::records("driver").back().substr(vhandset::records("driver").back().find("->")),
              GetParam().record);

    uint8_t b = 0;
    int16_t w = 0;
    EXPECT_EQ(drvGIOGet(5, &b), -1);
    EXPECT_EQ(drvGetKpdInfo(115, &w, &w, &w), -1);
    EXPECT_TRUE(logged("drvGIOGet(): uninialize!"));
    EXPECT_TRUE(logged("drvGetKpdInfo(): uninialize!"));
    EXPECT_TRUE(ioctls().empty());
}

// "\x7f" is a literal of its own because a hex escape takes in all the hex digits that follow, and
// the E of ELF is one. The length 17 is that byte plus the 16 characters after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedLoadTest,
    ::testing::Values(
        RefusedLoad{"AlreadyLoaded", [] { vhandset::driver::markLoaded(); }, "File exists", "-> EEXIST"},
        RefusedLoad{"NotTheTestDriver",
                    [] { vhandset::writeFile(DRV_MODULE_PATH, std::string("\x7f" "ELF other module", 17)); },
                    "Exec format error", "-> ENOEXEC"}),
    [](const ::testing::TestParamInfo<RefusedLoad>& info) { return std::string(info.param.name); });

TEST_F(TestDriverTest, DeviceMissingAfterLoadUnloadsAgain) {
    vhandset::driver::setNodeAppears(false);
    // -2 tells a device that cannot be opened from a load that failed, which gives -1. By then the
    // module is in, so drvOpen takes it out itself and leaves the count at 0.
    EXPECT_EQ(drvOpen(), -2);
    EXPECT_TRUE(logged("drvOpen(): open '/dev/virelkan' error: No such file or directory"));
    EXPECT_FALSE(vhandset::driver::loaded());
    EXPECT_EQ(vhandset::records("driver"), (std::vector<std::string>{imageLoad(), "open /dev/virelkan -> ENOENT",
                                                               "delete_module virelkan 0x880 -> 0"}));
    EXPECT_EQ(drvState().fd, -1);
    EXPECT_EQ(drvState().openCount, 0);
}

TEST_F(TestDriverTest, BusyModuleIsRetriedEveryHalfSecondUntilItsDeviceIsFree) {
    ASSERT_EQ(drvOpen(), 0);
    int other = platform::open(DRV_DEVICE_PATH, O_RDWR);  // another user keeps the device open
    ASSERT_GE(other, 0);
    // drvClose blocks while it retries, so the device has to be freed from a second thread. No
    // ASSERT may stand between here and join(): returning with the thread still joinable ends the
    // program.
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        ::close(other);
    });
    drvClose();
    release.join();
    std::vector<std::pair<int64_t, std::string>> unloads;
    for (const auto& r : vhandset::timedRecords("driver"))
        if (r.second.rfind("delete_module", 0) == 0) unloads.push_back(r);
    ASSERT_EQ(unloads.size(), 4u);  // at 0, 500, 1000 ms busy; free at 1500 ms
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(unloads[i].second, "delete_module virelkan 0x880 -> EAGAIN");
    EXPECT_EQ(unloads[3].second, "delete_module virelkan 0x880 -> 0");
    for (size_t i = 1; i < unloads.size(); ++i) {
        EXPECT_GE(unloads[i].first - unloads[i - 1].first, 490);
        EXPECT_LT(unloads[i].first - unloads[i - 1].first, 900);
    }
    EXPECT_FALSE(vhandset::driver::loaded());
}

TEST_F(TestDriverTest, BusyModuleGivesUpAfterTenAttempts) {
    ASSERT_EQ(drvOpen(), 0);
    int other = platform::open(DRV_DEVICE_PATH, O_RDWR);
    ASSERT_GE(other, 0);
    auto start = std::chrono::steady_clock::now();
    drvClose();
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::close(other);
    std::vector<std::string> unloads;
    for (const auto& r : vhandset::records("driver"))
        if (r.rfind("delete_module", 0) == 0) unloads.push_back(r);
    EXPECT_EQ(unloads, std::vector<std::string>(10, "delete_module virelkan 0x880 -> EAGAIN"));
    EXPECT_TRUE(logged("rmmod(): Unable to unload driver module \"virelkan\": Resource temporarily unavailable"));
    // 100 + 5000 - 20 = 5080 ms, so the half second is waited after the tenth refusal too: nine
    // waits would end near 4600.
    EXPECT_GE(took.count(), 100 + 10 * 500 - 20);
    EXPECT_LT(took.count(), 8000);
    EXPECT_TRUE(vhandset::driver::loaded());
}

// Each wrapper's request: the number and the record bytes the module got, and what came back.
TEST_F(TestDriverTest, RequestsCarryTheirNumbersAndRecordsByteForByte) {
    ASSERT_EQ(drvOpen(), 0);
    // 0xEE is none of the values expected back, so an output that was not written shows up.
    uint8_t value = 0xEE;
    EXPECT_EQ(drvI2CRead(2, 0x48, 0x01, &value), 0);
    EXPECT_EQ(value, 0x17);
    EXPECT_TRUE(logged("drvI2CRead(): data = 0x17, 0x0"));
    EXPECT_EQ(drvGIODir(5, 1), 0);
    EXPECT_EQ(drvGIOSet(5, 0), 0);
    uint8_t level = 0xEE;
    EXPECT_EQ(drvGIOGet(5, &level), 0);
    EXPECT_EQ(level, 0);  // an output reads back what was driven, not the profile's 1
    EXPECT_EQ(drvLcdSendData(0x00123456), 0);
    EXPECT_EQ(drvLcd_mipi_on(), 0);
    EXPECT_EQ(drvLcd_mipi_off(), 0);
    int16_t row = -5, col = -5, gio = -5;
    EXPECT_EQ(drvGetKpdInfo(115, &row, &col, &gio), 0);
    EXPECT_EQ((std::vector<int>{row, col, gio}), (std::vector<int>{1, 0, 37}));
    // A null pointer leaves that field out; the other two are still filled.
    EXPECT_EQ(drvGetKpdInfo(114, &row, nullptr, &gio), 0);
    EXPECT_EQ((std::vector<int>{row, gio}), (std::vector<int>{0, 36}));

    EXPECT_EQ(ioctls(), (std::vector<std::string>{
                            "ioctl 0xC01A4100 02 00 48 00 01 00 08 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 "
                            "00 00 00 00 -> 0",
                            "ioctl 0xC0084110 05 00 01 00 00 00 00 00 -> 0",
                            "ioctl 0x40084112 05 00 00 00 00 00 00 00 -> 0",
                            "ioctl 0xC0084111 05 00 00 00 00 00 00 00 -> 0",
                            "ioctl 0x40044130 value 0x00123456 -> 0",
                            "ioctl 0x40044131 value 0x00000000 -> 0",
                            "ioctl 0x40044132 value 0x00000000 -> 0",
                            "ioctl 0xC0084140 73 00 00 00 00 00 00 00 -> 0",
                            "ioctl 0xC0084140 72 00 00 00 00 00 00 00 -> 0",
                        }));
}

TEST_F(TestDriverTest, SixteenBitFieldsGoLittleEndianAndFailuresPassTheirResultOn) {
    ASSERT_EQ(drvOpen(), 0);
    uint8_t value = 0xEE;
    // Values whose two bytes differ show the order: 0x1234 goes out as 34 12, 0xABCD as CD AB.
    EXPECT_EQ(drvI2CRead(1, 0x1234, 0xABCD, &value), -1);  // no such device on bus 1
    EXPECT_EQ(value, 0);  // written whenever the request was issued
    EXPECT_TRUE(logged("drvI2CRead(): ioctl error: No such device or address"));
    EXPECT_TRUE(logged("drvI2CRead(): data = 0x0, 0x0"));
    // 0x012C is 300; cut to one byte it would be 44, the number of another line.
    EXPECT_EQ(drvGIODir(0x012C, 0), -1);
    EXPECT_TRUE(logged("drvGIODir(): ioctl error: Invalid argument"));
    int16_t row = -5, col = -5, gio = -5;
    EXPECT_EQ(drvGetKpdInfo(0x0201, &row, &col, &gio), -1);
    // A failed request still overwrites the outputs, here -5 with 0, so a caller has to look at
    // the result and not at the values.
    EXPECT_EQ((std::vector<int>{row, col, gio}), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(ioctls(), (std::vector<std::string>{
                            "ioctl 0xC01A4100 01 00 34 12 CD AB 08 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 "
                            "00 00 00 00 -> ENXIO",
                            "ioctl 0xC0084110 2C 01 00 00 00 00 00 00 -> EINVAL",
                            "ioctl 0xC0084140 01 02 00 00 00 00 00 00 -> EINVAL",
                        }));
    EXPECT_GE(drvState().fd, 0);  // a failing request leaves the device open
}

TEST_F(TestDriverTest, EveryWrapperRefusesWhileTheDeviceIsClosed) {
    uint8_t b = 0;
    int16_t w = 0;
    // The calls run while the list is built, before the checks. No drvOpen came before them, so
    // each must give -1 and log under its own name.
    const std::vector<std::pair<std::string, int>> calls = {
        {"drvI2CRead", drvI2CRead(2, 0x48, 0, &b)}, {"drvGIODir", drvGIODir(5, 0)},
        {"drvGIOGet", drvGIOGet(5, &b)},           {"drvGIOSet", drvGIOSet(5, 1)},
        {"drvLcdSendData", drvLcdSendData(1)},     {"drvLcd_mipi_on", drvLcd_mipi_on()},
        {"drvLcd_mipi_off", drvLcd_mipi_off()},    {"drvGetKpdInfo", drvGetKpdInfo(115, &w, &w, &w)},
    };
    for (const auto& c : calls) {
        EXPECT_EQ(c.second, -1) << c.first;
        EXPECT_TRUE(logged(c.first + "(): uninialize!")) << c.first;
    }
    EXPECT_TRUE(vhandset::records("driver").empty());
}

// The input thread asks for key information while the loop's thread closes and reopens the
// driver: no request may go out on a closed descriptor (and nothing races under TSan).
TEST_F(TestDriverTest, KeyRequestsFromAnotherThreadRaceNeitherOpenNorClose) {
    ASSERT_EQ(drvOpen(), 0);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread keys([&] {
        while (!stop.load()) {
            int16_t gio = 0;
            // While the driver is closed the call gives -1 and is not counted; only an answer with
            // the right line, 37, is.
            if (drvGetKpdInfo(115, nullptr, nullptr, &gio) == 0 && gio == 37) answered.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    // Each turn takes the count from 1 to 0 and back. The 20 ms pauses give the other thread,
    // which asks about every 2 ms, time to meet the driver both closed and open.
    for (int i = 0; i < 4; ++i) {
        drvClose();  // the count reaches 0: device closed, module unloaded
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(drvOpen(), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop.store(true);
    keys.join();
    // With no answer at all the thread might never have met an open driver, and the test would
    // prove nothing.
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(drvState().openCount, 1);
    EXPECT_TRUE(vhandset::driver::loaded());
    // Each request that was issued must have succeeded; calls made while the driver was closed are
    // refused earlier and leave no record.
    for (const auto& r : ioctls()) EXPECT_EQ(r, "ioctl 0xC0084140 73 00 00 00 00 00 00 00 -> 0");
}

}  // namespace
