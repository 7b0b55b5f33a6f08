// The keypad monitor and test: the device search, the input thread's batches and fall-back,
// the handler's sub-commands, and open/close across the two threads.
#include <algorithm>
#include <chrono>
#include <thread>

#include "core/dispatcher.h"
#include "driver/bus_tests.h"
#include "driver/test_driver.h"
#include "input/keypad.h"
#include "vhandset/test_driver.h"
#include "vhandset/input.h"
#include "tests/support/handler_call.h"
#include "tests/support/log_checks.h"
#include "tests/support/wait_for.h"
#include "tests/support/agent_test.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vhandset::input::EV_KEY;
using vhandset::input::EV_SYN;
using Clock = std::chrono::steady_clock;
// The node where the handset has its keypad unless a test adds another device there; event0 before
// it is the touchscreen.
constexpr const char* kKeypad = "/dev/input/event1";

// Calls the handler in this process with one sub-command byte: 1 opens the keypad and starts the
// input thread, 2 reads the six-byte record, 3 closes.
HandlerCall kpd(uint8_t sub) { return callHandler(testKPD, {sub}); }


int64_t msSince(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The record holds row, column, key and gio, the last two as big-endian pairs: 01 00 00 73 00 25
// is row 1, column 0, key 115, gio 37. A key of FF FF means none. Tests that open the keypad end
// with kpd(3), since the input thread and the driver reference outlive the open call.
class KeypadTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        ASSERT_TRUE(vhandset::writeFile("/virtual/keypad_script", ""));  // no virtual operator here
    }
    // Polls sub-command 2 until it answers want; the last answer.
    Bytes readUntil(const Bytes& want, int timeoutMs) {
        Bytes got;
        // A timeout does not fail here; the caller compares the returned bytes, so a failure shows
        // what the record really held.
        waitFor([&] { return (got = kpd(2).bytes) == want; }, timeoutMs, 10);
        return got;
    }
    // A failed assertion leaves only this helper, and the calling test goes on.
    void openKeypad() {
        ASSERT_EQ(kpd(1).result, 0);
        ASSERT_TRUE(vhandset::input::waitOpened(kKeypad, 1000));
    }
};

TEST_F(KeypadTest, SearchSkipsOtherDevicesAndStopsAtTheKeypad) {
    vhandset::input::addDevice(2, "vexo-accel");
    EXPECT_EQ(kpd(1).result, 0);
    EXPECT_EQ(countLog("openInputDev(): input evt name = /dev/input/event0, dev name = vexo-touchscreen"), 1);
    EXPECT_EQ(countLog("open 'vexo-keypad' OK"), 1);
    // The exact list proves that event2 was never touched. Each name query offers 32 bytes and
    // returns the length with its terminator: 16 + 1 for the touchscreen, 11 + 1 for the keypad.
    EXPECT_EQ(vhandset::records("input"),
              (std::vector<std::string>{"open /dev/input/event0", "EVIOCGNAME /dev/input/event0 32 -> 17",
                                        "open /dev/input/event1", "EVIOCGNAME /dev/input/event1 32 -> 12"}));
    EXPECT_EQ(drvState().openCount, 1);  // the keypad takes a driver reference
    EXPECT_TRUE(vhandset::input::waitOpened(kKeypad, 0));
    EXPECT_FALSE(vhandset::input::waitOpened("/dev/input/event0", 0));  // closed again
    kpd(3);
}

struct NameCase {
    const char* name;
    bool found;
};

// googletest prints the parameter through this, so a failing case shows its device name instead of
// raw bytes.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class KeypadNameTest : public KeypadTest, public ::testing::WithParamInterface<NameCase> {};

// The name is a prefix match; names of 32 bytes or more come back unterminated from the device.
TEST_P(KeypadNameTest, MatchesByPrefix) {
    // Takes the place of the default keypad on event1, so the given name alone decides the result.
    vhandset::input::addDevice(1, GetParam().name);
    EXPECT_EQ(kpd(1).result, GetParam().found ? 0 : -1);
    kpd(3);
}

