// The Bluetooth test against the virtual stack: enable, the inquiry and its device list, the
// first device, disable, and the stack's faults.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/bluetooth.h"
#include "tests/support/agent_test.h"
#include "tests/support/handler_call.h"
#include "tests/support/log_checks.h"
#include "tests/support/wait_for.h"
#include "vhandset/bluetooth.h"
#include "wireless/bluetooth.h"

namespace {

namespace vbt = vhandset::bluetooth;

// Drives testBT one sub-command at a time (1 enables, 2 polls and starts the inquiry when there is
// none, 3 fetches the first address, 4 closes) and checks it from two sides: the agent's globals
// such as sAdapterState, sInqStatus and sDevList, and the stack's own record of calls and
// callbacks. The stack reports from its own thread, so an answer to a sub-command says nothing
// about the state it leads to. Tests wait on the globals before the next step.
class BluetoothTest : public AgentTest {
protected:
    static HandlerCall bt(uint8_t sub) { return callHandler(testBT, {sub}); }
    // Calls into the stack and its callbacks share this one list, so comparing it whole checks
    // their order too.
    static std::vector<std::string> stack() { return vhandset::records(vbt::KIND); }
    // A failed ASSERT in a static helper leaves only the helper; the test that called it runs on
    // with the failure noted.
    static void control(const std::string& lines) { ASSERT_TRUE(vhandset::writeFile(vbt::CONTROL_FILE, lines)); }

    // Enables the adapter, starts one inquiry and waits until the stack reports it stopped.
    static void inquireUntilStopped() {
        // The 0 does not mean that the adapter is on. A poll sent before BT_STATE_ON answers -1
        // and requests no discovery, so without the wait below the inquiry would never start.
        ASSERT_EQ(bt(1).result, 0);
        ASSERT_TRUE(waitFor([] { return sAdapterState == BT_STATE_ON; }, 2000));
        // The answer is left unchecked because the poll that requests discovery answers -1 even
        // when all goes well.
        bt(2);  // requests discovery
        ASSERT_TRUE(waitFor([] { return sInqStatus == BT_INQ_STOPPED; }, 5000));
    }

