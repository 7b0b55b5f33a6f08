// The real agent with the station as its peer: the keypad opened over the socket, a key
// pressed on the virtual handset from this process, read back, and closed.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "vhandset/test_driver.h"
#include "vhandset/input.h"
#include "station/link/agent_link.h"
#include "tests/support/log_checks.h"
#include "tests/support/real_agent_test.h"
#include "tests/support/wait_for.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint8_t kCmdKpd = 1;
constexpr uint8_t kCmdGpio = 7;

class KeypadE2eTest : public RealAgentTest {
protected:
    void SetUp() override {
        RealAgentTest::SetUp();
        ASSERT_TRUE(vhandset::writeFile("/virtual/keypad_script", ""));  // this test is the operator
    }
};

TEST_F(KeypadE2eTest, KeyPressedOnTheHandsetIsReadBackThroughTheStation) {
    startAgent();
    EXPECT_TRUE(vhandset::driver::loaded());  // start-up took its reference

    EXPECT_EQ(ask(kCmdKpd, {1}).result, 0);
    ASSERT_TRUE(vhandset::input::waitOpened("/dev/input/event1", 2000));
    ASSERT_TRUE(vhandset::input::pressKey("/dev/input/event1", 114));
    Bytes got;
    waitFor([&] {
        station::Reply r = ask(kCmdKpd, {2});
        EXPECT_EQ(r.result, 6);
        got = r.data;
        return r.result != 6 || got == Bytes{0x00, 0x00, 0x00, 0x72, 0x00, 0x24};
    }, 3000);
    EXPECT_EQ(got, (Bytes{0x00, 0x00, 0x00, 0x72, 0x00, 0x24}));  // row 0, col 0, key 114, gio 36

    // The loop still serves other tests while the input thread runs.
    station::Reply gpio = ask(kCmdGpio, {0, 5});
    EXPECT_EQ(gpio.result, 1);
    EXPECT_EQ(gpio.data, Bytes{0x01});

    EXPECT_EQ(ask(kCmdKpd, {3}).result, 0);
    EXPECT_FALSE(vhandset::input::waitOpened("/dev/input/event1", 0));
    EXPECT_TRUE(vhandset::driver::loaded());  // start-up's reference still holds it
    bool keyRequested = false;
    for (const auto& r : vhandset::records("driver"))
        keyRequested |= r == "ioctl 0xC0084140 72 00 00 00 00 00 00 00 -> 0";
    EXPECT_TRUE(keyRequested);
}

// An event source that reads end-of-file (here a plain file where the node's FIFO would be) fails
// each pass; a failed pass waits its poll interval instead of reading again at once.
TEST_F(KeypadE2eTest, EndOfFileFromTheKeypadIsAFailedPassNotASpin) {
    std::filesystem::create_directories(root_ + "/virtual/input");
    ASSERT_TRUE(vhandset::writeFile("/virtual/input/event1", ""));
    startAgent();
    EXPECT_EQ(ask(kCmdKpd, {1}).result, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    int failed = countLog("inputKPDWaitKeyPress(): could not get event (end of file)");
    EXPECT_GE(failed, 1);
    EXPECT_LE(failed, 3);  // one pass per 2000 ms
    EXPECT_EQ(countLog("KPD: key = 65535"), 0);
    station::Reply r = ask(kCmdKpd, {2});
    EXPECT_EQ(r.data, (Bytes{0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}));  // no key
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ask(kCmdKpd, {3}).result, 0);  // close wakes the waiting pass
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(countLog("inputClose(): wait thread exit timeout!"), 0);
}

// Processor time the agent's threads have had, from the kernel's scheduler statistics.
std::chrono::nanoseconds agentCpu(pid_t pid) {
    long long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "schedstat");
        long long ns = 0;
        if (in >> ns) total += ns;
    }
    return std::chrono::nanoseconds(total);
}

// A node that polls hung up and never readable: each pass fails at once, and waits its interval
// instead of polling again at once (which kept a processor busy).
TEST_F(KeypadE2eTest, AHungUpKeypadNodeIsAFailedPassNotASpin) {
    ASSERT_TRUE(vhandset::writeFile("/virtual/input_faults", "event1 hangs_up\n"));
    startAgent();
    EXPECT_EQ(ask(kCmdKpd, {1}).result, 0);
    ASSERT_TRUE(waitFor([] {
        for (const auto& r : vhandset::records("input"))
            if (r == "open /dev/input/event1 (hung up)") return true;
        return false;
    }, 3000));
    auto before = agentCpu(agent_.pid());
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    auto usedMs = std::chrono::duration_cast<std::chrono::milliseconds>(agentCpu(agent_.pid()) - before).count();
    EXPECT_LT(usedMs, 500) << "ms of processor time in 3 s: the keypad thread spins";
    station::Reply r = ask(kCmdKpd, {2});
    EXPECT_EQ(r.data, (Bytes{0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00}));  // no key
    EXPECT_EQ(ask(kCmdKpd, {3}).result, 0);
}

}  // namespace
