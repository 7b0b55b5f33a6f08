// The WiFi test's worker threads across close and reopen: a scan that outlives close leaves the
// cleared state alone, and a reopen never runs beside the previous event loop.
#include <cerrno>

#include "core/detached_thread.h"
#include "tests/wireless/wifi_fixture.h"

namespace {

// pthread reports its error as the result, not in errno: the log names that error, and the next
// poll starts a scan again.
TEST_F(WifiTest, AScanThreadThatCannotStartIsLoggedWithPthreadsError) {
    ASSERT_EQ(sub(1).result, 0);
    detachedThreadFailNext_for_testing(EPERM);
    errno = 0;
    EXPECT_EQ(sub(2).result, -1);
    EXPECT_EQ(countLog("wifiAsyncScanAP(): cannot start the scan thread (" + std::to_string(EPERM) + ")"), 1);
    ASSERT_TRUE(scanUntilDone(15000));
    EXPECT_EQ(apNum.load(), 13);
}

TEST_F(WifiTest, CloseDuringAScanLeavesTheClearedStateAlone) {
    vhandset::wifi::setScanEventDelayMs(2000);
    ASSERT_EQ(sub(1).result, 0);
    EXPECT_EQ(sub(2).result, -1);
    ASSERT_TRUE(waitFor([] { return vhandset::wifi::scanRequests() == 1; }, 3000));
    EXPECT_EQ(sub(4).result, 0);
    ASSERT_EQ(sub(1).result, 0);  // reopen at once, while the old scan would still wait

    ASSERT_TRUE(waitForScanExit(8000));
    EXPECT_EQ(countLog("wifiScanThread(): wifi closed during the scan, results dropped"), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));  // past the old scan's deadline
    EXPECT_EQ(wifiStatus.load(), WIFI_OPENED);
    EXPECT_EQ(apNum.load(), -1);
    EXPECT_TRUE(tableIsZero());
    EXPECT_EQ(vhandset::wifi::scanRequests(), 1);

    ASSERT_TRUE(scanUntilDone(15000));  // the new session scans normally
    EXPECT_EQ(apNum.load(), 13);
    EXPECT_EQ(countLog("wifiScanThread(): ---- wifiScanThread enter ----"), 2);
}

TEST_F(WifiTest, CloseWakesAWaitingScanWhichSendsNothingMore) {
    vhandset::wifi::setScanEventDropped(true);
    ASSERT_EQ(sub(1).result, 0);
    EXPECT_EQ(sub(2).result, -1);
    ASSERT_TRUE(waitFor([] { return vhandset::wifi::scanRequests() == 1; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto closedAt = vhandset::monotonicMs();
    EXPECT_EQ(sub(4).result, 0);
    ASSERT_TRUE(waitForScanExit(3000));
    EXPECT_LT(vhandset::monotonicMs() - closedAt, 1000);
    EXPECT_EQ(countLog("wifiSyncScanAP(): wifi closed, scan abandoned"), 1);
    EXPECT_EQ(wifiCommands(), (std::vector<std::string>{"IFNAME=wlan0 DRIVER SCAN-ACTIVE", "IFNAME=wlan0 SCAN"}));
    EXPECT_EQ(apNum.load(), 0);
    EXPECT_EQ(wifiStatus.load(), 0);
}

// The pause after an empty scan outlasts a close and reopen: the next attempt belongs to a closed
// session and must not send its first command into the new session's connection.
TEST_F(WifiTest, ScanClosedDuringItsRetryPauseSendsNothingMore) {
    vhandset::wifi::setEmptyScans(1);
    ASSERT_EQ(sub(1).result, 0);
    EXPECT_EQ(sub(2).result, -1);
    const std::vector<std::string> firstScan = {"IFNAME=wlan0 DRIVER SCAN-ACTIVE", "IFNAME=wlan0 SCAN",
                                                "IFNAME=wlan0 SCAN_RESULTS"};
    ASSERT_TRUE(waitFor([&] { return wifiCommands() == firstScan; }, 3000));
    EXPECT_EQ(sub(4).result, 0);  // within the 1.4 s pause
    ASSERT_EQ(sub(1).result, 0);
    ASSERT_TRUE(waitForScanExit(5000));
    EXPECT_EQ(countLog("wifiScanThread(): wifi closed during the scan, results dropped"), 1);
    EXPECT_EQ(wifiCommands(), firstScan);
    EXPECT_EQ(apNum.load(), -1);  // the new session's state, untouched
}

TEST_F(WifiTest, PollsWhileAClosedScanEndsStartNoSecondScanThread) {
    vhandset::wifi::failCommand("SCAN", vhandset::wifi::ALWAYS);  // the scan sits in its retries
    ASSERT_EQ(sub(1).result, 0);
    EXPECT_EQ(sub(2).result, -1);
    ASSERT_TRUE(waitFor([] { return wifiCommands().size() == 2; }, 3000));
    EXPECT_EQ(sub(4).result, 0);
    ASSERT_EQ(sub(1).result, 0);
    EXPECT_EQ(sub(2).result, -1);  // the old thread is still in its retries
    EXPECT_EQ(countLog("wifiAsyncScanAP(): previous scan still ending"), 1);
    EXPECT_EQ(countLog("wifiScanThread(): ---- wifiScanThread enter ----"), 1);
    ASSERT_TRUE(waitForScanExit(8000));
    EXPECT_EQ(sub(2).result, -1);  // now a new one starts
    EXPECT_TRUE(waitForLog("wifiScanThread(): ---- wifiScanThread enter ----", 2000, 2));
}

TEST_F(WifiTest, ReopenWaitsForThePreviousEventLoopToEnd) {
    vhandset::wifi::setTerminateDelayMs(1000);  // the old connection reports its end late
    ASSERT_EQ(sub(1).result, 0);
    ASSERT_TRUE(waitFor([] { return vhandset::wifi::eventWaiters() == 1; }, 2000));
    EXPECT_EQ(sub(4).result, 0);
    auto t0 = vhandset::monotonicMs();
    ASSERT_EQ(sub(1).result, 0);
    EXPECT_GE(vhandset::monotonicMs() - t0, 900);
    ASSERT_TRUE(waitFor([] { return vhandset::wifi::eventWaiters() == 1; }, 2000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(vhandset::wifi::maxEventWaiters(), 1);
    EXPECT_EQ(vhandset::wifi::eventWaiters(), 1);
    auto texts = vhandset::logTexts();
    std::vector<std::string> loop;
    for (const auto& t : texts)
        if (t.rfind("wifiEventLoop(): ---- wifiEventLoop ", 0) == 0) loop.push_back(t);
    EXPECT_EQ(loop, (std::vector<std::string>{"wifiEventLoop(): ---- wifiEventLoop enter ----",
                                              "wifiEventLoop(): ---- wifiEventLoop exit ----",
                                              "wifiEventLoop(): ---- wifiEventLoop enter ----"}));
    ASSERT_TRUE(scanUntilDone(15000));  // and the new loop hands over the results event
    EXPECT_EQ(countLog("wifiSyncScanAP(): wait done."), 1);
}

}  // namespace