// The two refused names are one character short of the prefix and different in case.
INSTANTIATE_TEST_SUITE_P(Names, KeypadNameTest,
                         ::testing::Values(NameCase{"vexo-keypad", true}, NameCase{"vexo-keypad-v2", true},
                                           NameCase{"vexo-keypad with a name far longer than 32 bytes", true},
                                           NameCase{"vexo-keypa", false}, NameCase{"Vexo-keypad", false}));

TEST_F(KeypadTest, NoKeypadEndsTheSearchAtTheFirstMissingNode) {
    // Covers event0 to event4, the default keypad's node included, so event5 is the first one
    // missing.
    for (int n = 0; n <= 4; ++n) vhandset::input::addDevice(n, "vexo-sensor");
    EXPECT_EQ(kpd(1).result, -1);
    EXPECT_EQ(countLog("openInputDev(): stat '/dev/input/event5' error!"), 1);
    EXPECT_EQ(countLog("inputOpen(): open keypad 'vexo-keypad' fail!"), 1);
    // The driver reference is taken only once a keypad is found, so a failed open has none to give
    // back.
    EXPECT_TRUE(vhandset::records("driver").empty());  // no driver reference taken
    EXPECT_EQ(drvState().openCount, 0);
}

TEST_F(KeypadTest, KeypadAtEventTenIsNeverFound) {
    for (int n = 0; n <= 9; ++n) vhandset::input::addDevice(n, "vexo-sensor");
    vhandset::input::addDevice(10, "vexo-keypad");
    EXPECT_EQ(kpd(1).result, -1);
    // The character after '9' in ASCII is ':', so the name tried after event9 is "event:", and the
    // search ends there.
    EXPECT_EQ(countLog("openInputDev(): stat '/dev/input/event:' error!"), 1);
    for (const auto& r : vhandset::records("input")) EXPECT_EQ(r.find("event10"), std::string::npos) << r;
}

TEST_F(KeypadTest, PressAndReleaseBatchReportsTheKeyOnce) {
    openKeypad();
    ASSERT_TRUE(vhandset::input::pressKey(kKeypad, 115));
    EXPECT_EQ(readUntil({0x01, 0x00, 0x00, 0x73, 0x00, 0x25}, 1500), (Bytes{0x01, 0x00, 0x00, 0x73, 0x00, 0x25}));
    EXPECT_EQ(countLog("KPD: key = 115"), 1);
    EXPECT_EQ(countLog("inputKPDWaitKeyPress(): row = 1, col = 0, gio = 37"), 2);  // press and release
    kpd(3);
}

TEST_F(KeypadTest, SyncOnlyBatchClearsTheWholeRecord) {
    openKeypad();
    ASSERT_TRUE(vhandset::input::pressKey(kKeypad, 114));
    ASSERT_EQ(readUntil({0x00, 0x00, 0x00, 0x72, 0x00, 0x24}, 1500), (Bytes{0x00, 0x00, 0x00, 0x72, 0x00, 0x24}));
    // A batch without a key event resets row and column to FF and gio to 0 as well, unlike a
    // timeout or a torn read, which clear the key alone.
    ASSERT_TRUE(vhandset::input::writeEvents(kKeypad, {{EV_SYN, 0, 0}}));
    EXPECT_EQ(readUntil({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}, 1500), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00}));
    EXPECT_EQ(countLog("KPD: key = 65535"), 1);
    kpd(3);
}

TEST_F(KeypadTest, TornReadKeepsTheLastKeysLinesAndClearsOnlyTheKey) {
    openKeypad();
    ASSERT_TRUE(vhandset::input::pressKey(kKeypad, 114));
    ASSERT_EQ(readUntil({0x00, 0x00, 0x00, 0x72, 0x00, 0x24}, 1500), (Bytes{0x00, 0x00, 0x00, 0x72, 0x00, 0x24}));
    Bytes torn = vhandset::input::encode({{EV_KEY, 115, 1}, {EV_SYN, 0, 0}});
    // Cuts into the second event, so the read ends partway through it.
    torn.resize(24);
    ASSERT_TRUE(vhandset::input::writeBytes(kKeypad, torn));
    // Silence would leave these same bytes after 2 s. The 1500 ms limit stays below that, so the
    // cleared key must come from the torn read.
    EXPECT_EQ(readUntil({0x00, 0x00, 0xFF, 0xFF, 0x00, 0x24}, 1500), (Bytes{0x00, 0x00, 0xFF, 0xFF, 0x00, 0x24}));
    EXPECT_EQ(countLog("inputKPDWaitKeyPress(): could not get event (wrong size: 24)"), 1);
    kpd(3);
}

