// The real agent process runs the TCard, SIM and charger tests for the station over the socket.
#include <string>
#include <vector>

#include "vhandset/battery.h"
#include "vhandset/modem.h"
#include "vhandset/storage.h"
#include "station/catalogue/catalogue.h"
#include "station/link/agent_link.h"
#include "tests/support/real_agent_test.h"
#include "tests/support/verb_line.h"

namespace {

constexpr uint8_t kTCard = 8, kSim = 9, kCharger = 18;

class DevicesE2eTest : public RealAgentTest {
protected:
    void SetUp() override {
        RealAgentTest::SetUp();
        startAgent();
    }
    // These tests answer with their result alone.
    int32_t result(uint8_t cmd, uint8_t sub) {
        station::Reply reply = ask(cmd, {sub});
        EXPECT_TRUE(reply.data.empty());
        return reply.result;
    }
};

TEST_F(DevicesE2eTest, CardSimAndChargerOnTheDefaultHandset) {
    EXPECT_EQ(result(kTCard, 0), 0);

    EXPECT_EQ(result(kSim, 0), 0);   // channel 13: "+EUICC: 1"
    EXPECT_EQ(result(kSim, 1), -1);  // channel 14: "+EUICC: 2", no SIM in the second slot
    ASSERT_TRUE(vhandset::setModemSilent("CHNPTYW13"));  // set from this process, seen by the agent's
    EXPECT_EQ(result(kSim, 0), -1);
    auto modem = vhandset::modemRecords();
    ASSERT_GE(modem.size(), 5u);
    EXPECT_EQ(modem[0], "CHNPTYW13 opened");
    EXPECT_EQ(modem[1], "CHNPTYW13 wrote AT+EUICC?\\r\\n");

    EXPECT_EQ(result(kCharger, 2), 0);
    EXPECT_EQ(result(kCharger, 3), 0);
    EXPECT_EQ(vhandset::stopChargeBytes(), std::string("1\0", 2));
    EXPECT_EQ(result(kCharger, 2), -1);  // no current with charging stopped
    EXPECT_EQ(result(kCharger, 1), 0);
    EXPECT_EQ(vhandset::stopChargeBytes(), std::string("0\0", 2));
    EXPECT_EQ(result(kCharger, 2), 0);
    auto opens = vhandset::currentOpens();
    EXPECT_EQ(opens.front(), "real_time_current 650");
    EXPECT_EQ(opens.back(), "real_time_current 650");
}

// The station's verbs decode the same answers into verdicts and fields for plan limits.
TEST_F(DevicesE2eTest, StationVerbsGiveVerdictsAndFields) {
    station::CommandContext ctx{link_, kReplyMs, {}};
    auto run = [&](const std::vector<std::string>& line) { return runVerbLine(ctx, line); };
    station::Outcome o = run({"tcard"});
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.value, (nlohmann::json{{"present", true}}));
    vhandset::CardSlot empty;
    empty.card = "";
    ASSERT_TRUE(vhandset::setCardSlot(empty));
    o = run({"tcard"});
    EXPECT_FALSE(o.ok);
    EXPECT_FALSE(o.linkLost);
    EXPECT_EQ(o.value, (nlohmann::json{{"present", false}}));
    EXPECT_EQ(o.text.rfind("card absent", 0), 0u) << o.text;

    o = run({"sim", "1"});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, (nlohmann::json{{"index", 1}, {"present", false}}));
    o = run({"sim", "0"});
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.text, "SIM 0 (modem channel 13) present");

    o = run({"charger", "off"});
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.value, (nlohmann::json{{"charging", false}, {"switched", true}}));
    o = run({"charger", "check"});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.value, (nlohmann::json{{"current_ok", false}}));
    EXPECT_EQ(o.text.rfind("charging current low", 0), 0u) << o.text;
    o = run({"charger", "on"});
    EXPECT_TRUE(o.ok);
    o = run({"charger", "check"});
    EXPECT_TRUE(o.ok);
    EXPECT_EQ(o.text, "charging current good");
}

}  // namespace
