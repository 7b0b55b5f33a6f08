// The real agent link over a socket, against an in-process fake agent: hello, frames, and
// replies that would put the stream out of step.
#include "station/link/agent_link.h"

#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/station/fake_agent.h"
#include "tests/support/wait_for.h"

namespace {

using station::LinkError;
using station::Reply;

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string scope = std::string("t") + std::to_string(::getpid()) + "-" + info->name();
        std::string why;
        ASSERT_TRUE(link_.listenScope(scope, &why)) << why;
    }

    // Starts the fake agent and accepts it; false with why when the link refused it.
    bool connect(fake::Agent::Script script, std::string hello = "ImVirelkan") {
        agent_ = std::make_unique<fake::Agent>(link_.socketName(), std::move(script), hello);
        return link_.accept(5000, &acceptError_);
    }

    station::AgentLink link_;
    std::unique_ptr<fake::Agent> agent_;
    std::string acceptError_;
};

TEST(Frames, CarryLengthTypeAndCommand) {
    std::vector<uint8_t> f = station::buildFrame(7, {0x00, 0x05});
    EXPECT_EQ(f, (std::vector<uint8_t>{0, 0, 0, 0, 10, 0, 0x38, 7, 0x00, 0x05}));
    std::vector<uint8_t> big(300, 0xaa);
    f = station::buildFrame(16, big);
    EXPECT_EQ(f[4], (308 & 0xff));
    EXPECT_EQ(f[5], (308 >> 8));
}

TEST_F(LinkTest, RefusesAWrongHello) {
    EXPECT_FALSE(connect([](const fake::Request&, int) { return fake::Answer{}; }, "ImNotAgent"));
    EXPECT_EQ(link_.lastError(), LinkError::BadHello);
    EXPECT_EQ(acceptError_, "wrong hello from the peer: \"ImNotAgent\", expected \"ImVirelkan\"");
}

TEST_F(LinkTest, ReplyCutShortLosesTheLinkAndHangsUp) {
    ASSERT_TRUE(connect([](const fake::Request&, int) { return fake::Answer{5, {1, 2}}; })) << acceptError_;
    Reply reply;
    std::string why;
    EXPECT_FALSE(link_.transact(0, {0}, 300, &reply, &why));
    EXPECT_EQ(link_.lastError(), LinkError::Timeout);
    EXPECT_EQ(why, "no reply within 300 ms (2 of 5 bytes)");
    EXPECT_FALSE(link_.connected());  // the rest of that reply must not be read as the next one
}

TEST_F(LinkTest, ALateReplyIsNotTakenForTheNextOne) {
    // Command 9 answers 1.2 s late with a result of its own; the request allows 300 ms.
    ASSERT_TRUE(connect([](const fake::Request& r, int) {
        if (r.cmd == 9) return fake::Answer{1, {0x99}, false, 1200};
        return fake::Answer{2, {0xab, 0xab}};
    })) << acceptError_;
    Reply reply;
    std::string why;
    EXPECT_FALSE(link_.transact(9, {}, 300, &reply, &why));
    EXPECT_EQ(why, "no reply within 300 ms (0 of 4 bytes)");
    ASSERT_TRUE(link_.accept(3000, &why)) << why;
    ASSERT_TRUE(link_.transact(3, {}, 2000, &reply, &why)) << why;
    EXPECT_EQ(reply.result, 2);
    EXPECT_EQ(reply.data, (std::vector<uint8_t>{0xab, 0xab}));
}

// One good reply and then zeros: the zeros are no answer to the next request.
TEST_F(LinkTest, BytesBeforeARequestAreAProtocolErrorAndDropTheLink) {
    ASSERT_TRUE(connect([](const fake::Request&, int index) {
        fake::Answer a{0, {}};
        if (index == 0) a.unasked = std::vector<uint8_t>(12, 0);
        return a;
    })) << acceptError_;
    Reply reply;
    std::string why;
    ASSERT_TRUE(link_.transact(0, {1}, 2000, &reply, &why)) << why;
    ASSERT_TRUE(waitFor([&] {
        uint8_t b[12];
        return ::recv(link_.agentFd(), b, sizeof b, MSG_PEEK | MSG_DONTWAIT) == 12;
    }, 2000));
    EXPECT_FALSE(link_.transact(0, {2}, 2000, &reply, &why));
    EXPECT_EQ(link_.lastError(), LinkError::Protocol);
    EXPECT_EQ(why, "protocol error: the agent sent bytes before the request (\"\\x00\\x00\\x00\\x00\\x00\\x00\\x00"
                   "\\x00\\x00\\x00\\x00\\x00\"); the connection is out of step and is dropped");
    EXPECT_FALSE(link_.connected());
    EXPECT_EQ(agent_->requests().size(), 1u);  // the request was never sent into the broken stream
    ASSERT_TRUE(link_.accept(3000, &why)) << why;
    ASSERT_TRUE(link_.transact(0, {2}, 2000, &reply, &why)) << why;
    EXPECT_EQ(reply.result, 0);
}

}  // namespace