    // Reads the agent's list, not the stack's record, so duplicates, overflow and cut names show
    // as the agent stored them. A device without a name gives its address and a trailing space.
    static std::vector<std::string> listed() {
        std::vector<std::string> out;
        for (int i = 0; i < sDevNum; ++i)
            out.push_back(std::string(sDevList[i].addrStr) + " " + sDevList[i].name);
        return out;
    }
};

TEST_F(BluetoothTest, DefaultHandsetFindsItsDevicesOnceEach) {
    EXPECT_EQ(bt(3).result, -1);  // no inquiry yet
    EXPECT_TRUE(logged("btGetInquireResult(): BT get INQ result failed! sInqStatus = -4"));

    ASSERT_EQ(bt(1).result, 0);
    // The adapter is still coming on: the poll cannot start an inquiry yet.
    EXPECT_EQ(bt(2).result, -1);
    EXPECT_TRUE(logged("btAsyncInquire(): Device is not available"));
    EXPECT_EQ(sInqStatus, BT_INQ_IDLE);

    ASSERT_TRUE(waitFor([] { return sAdapterState == BT_STATE_ON; }, 2000));
    EXPECT_EQ(bt(2).result, -1);  // requests discovery
    ASSERT_TRUE(waitFor([] { return sInqStatus == BT_INQ_STARTED; }, 2000));
    // Polls answer -1 until a device is listed, then 0 while discovery still runs. However often
    // this loop polls, the record below holds a single start_discovery.
    ASSERT_TRUE(waitFor([] { return bt(2).result == 0; }, 3000));
    ASSERT_TRUE(waitFor([] { return sInqStatus == BT_INQ_STOPPED; }, 3000));
    EXPECT_EQ(bt(2).result, 0);

    HandlerCall first = bt(3);
    // The result is the number of address bytes, which come last octet first: 00:11:22:33:44:55 is
    // answered as 55 44 33 22 11 00.
    ASSERT_EQ(first.result, 6);
    EXPECT_EQ(first.bytes, (std::vector<uint8_t>{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}));
    // The stack reports four devices, the headset twice; the list keeps the first sighting of
    // each, in order of arrival.
    EXPECT_EQ(listed(), (std::vector<std::string>{"00:11:22:33:44:55 Vexo Headset", "5c:f3:70:2a:91:0e Lab Speaker",
                                                  "d8:96:95:10:77:c4 Station PC"}));
    // The repeated address is logged in decimal: 11:22:33:44:55 in hex reads 17:34:51:68:85.
    EXPECT_TRUE(logged("btDeviceFoundCallback(): BT inquiry device was OLD:0:17:34:51:68:85"));

    EXPECT_EQ(bt(4).result, 0);
    ASSERT_TRUE(waitFor([] { return sAdapterState == BT_STATE_OFF; }, 2000));
    EXPECT_EQ(sDevNum, 3);  // the list outlives close
    // Close puts the status back to idle while sDevNum keeps its 3, so it is the status, not the
    // count, that makes later fetches fail.
    EXPECT_EQ(sInqStatus, BT_INQ_IDLE);
    EXPECT_EQ(stack(), (std::vector<std::string>{
                           "open bluetooth", "get_bluetooth_interface", "init 0", "enable 0",
                           "callback adapter_state 1", "start_discovery", "callback discovery_state 1",
                           "callback device_found 00:11:22:33:44:55 Vexo Headset",
                           "callback device_found 5c:f3:70:2a:91:0e Lab Speaker",
                           "callback device_found 00:11:22:33:44:55 Vexo Headset",
                           "callback device_found d8:96:95:10:77:c4 Station PC", "callback discovery_state 0",
                           "disable 0", "callback adapter_state 0"}));
    EXPECT_TRUE(logged("testBT(): Return Value:6"));
}

// Builds control text for n devices whose last address octet is their index in hex, so device 12
// ends in 0c. The number before the name grows by 10 a device: with 13 devices the last gets 130,
// well inside the 400 of discovery_ms, so all are reported before discovery stops.
std::string devices(int n) {
    std::string lines = "discovery_ms 400\n";
    for (int i = 0; i < n; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "device 00:00:00:00:00:%02x -60 %d dev%d\n", i, 10 + i * 10, i);
        lines += line;
    }
    return lines;
}

TEST_F(BluetoothTest, TheThirteenthDeviceIsNotListed) {
    control(devices(13));
    inquireUntilStopped();
    EXPECT_EQ(sDevNum, 12);
    EXPECT_EQ(std::string(sDevList[11].addrStr), "00:00:00:00:00:0b");
    // Twelve entries fit, so of 13 devices exactly one is turned away and logged.
    EXPECT_EQ(countLog("btDeviceFoundCallback(): BT inquiry device list was full!"), 1);
    // The last record is the end of discovery, so the one before it is the thirteenth device: the
    // stack did report it, and the agent left it out.
    EXPECT_EQ(stack()[stack().size() - 2], "callback device_found 00:00:00:00:00:0c dev12");
    EXPECT_EQ(bt(2).result, 0);
    HandlerCall first = bt(3);
    ASSERT_EQ(first.result, 6);
    // Device 0 has an all-zero address. Only the result of 6 tells this answer from a failed
    // fetch.
    EXPECT_EQ(first.bytes, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0}));
}

