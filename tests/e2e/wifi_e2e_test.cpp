// The real agent process scanning the virtual handset's access points for the station: open,
// scan until done, list with levels, close; and a fault set from outside the agent's process.
#include "vhandset/wifi.h"
#include "tests/support/real_agent_test.h"
#include "tests/support/wait_for.h"

namespace {

constexpr uint8_t kWifi = 16;

class WifiE2eTest : public RealAgentTest {
protected:
    station::Reply wifi(uint8_t sub) { return ask(kWifi, {sub}); }
};

TEST_F(WifiE2eTest, OpenScanListClose) {
    startAgent();
    EXPECT_EQ(wifi(1).result, 0);
    int polls = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            if (wifi(2).result == 0) return true;
            ++polls;
            return false;
        },
        20000, 200));
    EXPECT_GT(polls, 0);  // the scan ran in the background while the station polled
    station::Reply list = wifi(5);
    ASSERT_EQ(list.result, 100);
    EXPECT_EQ(std::vector<uint8_t>(list.data.begin(), list.data.begin() + 10),
              (std::vector<uint8_t>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xD3, 0xFF, 0xFF, 0xFF}));
    station::Reply bssids = wifi(3);
    ASSERT_EQ(bssids.result, 60);
    EXPECT_EQ(std::vector<uint8_t>(bssids.data.begin() + 6, bssids.data.begin() + 12),
              (std::vector<uint8_t>{0xf8, 0x1a, 0x67, 0x0c, 0x22, 0xe1}));
    EXPECT_EQ(wifi(4).result, 0);

    EXPECT_EQ(vhandset::records("wifi"), (std::vector<std::string>{
                                        "load_driver", "start_supplicant 0", "connect_to_supplicant",
                                        "command IFNAME=wlan0 DRIVER SCAN-ACTIVE", "command IFNAME=wlan0 SCAN",
                                        "command IFNAME=wlan0 SCAN_RESULTS", "stop_supplicant 0",
                                        "unload_driver", "close_supplicant_connection"}));
    EXPECT_EQ(wifi(5).result, -1);  // closed: nothing to report
}

TEST_F(WifiE2eTest, AFaultSetInTheHandsetsFilesReachesTheAgent) {
    vhandset::wifi::setStartSupplicantFails(true);  // virtual/wifi_control, read by the agent's process
    startAgent();
    EXPECT_EQ(wifi(1).result, -1);
    EXPECT_EQ(vhandset::records("wifi"),
              (std::vector<std::string>{"load_driver", "start_supplicant 0 fail", "unload_driver"}));
    EXPECT_EQ(wifi(2).result, -1);
}

}  // namespace
