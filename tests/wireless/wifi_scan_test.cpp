// The background scan: what one scan-results line becomes on the wire, retries on empty results,
// refused and failing supplicant steps, and the 4-second wait for the results event.
#include <algorithm>

#include "tests/wireless/wifi_fixture.h"

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// Goes in front of the replies set below, as a reply that lacks it is treated as a failed scan and
// not as an empty one.
const std::string kStandInHeader = vhandset::wifi::SCAN_RESULTS_HEADER;

// Times of the records whose text is exactly text.
std::vector<int64_t> timesOf(const std::string& text) {
    // The whole text must match, since SCAN is also the beginning of SCAN_RESULTS. The times stay
    // in record order, so equal indexes in two lists can be paired.
    std::vector<int64_t> out;
    for (const auto& r : vhandset::timedRecords("wifi"))
        if (r.second == text) out.push_back(r.first);
    return out;
}

TEST_F(WifiTest, TheExampleLineThroughListAndListWithLevels) {
    vhandset::wifi::setScanResultsReply(kStandInHeader + "00:11:22:33:44:55\t2412\t-45\t[ESS]\tlab\n");
    ASSERT_EQ(sub(1).result, 0);
    // The first poll also starts the scan; later ones answer -1 until the results are in the
    // table.
    ASSERT_TRUE(scanUntilDone(15000));
    ASSERT_EQ(apNum.load(), 1);
    // The table holds the address reversed, while the answers checked below carry it in the order
    // of the text.
    EXPECT_EQ(Bytes(apTable[0].addr, apTable[0].addr + 6), (Bytes{0x55, 0x44, 0x33, 0x22, 0x11, 0x00}));
    EXPECT_STREQ(apTable[0].mac, "00:11:22:33:44:55");
    EXPECT_STREQ(apTable[0].name, "lab");
    EXPECT_EQ(apTable[0].sig, -45);
    EXPECT_EQ(countLog("mac = 00:11:22:33:44:55, name = lab, sig = -45"), 1);

    WifiAnswer l = sub(3);
    EXPECT_EQ(l.result, 6);
    EXPECT_EQ(l.rsp, (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    WifiAnswer lv = sub(5);
    EXPECT_EQ(lv.result, 10);
    // Six address bytes are followed by the level as a 32-bit little-endian number: -45 is
    // 0xFFFFFFD3, sent as D3 FF FF FF.
    EXPECT_EQ(lv.rsp, (Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xD3, 0xFF, 0xFF, 0xFF}));
}

TEST_F(WifiTest, HeaderOnlyIsScannedThreeTimes1400msApartAndNeverDone) {
    vhandset::wifi::setScanResultsReply(kStandInHeader);
    ASSERT_EQ(sub(1).result, 0);
    EXPECT_EQ(sub(2).result, -1);
    // Three scans that each waited the full four seconds, plus three pauses of 1.4 s, take about
    // 16 s, so the limit leaves room.
    ASSERT_TRUE(waitForScanExit(25000));
    EXPECT_EQ(countLog("wifiScanThread(): ---- wifiScanThread exit: num = 0 ----"), 1);
    EXPECT_EQ(countLog("wifiScanThread(): ---- wifi retry scan ----"), 3);  // also after the last
    auto results = timesOf("command IFNAME=wlan0 SCAN_RESULTS");
    auto next = timesOf("command IFNAME=wlan0 DRIVER SCAN-ACTIVE");
    ASSERT_EQ(results.size(), 3u);
    ASSERT_EQ(next.size(), 3u);
    // Three scans have two gaps between them. Each runs from one results request to the next
    // scan's first command; the pause after the third scan has no command to end it.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(next[i + 1] - results[i], 1400);
        EXPECT_LT(next[i + 1] - results[i], 1900);
    }
    // The status is back to opened although nothing was found, which is what lets the next
    // sub-command 2 start another scan.
    EXPECT_EQ(wifiStatus.load(), WIFI_OPENED);
    EXPECT_EQ(apNum.load(), 0);
    EXPECT_EQ(sub(3).result, -1);
    EXPECT_EQ(sub(5).result, -1);
    EXPECT_EQ(sub(2).result, -1);  // a new scan
    EXPECT_TRUE(waitForLog("wifiScanThread(): ---- wifiScanThread enter ----", 2000, 2));
}

TEST_F(WifiTest, AnEmptyFirstScanIsRetriedAndTheSecondOneCounts) {
    vhandset::wifi::setEmptyScans(1);
    ASSERT_EQ(sub(1).result, 0);
    ASSERT_TRUE(scanUntilDone(20000));
    // One empty scan and one that counted: the retry stops as soon as there are records.
    EXPECT_EQ(vhandset::wifi::scanRequests(), 2);
    EXPECT_EQ(apNum.load(), 13);
    EXPECT_EQ(countLog("wifiScanThread(): ---- wifiScanThread exit: num = 13 ----"), 1);
}