TEST_F(BluetoothTest, ReportWithoutAddressIsSkippedAndLongNamesAreCut) {
    control("discovery_ms 300\n"
            "device - -60 20 Nameless Address\n"
            "device 0a:0b:0c:0d:0e:0f -60 40 A name far longer than the record holds\n"
            "device 01:02:03:04:05:06 -60 60 -\n");
    inquireUntilStopped();
    EXPECT_EQ(listed(), (std::vector<std::string>{"0a:0b:0c:0d:0e:0f A name far longer", "01:02:03:04:05:06 "}));
    // Comparing the whole array checks the terminator as well: 17 characters and a NUL fill the 18
    // bytes of the field.
    EXPECT_EQ(std::string(sDevList[0].name, sizeof sDevList[0].name),
              std::string("A name far longer") + '\0');
    // A device without a name must leave every byte zero, not just the first.
    EXPECT_EQ(std::string(sDevList[1].name, sizeof sDevList[1].name), std::string(sizeof sDevList[1].name, '\0'));
    std::vector<std::string> found;
    for (const auto& r : stack())
        if (r.rfind("callback device_found", 0) == 0) found.push_back(r);
    // The stack's record still has the report without an address and the full long name, so
    // skipping and cutting happen after the stack has noted its report.
    EXPECT_EQ(found, (std::vector<std::string>{"callback device_found - Nameless Address",
                                               "callback device_found 0a:0b:0c:0d:0e:0f A name far longer than the record holds",
                                               "callback device_found 01:02:03:04:05:06 -"}));
}

TEST_F(BluetoothTest, ADiscoveryWithoutDevicesFailsUntilCloseAndEnable) {
    control("discovery_ms 200\n");
    inquireUntilStopped();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(bt(2).result, -1);
    EXPECT_EQ(bt(3).result, -1);
    // Records pile up over the whole test, so the count is 1 after the first session and 2 after
    // the second.
    auto starts = [] {
        int n = 0;
        for (const auto& r : stack()) n += r == "start_discovery";
        return n;
    };
    EXPECT_EQ(starts(), 1);  // polls after the stop only report

    control("discovery_ms 200\ndevice 00:11:22:33:44:55 -40 20 Late\n");
    EXPECT_EQ(bt(4).result, 0);
    // Without this wait, the wait for BT_STATE_ON in inquireUntilStopped could be met by the old
    // session's state, and its poll would come too early.
    ASSERT_TRUE(waitFor([] { return sAdapterState == BT_STATE_OFF; }, 2000));
    inquireUntilStopped();
    EXPECT_EQ(starts(), 2);
    EXPECT_EQ(bt(2).result, 0);
}

// The stack reports discovery stopped a moment after it accepted the disable; that late report
// must not bring the closed inquiry's device list back.
TEST_F(BluetoothTest, DiscoveryStoppedAfterCloseKeepsTheListClosed) {
    ASSERT_EQ(bt(1).result, 0);
    ASSERT_TRUE(waitFor([] { return sAdapterState == BT_STATE_ON; }, 2000));
    bt(2);  // requests discovery
    ASSERT_TRUE(waitFor([] { return bt(2).result == 0; }, 3000));  // a device is listed, discovery runs on
    ASSERT_EQ(bt(4).result, 0);
    // Both conditions are needed: the late discovery report is what this test is about, and the
    // adapter must be off before it can be enabled again below.
    ASSERT_TRUE(waitFor(
        [] {
            std::vector<std::string> s = stack();
            return std::find(s.begin(), s.end(), "callback discovery_state 0") != s.end() &&
                   sAdapterState == BT_STATE_OFF;
        },
        2000));
    // The device found earlier may still be in sDevList, since close does not empty it. Were the
    // late report to set BT_INQ_STOPPED here, the fetch could hand out a device of the closed
    // session.
    EXPECT_EQ(sInqStatus, BT_INQ_IDLE);
    EXPECT_EQ(bt(2).result, -1);
    EXPECT_EQ(bt(3).result, -1);
    EXPECT_TRUE(logged("btGetInquireResult(): BT get INQ result failed! sInqStatus = -4"));

    // The normal order still counts: enable, discover, stop.
    ASSERT_EQ(bt(1).result, 0);
    ASSERT_TRUE(waitFor([] { return sAdapterState == BT_STATE_ON; }, 2000));
    bt(2);
    ASSERT_TRUE(waitFor([] { return sInqStatus == BT_INQ_STOPPED; }, 5000));
    EXPECT_EQ(bt(2).result, 0);
    EXPECT_EQ(bt(3).result, 6);
}