// A key stays visible until the first pass that ends without input: 2 s after its last event.
TEST_F(KeypadTest, KeyFallsBackAfterTwoSecondsOfSilence) {
    openKeypad();
    ASSERT_TRUE(vhandset::input::pressKey(kKeypad, 114));
    auto pressed = Clock::now();
    ASSERT_EQ(readUntil({0x00, 0x00, 0x00, 0x72, 0x00, 0x24}, 1500), (Bytes{0x00, 0x00, 0x00, 0x72, 0x00, 0x24}));
    EXPECT_EQ(readUntil({0x00, 0x00, 0xFF, 0xFF, 0x00, 0x24}, 4000), (Bytes{0x00, 0x00, 0xFF, 0xFF, 0x00, 0x24}));
    int64_t visible = msSince(pressed);
    // The clock starts just after the press, so the measured time can fall slightly short of 2000
    // ms.
    EXPECT_GE(visible, 1900);
    EXPECT_LT(visible, 3000);
    EXPECT_GE(countLog("pollInputDev(): poll timeout (2000 ms)"), 1);
    kpd(3);
}

TEST_F(KeypadTest, ReadBeforeAnyOpenAnswersSixZeroBytes) {
    HandlerCall a = kpd(2);
    EXPECT_EQ(a.result, 6);
    // The key reads as 0 here, not FF FF; it is the open that writes the "none" mark.
    EXPECT_EQ(a.bytes, Bytes(6, 0x00));
}

TEST_F(KeypadTest, OpenMarksTheKeyNoneAndKeepsTheRest) {
    openKeypad();
    EXPECT_EQ(kpd(2).bytes, (Bytes{0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}));
    kpd(3);
}

TEST_F(KeypadTest, CloseWithoutOpenDoesNotWaitAndDropsOneDriverReference) {
    auto start = Clock::now();
    EXPECT_EQ(kpd(3).result, 0);
    EXPECT_LT(msSince(start), 400);
    EXPECT_EQ(countLog("inputClose(): wait thread exit timeout!"), 0);
    EXPECT_EQ(drvState().openCount, -1);
    // No open loaded the module in this test, so the kernel call finds nothing to remove.
    EXPECT_EQ(vhandset::records("driver"), std::vector<std::string>{"delete_module virelkan 0x880 -> ENOENT"});
}

TEST_F(KeypadTest, OtherSubCommandsAnswerZeroAndChangeNothing) {
    // 0 and 4 lie just outside the known range of 1 to 3, and 255 is the largest sub-command a
    // byte can hold.
    for (int sub : {0, 4, 17, 255}) {
        HandlerCall a = kpd(static_cast<uint8_t>(sub));
        EXPECT_EQ(a.result, 0) << sub;
        EXPECT_TRUE(a.bytes.empty()) << sub;
    }
    EXPECT_TRUE(vhandset::records("input").empty());
    EXPECT_TRUE(vhandset::records("driver").empty());
}

TEST_F(KeypadTest, CloseEndsTheThreadWithinOnePassAndReleasesTheDevice) {
    openKeypad();
    ASSERT_TRUE(vhandset::input::pressKey(kKeypad, 115));
    ASSERT_EQ(readUntil({0x01, 0x00, 0x00, 0x73, 0x00, 0x25}, 1500), (Bytes{0x01, 0x00, 0x00, 0x73, 0x00, 0x25}));
    auto start = Clock::now();
    EXPECT_EQ(kpd(3).result, 0);
    // The thread may have just entered its 2000 ms poll when the close arrives, so the close can
    // wait about that long.
    EXPECT_LT(msSince(start), 3100);
    EXPECT_EQ(countLog("[ inputThread -- ]"), 1);
    EXPECT_EQ(countLog("inputClose(): wait thread exit timeout!"), 0);
    EXPECT_FALSE(vhandset::input::waitOpened(kKeypad, 0));  // nobody holds the node any more
    EXPECT_EQ(drvState().openCount, 0);
    EXPECT_FALSE(vhandset::driver::loaded());
    // The record outlives the close;
    EXPECT_EQ(kpd(2).bytes, (Bytes{0x01, 0x00, 0xFF, 0xFF, 0x00, 0x25}));  // the pass that ended cleared the key
}