TEST_F(WifiTest, MoreThanTwentyLinesKeepTwentyAndReportTen) {
    std::string reply = kStandInHeader;
    // Line i carries i in the last octet, the level and the name, so a record that is lost or out
    // of order shows in the checks below.
    for (int i = 0; i < 25; ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "02:00:00:00:00:%02x\t2412\t-%d\t[ESS]\tap%d\n", i, 40 + i, i);
        reply += line;
    }
    vhandset::wifi::setScanResultsReply(reply);
    ASSERT_EQ(sub(1).result, 0);
    ASSERT_TRUE(scanUntilDone(15000));
    EXPECT_EQ(apNum.load(), 20);
    EXPECT_STREQ(apTable[19].name, "ap19");
    WifiAnswer lv = sub(5);
    // Ten records of ten bytes, although the table holds twenty.
    ASSERT_EQ(lv.result, 100);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        // Byte 5 of a record is the last octet and byte 6 the low byte of the level. For i = 3
        // these are bytes 35 and 36, holding 3 and -43; levels from -40 to -49 fit in an int8_t.
        EXPECT_EQ(lv.rsp[i * 10 + 5], i);
        EXPECT_EQ(static_cast<int8_t>(lv.rsp[i * 10 + 6]), -(40 + i));
    }
}

TEST_F(WifiTest, RefusedActiveScanIsLoggedAndTheScanGoesOn) {
    // Only this command is refused; the plain SCAN that follows is still accepted and brings the
    // results.
    vhandset::wifi::refuseCommand("DRIVER SCAN-ACTIVE", vhandset::wifi::ALWAYS);
    ASSERT_EQ(sub(1).result, 0);
    ASSERT_TRUE(scanUntilDone(15000));
    EXPECT_EQ(countLog("wifiSyncScanAP(): scan passive fail: FAIL"), 1);
    EXPECT_EQ(apNum.load(), 13);
}

TEST_F(WifiTest, FailedScanStepsEndTheScanWithoutRetry) {
    struct Case {
        const char* name;
        void (*arrange)();
        const char* message;
        // Scans the supplicant accepted: none when SCAN is refused or not sent, one when only the
        // results are bad.
        int scans;
    } cases[] = {
        {"scan refused", [] { vhandset::wifi::refuseCommand("SCAN", vhandset::wifi::ALWAYS); },
         "wifiSyncScanAP(): scan fail: FAIL", 0},
        {"scan not sent", [] { vhandset::wifi::failCommand("SCAN", vhandset::wifi::ALWAYS); },
         "wifiSyncScanAP(): scan fail: ", 0},
        {"results without header", [] { vhandset::wifi::setScanResultsReply("FAIL\n"); },
         "wifiGetScanResult(): scan results fail: FAIL", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case expects exactly one exit line and its own scan count, so it must not see the
        // log or records of the case before. The fault is arranged after this and before the
        // module opens.
        vhandset::useFreshRoot();
        c.arrange();
        ASSERT_EQ(wifiOpen(), 0);
        EXPECT_EQ(sub(2).result, -1);
        ASSERT_TRUE(waitForScanExit(20000));
        EXPECT_EQ(countLog("wifiScanThread(): ---- wifiScanThread exit: num = -2 ----"), 1);
        EXPECT_EQ(countLog(c.message), 1);
        EXPECT_EQ(countLog("wifiScanThread(): ---- wifi retry scan ----"), 0);
        EXPECT_EQ(vhandset::wifi::scanRequests(), c.scans);
        // A failure leaves -2, apart from the 0 of an empty scan, and only the empty scan is
        // retried. Both list commands answer -1 for either.
        EXPECT_EQ(apNum.load(), -2);
        EXPECT_EQ(wifiStatus.load(), WIFI_OPENED);
        EXPECT_EQ(sub(3).result, -1);
        EXPECT_EQ(sub(5).result, -1);
        // Ends this case's threads before the next one replaces the root; TearDown closes only
        // once, after the last case.
        wifiClose();
    }
}

TEST_F(WifiTest, ALostResultsEventOnlyDelaysTheResultsByUpToFourSeconds) {
    vhandset::wifi::setScanEventDropped(true);
    ASSERT_EQ(sub(1).result, 0);
    ASSERT_TRUE(scanUntilDone(15000));
    EXPECT_EQ(countLog("wifiSyncScanAP(): wait timeout or error: Connection timed out!"), 1);
    EXPECT_EQ(countLog("wifiSyncScanAP(): wait done."), 0);
    auto scan = timesOf("command IFNAME=wlan0 SCAN");
    auto results = timesOf("command IFNAME=wlan0 SCAN_RESULTS");
    ASSERT_EQ(scan.size(), 1u);
    ASSERT_EQ(results.size(), 1u);
    // A scan begun at 10.9 s has its deadline at 14 s and waits 3.1 s, one begun at 10.0 s waits 4
    // s. The bounds add some slack to that range of three to four seconds.
    EXPECT_GE(results[0] - scan[0], 2900);  // the deadline is whole seconds + 4
    EXPECT_LT(results[0] - scan[0], 4300);
    EXPECT_EQ(apNum.load(), 13);
}

TEST_F(WifiTest, TheResultsEventEndsTheWait) {
    vhandset::wifi::setScanEventDelayMs(300);
    ASSERT_EQ(sub(1).result, 0);
    ASSERT_TRUE(scanUntilDone(15000));
    EXPECT_EQ(countLog("wifiEventLoop(): .... scan complete ...."), 1);
    EXPECT_EQ(countLog("wifiSyncScanAP(): wait done."), 1);
    auto scan = timesOf("command IFNAME=wlan0 SCAN");
    auto results = timesOf("command IFNAME=wlan0 SCAN_RESULTS");
    ASSERT_EQ(results.size(), 1u);
    // The event comes 300 ms after the scan. The upper bound is well under the shortest timeout of
    // about three seconds, so passing it means the event ended the wait and not the deadline.
    EXPECT_GE(results[0] - scan[0], 250);
    EXPECT_LT(results[0] - scan[0], 1500);
}

}  // namespace