struct FaultCase {
    const char* name;
    const char* control;
    std::vector<std::string> stack;  // the stack's record after enable
    const char* logLine;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FaultCase. It makes a failure show the case's name instead of raw bytes.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class BluetoothFault : public BluetoothTest, public ::testing::WithParamInterface<FaultCase> {};

// Enable answers 0 whatever went wrong; the adapter never comes on, so polls keep failing.
TEST_P(BluetoothFault, AdapterStaysOff) {
    const FaultCase& c = GetParam();
    control(c.control);
    EXPECT_EQ(bt(1).result, 0);
    // Nothing can be waited for when the point is that no report comes, so the test sleeps three
    // times the default enable time.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * vbt::DEFAULT_ENABLE_MS));
    // This poll has to come before the log check: in the enable_never_reports case it is what
    // writes the expected line.
    EXPECT_EQ(bt(2).result, -1);
    EXPECT_EQ(sInqStatus, BT_INQ_IDLE);
    // The exact match also shows that a failed step ends the sequence, as "init 1" has no enable
    // after it, and that the poll started no discovery.
    EXPECT_EQ(stack(), c.stack);
    EXPECT_TRUE(logged(c.logLine)) << c.logLine;
}

INSTANTIATE_TEST_SUITE_P(
    Bluetooth, BluetoothFault,
    ::testing::Values(
        FaultCase{"no_interface", "no_interface 1\n", {"open bluetooth", "get_bluetooth_interface: none"},
                  "btOpen(): HAL library loaded (No such device)"},
        FaultCase{"init_fails", "init_status 1\n", {"open bluetooth", "get_bluetooth_interface", "init 1"},
                  "btOpen(): BT init: 1"},
        FaultCase{"enable_refused", "enable_status 1\n",
                  {"open bluetooth", "get_bluetooth_interface", "init 0", "enable 1"}, "btOpen(): BT enable Fail(1)!"},
        FaultCase{"enable_never_reports", "enable_silent 1\n",
                  {"open bluetooth", "get_bluetooth_interface", "init 0", "enable 0"},
                  "btAsyncInquire(): Device is not available"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BluetoothTest, InitAnsweringDoneCountsAsInitialised) {
    control("init_status 5\n");
    EXPECT_EQ(bt(1).result, 0);
    EXPECT_TRUE(waitFor([] { return sAdapterState == BT_STATE_ON; }, 2000));
    // Status 5 from init is followed by enable, whereas status 1 in the fault cases above stops
    // there.
    EXPECT_EQ(stack(), (std::vector<std::string>{"open bluetooth", "get_bluetooth_interface", "init 5", "enable 0",
                                                 "callback adapter_state 1"}));
}

TEST_F(BluetoothTest, WithoutTheModuleEnableAnswersZeroAndNothingRuns) {
    // The check on remove proves that the module was there before, so the failed load comes from
    // its absence.
    ASSERT_EQ(std::remove(vhandset::hostPath("/system/lib/hw/bluetooth.default.so").c_str()), 0);
    EXPECT_EQ(bt(1).result, 0);
    EXPECT_TRUE(logged("btOpen(): HAL library loaded (No such file or directory)"));
    EXPECT_EQ(bt(2).result, -1);
    EXPECT_EQ(bt(4).result, 0);
    EXPECT_TRUE(stack().empty());
}

// A loader status of either sign is a failed load, as an open status is: nothing is initialised.
TEST_F(BluetoothTest, APositiveLoaderStatusIsAFailedLoad) {
    ASSERT_TRUE(vhandset::writeFile("/virtual/hw_modules", "load_status bluetooth 2\n"));
    EXPECT_EQ(bt(1).result, 0);
    // 2 is ENOENT, hence the text. A check for negative values alone would take this status for
    // success.
    EXPECT_TRUE(logged("btOpen(): HAL library loaded (No such file or directory)"));
    EXPECT_EQ(bt(2).result, -1);
    EXPECT_TRUE(logged("btAsyncInquire(): Device is not available"));
    EXPECT_TRUE(stack().empty());
}

TEST_F(BluetoothTest, CloseBeforeOpenCallsNoStack) {
    EXPECT_EQ(bt(4).result, 0);
    // Not even the module is looked up when there is nothing to close.
    EXPECT_TRUE(vhandset::records("hw_modules").empty());
    EXPECT_TRUE(stack().empty());
    // Sub-commands on either side of 1 to 4 answer 0 as well.
    EXPECT_EQ(bt(0).result, 0);
    EXPECT_EQ(bt(5).result, 0);
}

TEST_F(BluetoothTest, RefusedDisableStillAnswersZero) {
    control("disable_status 3\n");
    ASSERT_EQ(bt(1).result, 0);
    EXPECT_EQ(bt(4).result, 0);
    // As the answer is 0 either way, the refusal shows only in the log and in the stack's record.
    EXPECT_TRUE(logged("btClose(): BT disable Fail(3)!"));
    EXPECT_EQ(stack().back(), "disable 3");
}

// The stack reports from a thread of its own; after a reset nothing of the last session may land.
TEST_F(BluetoothTest, ResetLeavesNoReportOfTheStackToCome) {
    ASSERT_EQ(bt(1).result, 0);  // the adapter's "on" is still on its way
    btReset_for_testing();
    // Long enough for the pending "on" to have arrived if the reset had let it through.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * vbt::DEFAULT_ENABLE_MS));
    EXPECT_EQ(sAdapterState, BT_STATE_OFF);
    // The reset also brings the stack itself down: its last report is the adapter going off.
    EXPECT_EQ(stack().back(), "callback adapter_state 0");

    control("discovery_ms 300\ndevice 00:11:22:33:44:55 -40 200 Late\n");
    ASSERT_EQ(bt(1).result, 0);
    ASSERT_TRUE(waitFor([] { return sAdapterState == BT_STATE_ON; }, 2000));
    bt(2);
    ASSERT_TRUE(waitFor([] { return sInqStatus == BT_INQ_STARTED; }, 2000));
    btReset_for_testing();  // mid-discovery: the device is not reported yet
    // Longer than the 300 ms of the whole discovery, so the device and the end of discovery would
    // both have been reported by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(sDevNum, 0);
    EXPECT_EQ(sInqStatus, BT_INQ_IDLE);
    EXPECT_EQ(sAdapterState, BT_STATE_OFF);
}

// The stack checks the record's size field, as the handset's does.
TEST_F(BluetoothTest, StackRefusesACallbackRecordOfTheWrongSize) {
    // Goes to the stack through the hardware module interface directly, past testBT, because the
    // agent passes its own sBtCallbacks and could not send a wrong size.
    const hw_module_t* module = nullptr;
    ASSERT_EQ(hw_get_module(BT_HARDWARE_MODULE_ID, &module), 0);
    hw_device_t* device = nullptr;
    ASSERT_EQ(module->methods->open(module, BT_STACK_DEVICE_NAME, &device), 0);
    auto* btDevice = reinterpret_cast<bluetooth_device_t*>(device);
    const bt_interface_t* stackIf = btDevice->get_bluetooth_interface(btDevice);
    // A copy, so that only the size differs and sBtCallbacks stays intact for the second init.
    bt_callbacks_t callbacks = sBtCallbacks;
    callbacks.size = sizeof(bt_callbacks_t) - sizeof(void*);  // one slot short, as from an older header
    EXPECT_EQ(stackIf->init(&callbacks), BT_STATUS_PARM_INVALID);
    // A refused init leaves the stack uninitialised, so enable fails, yet a later init with the
    // right record is still accepted.
    EXPECT_EQ(stackIf->enable(), BT_STATUS_FAIL);
    EXPECT_EQ(stackIf->init(&sBtCallbacks), BT_STATUS_SUCCESS);
    // The sizes depend on the pointer width of the build, so the expected text is computed rather
    // than written out.
    char refused[96];
    std::snprintf(refused, sizeof refused, "init refused: callback record of %zu bytes, expected %zu",
                  callbacks.size, sizeof(bt_callbacks_t));
    EXPECT_EQ(stack(), (std::vector<std::string>{"open bluetooth", "get_bluetooth_interface", refused, "enable 0", "init 0"}));
}

}  // namespace
