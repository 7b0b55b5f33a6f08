// The GPIO, I2C and LCD handlers: each sub-command's answer, the requests it sent, and what it
// does to the test driver's references.
#include <algorithm>
#include <unistd.h>

#include "core/dispatcher.h"
#include "driver/bus_tests.h"
#include "driver/test_driver.h"
#include "vhandset/test_driver.h"
#include "tests/support/handler_call.h"
#include "tests/support/log_checks.h"
#include "tests/support/agent_test.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// Keeps the records that start with "ioctl ", in the order they were recorded; rfind at position 0
// is a starts-with test.
Lines ioctls() {
    Lines out;
    for (const auto& r : vhandset::records("driver"))
        if (r.rfind("ioctl ", 0) == 0) out.push_back(r);
    return out;
}

// Counts load attempts, refused ones too, because the prefix test does not look at the result
// after "->".
int loads() {
    int n = 0;
    for (const auto& r : vhandset::records("driver")) n += r.rfind("init_module", 0) == 0;
    return n;
}


struct Case {
    const char* name;
    TestHandler handler;
    Bytes payload;
    // -1 for a refused or failed request, otherwise the number of bytes in rsp: 1 for a GPIO read,
    // 2 for an I2C read, 0 for the rest.
    int result;
    Bytes rsp;
    Lines requests;   // the ioctl records, in order
    bool loads;       // whether the module was loaded (and unloaded again) for it
    const char* log;  // a message that must be logged, or null
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class BusHandlerTest : public AgentTest, public ::testing::WithParamInterface<Case> {};

// Without start-up's reference each request loads the module, uses it and unloads it again.
TEST_P(BusHandlerTest, AnswersAndRequests) {
    const Case& c = GetParam();
    HandlerCall a = callHandler(c.handler, c.payload);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.bytes, c.rsp);
    // Past the answer, the response area must still hold its fill value, so a handler that writes
    // more than it reports fails here.
    EXPECT_TRUE(std::all_of(a.area.begin() + static_cast<long>(a.bytes.size()), a.area.end(),
                            [](uint8_t b) { return b == kUnwritten; }));
    EXPECT_EQ(ioctls(), c.requests);
    EXPECT_EQ(loads(), c.loads ? 1 : 0);
    // Holds for the failing rows too: a handler that returned on an error without its drvClose
    // would leave the module loaded.
    EXPECT_FALSE(vhandset::driver::loaded());
    if (c.log) {
        EXPECT_TRUE(logged(c.log)) << c.log;
    }
}

// The first two bytes are the line number, low byte first, and the third is the direction: 0 for
// input, 1 for output as in the GpioWrite row.
const char* kDir5In = "ioctl 0xC0084110 05 00 00 00 00 00 00 00 -> 0";
const char* kGet5 = "ioctl 0xC0084111 05 00 00 00 00 00 00 00 -> 0";

