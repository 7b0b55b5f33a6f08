// The WiFi verbs against a scripted agent: scan polling, the access-point list decoder and the
// BSSID look-up.
#include "station/catalogue.h"
#include "tests/station/station_fixture.h"

namespace {

using namespace station;
using Bytes = std::vector<uint8_t>;

const Bytes kTwoAps = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xD3, 0xFF, 0xFF, 0xFF,
                       0xf8, 0x1a, 0x67, 0x0c, 0x22, 0xe1, 0x05, 0x00, 0x00, 0x00};

class WifiVerbs : public StationTest {
protected:
    // The agent's WiFi answers: scanning until the third poll, then the given list.
    void connectWifi(int32_t listResult, Bytes list) {
        connect([=](const fake::Request& r, int) {
            if (r.cmd != 16 || r.payload.empty()) return fake::Answer{-1, {}};
            switch (r.payload[0]) {
            case 2:
                return fake::Answer{++polls_ >= 3 ? 0 : -1, {}};
            case 5:
                return fake::Answer{listResult, list};
            default:
                return fake::Answer{0, {}};
            }
        });
        ASSERT_TRUE(accepted_) << acceptError_;
    }
    std::atomic<int> polls_{0};
};

TEST_F(WifiVerbs, ScanPollsUntilTheAgentAnswersZero) {
    connectWifi(20, kTwoAps);
    Outcome o = runVerb({"wifi", "scan"});
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.value["polls"], 3);
    EXPECT_EQ(o.value["done"], true);
    EXPECT_EQ(progress_.size(), 2u);
    for (const auto& r : agent_->requests()) EXPECT_EQ(r.payload, Bytes{2});
}

TEST_F(WifiVerbs, ListDecodesBssidsAndSignedLevels) {
    connectWifi(20, kTwoAps);
    Outcome o = runVerb({"wifi", "list"});
    EXPECT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.value, (nlohmann::json{{"ap_count", 2},
                                       {"aps", {{{"bssid", "00:11:22:33:44:55"}, {"level", -45}},
                                                {{"bssid", "f8:1a:67:0c:22:e1"}, {"level", 5}}}}}));

    Outcome found = runVerb({"wifi", "find", "F81A670C22E1"});
    EXPECT_TRUE(found.ok) << found.error;
    EXPECT_EQ(found.value, (nlohmann::json{{"present", true}, {"level", 5}, {"bssid", "f8:1a:67:0c:22:e1"}}));
    Outcome missing = runVerb({"wifi", "find", "001122334456"});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value["present"], false);
    EXPECT_EQ(missing.error, "00:11:22:33:44:56 not among the 2 access points reported");
}

TEST_F(WifiVerbs, NoOrMalformedListIsAClearFailure) {
    struct Case {
        const char* name;
        int32_t result;
        Bytes data;
        const char* error;
    } cases[] = {
        {"nothing scanned", -1, {}, "no access points to report (result -1); scan first with \"wifi scan\""},
        {"not whole records", 7, Bytes(7, 1), "malformed access-point list: 7 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        agent_.reset();
        link_.closeAgent();
        connectWifi(c.result, c.data);
        Outcome o = runVerb({"wifi", "list"});
        EXPECT_FALSE(o.ok);
        EXPECT_FALSE(o.linkLost);
        EXPECT_EQ(o.error, c.error);
        EXPECT_FALSE(runVerb({"wifi", "find", "001122334455"}).ok);
    }
}

}  // namespace
