// Test-mode start-up and shut-down: the framework takeover, its pauses, handlers and signals.
#include <csignal>

#include "core/connection.h"
#include "core/dispatcher.h"
#include "tests/support/agent_test.h"

namespace {

class StartupTest : public AgentTest {};

// The C library adds its own restorer flag to every action it installs on Linux.
constexpr int kLinuxSaRestorer = 0x04000000;

int junkHandler(const uint8_t*, int, uint8_t*, int) { return 0; }

int64_t timeOf(const std::vector<std::pair<int64_t, std::string>>& recs, const std::string& text) {
    for (const auto& r : recs)
        if (r.second == text) return r.first;
    ADD_FAILURE() << "no record " << text;
    return 0;
}

TEST_F(StartupTest, TakesTheFrameworkOverInOrderWithItsPauses) {
    int64_t start = vhandset::monotonicMs();
    EXPECT_EQ(test_Init(), 0);
    int64_t took = vhandset::monotonicMs() - start;

    auto init = vhandset::timedRecords("init");
    std::vector<std::string> requests;
    for (const auto& r : init) requests.push_back(r.second);
    // The second round finds everything stopped and asks init for nothing more.
    EXPECT_EQ(requests, (std::vector<std::string>{"ctl.start media", "ctl.stop bootanim", "ctl.stop netd",
                                                  "ctl.stop surfaceflinger", "ctl.stop zygote"}));
    EXPECT_EQ(vhandset::records("signals"), std::vector<std::string>{"kill 842 15"});
    std::string proc;
    EXPECT_FALSE(vhandset::readFile("/proc/842/status", &proc));  // the system server is gone

    // surfaceflinger's 200 ms pause, then the 100 ms takeover pause, before zygote is asked.
    int64_t toZygote = timeOf(init, "ctl.stop zygote") - timeOf(init, "ctl.stop surfaceflinger");
    EXPECT_GE(toZygote, 295);
    EXPECT_LT(toZygote, 500);
    // Zygote's own pause precedes the kill; two 200 ms pauses follow it.
    int64_t toKill = timeOf(vhandset::timedRecords("signals"), "kill 842 15") - timeOf(init, "ctl.stop zygote");
    EXPECT_GE(toKill, 195);
    EXPECT_LT(toKill, 400);
    EXPECT_GE(took, 5 * 200 + 100 + 200 + 200);
    EXPECT_LT(took, 2500);

    auto texts = vhandset::logTexts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts.front(), "[ test_Init ++ ]");
    EXPECT_EQ(texts[1].rfind("test_Init(): Virelkan Version: Virelkan for android 2.3.7, ", 0), 0u);
    EXPECT_EQ(texts.back(), "[ test_Init -- ]");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "test_Init(): system_service pid = 842"), texts.end());
}

TEST_F(StartupTest, WakeLockIsTakenFirstAndReleasedByShutDown) {
    test_Init();
    std::string held;
    ASSERT_TRUE(vhandset::readFile("/sys/power/wake_lock", &held));
    EXPECT_EQ(held, "wl_virelkan\n");
    auto lock = vhandset::timedRecords("wakelock");
    ASSERT_EQ(lock.size(), 1u);
    EXPECT_EQ(lock[0].second, "acquire 1 wl_virelkan");
    EXPECT_LE(lock[0].first, vhandset::timedRecords("init").front().first);

    EXPECT_EQ(test_Deinit(), 0);
    ASSERT_TRUE(vhandset::readFile("/sys/power/wake_lock", &held));
    EXPECT_EQ(held, "\n");
    EXPECT_EQ(vhandset::records("wakelock").back(), "release wl_virelkan");
    // Shut-down leaves the framework stopped and the handlers in place.
    EXPECT_EQ(vhandset::records("init").size(), 5u);
    EXPECT_EQ(commandTable[0], testReserved);
}

TEST_F(StartupTest, SystemServerIsSparedWhenZygoteDoesNotStop) {
    ASSERT_TRUE(vhandset::writeFile("/virtual/services", "zygote running refuses\n"));
    test_Init();
    EXPECT_TRUE(vhandset::records("signals").empty());
    int zygote = 0;
    for (const auto& r : vhandset::records("init")) zygote += r == "ctl.stop zygote";
    EXPECT_EQ(zygote, 6);  // three requests in each round
}

TEST_F(StartupTest, InstallsOneShotSignalHandlersAndRefillsTheTable) {
    commandTable[3] = junkHandler;  // a slot start-up must clear
    test_Init();
    for (int sig : {SIGHUP, SIGABRT}) {
        struct sigaction sa;
        ASSERT_EQ(sigaction(sig, nullptr, &sa), 0);
        EXPECT_EQ(sa.sa_handler, signalProcess) << sig;
        sa.sa_flags &= ~kLinuxSaRestorer;
        EXPECT_EQ(static_cast<unsigned>(sa.sa_flags), 0xC0000000u) << sig;
    }
    EXPECT_EQ(commandTable[0], testReserved);
    EXPECT_EQ(commandTable[3], nullptr);
}

}  // namespace
