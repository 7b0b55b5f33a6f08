// A fresh virtual handset, a socket scope of its own, and the real agent process connected to
// the station's end of the socket: the fixture of the end-to-end tests.
#pragma once
#include <string>
#include <vector>

#include "station/handsets/agent_process.h"
#include "station/link/agent_link.h"
#include "tests/support/agent_process.h"
#include "tests/support/handset_test.h"

class RealAgentTest : public HandsetTest {
protected:
    static constexpr int kAcceptMs = 15000;  // start-up takes the handset over first
    static constexpr int kReplyMs = 5000;

    void SetUp() override {
        HandsetTest::SetUp();
        scope_ = useUniqueScope(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name());
    }
    void TearDown() override {
        agent_.stop();
        HandsetTest::TearDown();
    }
    // Listens, starts program on this handset and waits for its hello.
    void startAgent(const char* program = "virelkan") {
        std::string e;
        ASSERT_TRUE(link_.listen(&e)) << e;
        ASSERT_TRUE(agent_.start(testBinary(program), root_, scope_, &e)) << e;
        ASSERT_TRUE(link_.accept(kAcceptMs, &e)) << e;
    }
    station::Reply ask(uint8_t cmd, const std::vector<uint8_t>& payload) {
        station::Reply reply;
        std::string e;
        EXPECT_TRUE(link_.transact(cmd, payload, kReplyMs, &reply, &e)) << e;
        return reply;
    }

    std::string scope_;
    station::AgentLink link_;
    station::AgentProcess agent_;
};