TEST_F(KeypadTest, SecondOpenIsRefusedWithoutASecondDeviceOrThread) {
    openKeypad();
    // The refusal still answers 0, so only the log and the counts below tell it from a real open.
    EXPECT_EQ(kpd(1).result, 0);
    EXPECT_EQ(countLog("inputOpen(): keypad 'vexo-keypad' already opened"), 1);
    auto inputs = vhandset::records("input");
    EXPECT_EQ(std::count(inputs.begin(), inputs.end(), "open /dev/input/event1"), 1);
    EXPECT_EQ(drvState().openCount, 1);
    // One close is enough after two opens, because the second took no driver reference.
    kpd(3);
    EXPECT_EQ(countLog("[ inputThread ++ ]"), 1);
    EXPECT_EQ(countLog("[ inputThread -- ]"), 1);
    EXPECT_EQ(drvState().openCount, 0);
    EXPECT_FALSE(vhandset::input::waitOpened(kKeypad, 0));
}

TEST_F(KeypadTest, ReopenAfterCloseFindsTheKeypadAgain) {
    openKeypad();
    kpd(3);
    openKeypad();
    ASSERT_TRUE(vhandset::input::pressKey(kKeypad, 116));
    EXPECT_EQ(readUntil({0x00, 0x00, 0x00, 0x74, 0x00, 0x28}, 1500), (Bytes{0x00, 0x00, 0x00, 0x74, 0x00, 0x28}));
    kpd(3);
    EXPECT_EQ(countLog("[ inputThread -- ]"), 2);
}

// The loop's thread reads the record and runs driver requests while the input thread writes
// the record and asks the driver for key lines (clean under TSan).
TEST_F(KeypadTest, LoopAndInputThreadShareTheRecordAndTheDriver) {
    // With this reference the count goes 1, 2 and back to 1, so the keypad's close does not unload
    // the driver.
    ASSERT_EQ(drvOpen(), 0);  // start-up's reference
    openKeypad();
    int seen = 0;
    for (int i = 0; i < 30; ++i) {
        vhandset::input::pressKey(kKeypad, i % 2 ? 114 : 115);
        EXPECT_EQ(callHandler(testGpio, {0x00, 0x05}).result, 1);
        Bytes r = kpd(2).bytes;
        // The checks below index into the answer, so a short one must end the test here.
        ASSERT_EQ(r.size(), 6u);
        // Whole records only: a key's bytes always come with that key's own lines.
        if (r[3] == 0x73) {
            EXPECT_EQ(r, (Bytes{0x01, 0x00, 0x00, 0x73, 0x00, 0x25}));
        }
        if (r[3] == 0x72) {
            EXPECT_EQ(r, (Bytes{0x00, 0x00, 0x00, 0x72, 0x00, 0x24}));
        }
        // The high key byte is 00 for a real key and FF for none. Counting the real ones shows
        // that the conditional checks above were not all skipped.
        seen += r[2] == 0x00;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GT(seen, 0);
    kpd(3);
    EXPECT_EQ(drvState().openCount, 1);
}

TEST_F(KeypadTest, VirtualOperatorPressesTheScriptedKeyAfterOpen) {
    // Replaces the empty script from SetUp before the open: on event1, after 300 ms, press key
    // 115.
    ASSERT_TRUE(vhandset::writeFile("/virtual/keypad_script", "event1 300 115\n"));
    auto start = Clock::now();
    ASSERT_EQ(kpd(1).result, 0);
    EXPECT_EQ(readUntil({0x01, 0x00, 0x00, 0x73, 0x00, 0x25}, 2000), (Bytes{0x01, 0x00, 0x00, 0x73, 0x00, 0x25}));
    int64_t after = msSince(start);
    EXPECT_GE(after, 280);
    EXPECT_LT(after, 1500);
    // Once; on a slow machine the agent's name query of the node it opened may be recorded after it.
    auto inputs = vhandset::records("input");
    EXPECT_EQ(std::count(inputs.begin(), inputs.end(), "operator event1 key 115"), 1);
    kpd(3);
}

}  // namespace