// A GPIO read sets the direction before it gets the level, and stops there if the line is refused.
// The I2C payload is address, register, bus, ack; the record starts with bus, address and register
// as 16-bit fields, and ack shows up nowhere in it. The I2C answer has two bytes, with the value
// in the second. LCD data bytes are joined high byte first: 12 34 56 becomes 0x00123456.
// Sub-command 2 of GPIO and LCD succeeds without touching the driver.
INSTANTIATE_TEST_SUITE_P(
    Cases, BusHandlerTest,
    ::testing::Values(
        Case{"GpioReadHigh", testGpio, {0x00, 0x05}, 1, {0x01}, {kDir5In, kGet5}, true, "data[0] = 0"},
        Case{"GpioReadLow", testGpio, {0x00, 0x0C}, 1, {0x00},
             {"ioctl 0xC0084110 0C 00 00 00 00 00 00 00 -> 0", "ioctl 0xC0084111 0C 00 00 00 00 00 00 00 -> 0"},
             true, nullptr},
        Case{"GpioReadMissingLineStopsAtDirection", testGpio, {0x00, 0x07}, -1, {},
             {"ioctl 0xC0084110 07 00 00 00 00 00 00 00 -> EINVAL"}, true, "drvGIODir(): ioctl error: Invalid argument"},
        Case{"GpioWrite", testGpio, {0x01, 0x05, 0x01}, 0, {},
             {"ioctl 0xC0084110 05 00 01 00 00 00 00 00 -> 0", "ioctl 0x40084112 05 00 00 01 00 00 00 00 -> 0"}, true,
             nullptr},
        Case{"GpioNothing", testGpio, {0x02}, 0, {}, {}, false, nullptr},
        Case{"GpioInvalid", testGpio, {0x03}, -1, {}, {}, false, "testGpio(): invalid gpio data[0]"},
        Case{"GpioShortPayload", testGpio, {0x01, 0x05}, -1, {}, {}, false,
             "testGpio(): short payload: 2 bytes, need 3"},
        Case{"IicRead", testIIC, {0x48, 0x00, 0x02, 0x01}, 2, {0x00, 0x5A},
             {"ioctl 0xC01A4100 02 00 48 00 00 00 08 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 -> 0"},
             true, "addr = 48, reg = 00, bus = 02, ack = 1"},
        Case{"IicUnlistedRegisterReadsZero", testIIC, {0x48, 0x7F, 0x02, 0x00}, 2, {0x00, 0x00},
             {"ioctl 0xC01A4100 02 00 48 00 7F 00 08 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 -> 0"},
             true, nullptr},
        Case{"IicMissingDevice", testIIC, {0x50, 0x00, 0x02, 0x00}, -1, {},
             {"ioctl 0xC01A4100 02 00 50 00 00 00 08 00 00 04 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 -> ENXIO"},
             true, "drvI2CRead(): ioctl error: No such device or address"},
        Case{"LcdData", testLCD, {0x01, 0x12, 0x34, 0x56}, 0, {}, {"ioctl 0x40044130 value 0x00123456 -> 0"}, true,
             "data[0] = 1"},
        Case{"LcdNothing", testLCD, {0x02}, 0, {}, {}, false, nullptr},
        Case{"LcdUnknown03", testLCD, {0x03}, -1, {}, {}, false, nullptr},
        Case{"LcdUnknown00", testLCD, {0x00}, -1, {}, {}, false, nullptr}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

class BusTest : public AgentTest {};

TEST_F(BusTest, WithStartUpsReferenceTheModuleStaysLoaded) {
    // Takes the part of start-up: the count goes to 1, each handler below takes it to 2 and back,
    // and so none of them reaches the unload at 0.
    ASSERT_EQ(drvOpen(), 0);
    EXPECT_EQ(callHandler(testGpio, {0x00, 0x05}).result, 1);
    EXPECT_EQ(callHandler(testIIC, {0x48, 0x01, 0x02, 0x00}).bytes, (Bytes{0x00, 0x17}));
    EXPECT_EQ(callHandler(testLCD, {0x01, 0x00, 0x00, 0x01}).result, 0);
    EXPECT_EQ(loads(), 1);
    EXPECT_TRUE(vhandset::driver::loaded());
    EXPECT_EQ(drvState().openCount, 1);
}

TEST_F(BusTest, GpioReadsTheLevelTheHandsetGivesIt) {
    vhandset::driver::setGpioLevel(5, 0);
    EXPECT_EQ(callHandler(testGpio, {0x00, 0x05}).bytes, Bytes{0x00});
    vhandset::driver::setGpioLevel(5, 1);
    EXPECT_EQ(callHandler(testGpio, {0x00, 0x05}).bytes, Bytes{0x01});
}

TEST_F(BusTest, LeftoverModuleFailsOneRequestWhoseCloseUnloadsIt) {
    vhandset::driver::markLoaded();  // an earlier process left it loaded: our load is refused
    EXPECT_EQ(callHandler(testIIC, {0x48, 0x00, 0x02, 0x00}).result, -1);
    EXPECT_TRUE(ioctls().empty());
    // The refused load adds nothing to the count, but the handler's drvClose still subtracts one:
    // 0 becomes -1.
    EXPECT_EQ(drvState().openCount, -1);
    EXPECT_FALSE(vhandset::driver::loaded());  // that request's drvClose unloaded the leftover
    EXPECT_EQ(callHandler(testGpio, {0x00, 0x05}).result, 1);
    // A successful load sets the count to 1 instead of adding to -1, so the close that follows
    // brings it to 0.
    EXPECT_EQ(drvState().openCount, 0);
}

TEST_F(BusTest, MissingModuleFileAnswersMinusOneAndStillCountsDown) {
    ASSERT_EQ(::unlink(vhandset::hostPath(DRV_MODULE_PATH).c_str()), 0);
    EXPECT_EQ(callHandler(testIIC, {0x48, 0x00, 0x02, 0x00}).result, -1);
    EXPECT_EQ(callHandler(testGpio, {0x01, 0x05, 0x01}).result, -1);
    EXPECT_EQ(callHandler(testLCD, {0x01, 0x00, 0x00, 0x01}).result, -1);
    // One failed open per handler, each followed by a close: 0, -1, -2, -3.
    EXPECT_EQ(drvState().openCount, -3);
    EXPECT_TRUE(ioctls().empty());
}

TEST_F(BusTest, MipiOnHoldsAReferenceUntilOff) {
    ASSERT_EQ(drvOpen(), 0);
    // 0x11 opens the driver and does not close it, and 0x12 closes it without opening: the count
    // goes 1, 2, 1.
    EXPECT_EQ(callHandler(testLCD, {0x11}).result, 0);
    EXPECT_EQ(drvState().openCount, 2);
    EXPECT_EQ(callHandler(testLCD, {0x12}).result, 0);
    EXPECT_EQ(drvState().openCount, 1);
    EXPECT_TRUE(vhandset::driver::loaded());
    EXPECT_EQ(ioctls(), (Lines{"ioctl 0x40044131 value 0x00000000 -> 0", "ioctl 0x40044132 value 0x00000000 -> 0"}));
}

TEST_F(BusTest, MipiOffAloneDropsStartUpsReference) {
    ASSERT_EQ(drvOpen(), 0);
    // With no 0x11 before it, the close in 0x12 takes away the reference from drvOpen above: 1
    // becomes 0 and the module is unloaded.
    EXPECT_EQ(callHandler(testLCD, {0x12}).result, 0);
    EXPECT_EQ(drvState().openCount, 0);
    EXPECT_FALSE(vhandset::driver::loaded());
    // Later requests load it again on demand.
    EXPECT_EQ(callHandler(testGpio, {0x00, 0x05}).result, 1);
    EXPECT_EQ(loads(), 2);
}

TEST_F(BusTest, MipiOffWhileClosedFailsAndStillCountsDown) {
    EXPECT_EQ(callHandler(testLCD, {0x12}).result, -1);
    EXPECT_TRUE(logged("drvLcd_mipi_off(): uninialize!"));
    // The request is refused for want of an open device, yet the close still runs: the count drops
    // and an unload is tried on a module that is not there.
    EXPECT_EQ(drvState().openCount, -1);
    EXPECT_TRUE(logged("rmmod(): Unable to unload driver module \"virelkan\": No such file or directory"));
}

}  // namespace
