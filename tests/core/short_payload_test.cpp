// Every handler of the command table refuses a payload shorter than what it reads, with the one
// message, whatever bytes an earlier frame left behind the payload.
#include <algorithm>
#include <string>

#include "core/dispatcher.h"
#include "tests/support/agent_test.h"

namespace {

class ShortPayloadTest : public AgentTest {};

int refusals() {
    int n = 0;
    for (const auto& t : vhandset::logTexts()) n += t.find("(): short payload: 0 bytes, need ") != std::string::npos;
    return n;
}

TEST_F(ShortPayloadTest, EveryRegisteredHandlerRefusesAnEmptyPayload) {
    ASSERT_EQ(test_Init(), 0);
    int registered = 0;
    for (uint32_t cmd = 0; cmd < CMD_TABLE_SIZE; ++cmd) {
        TestHandler handler = commandTable[cmd];
        if (handler == nullptr) continue;
        ++registered;
        // What the block holds after "MIPI on" (2, 0x11), "GPIO nothing" (7, 2) and the like: a
        // handler that reads it acts on the earlier frame's sub-command.
        for (uint8_t stale : {0x01, 0x02, 0x03, 0x11}) {
            SCOPED_TRACE("command " + std::to_string(cmd) + ", stale byte " + std::to_string(stale));
            uint8_t block[2048];
            std::fill(std::begin(block), std::end(block), stale);
            uint8_t rsp[2048];
            std::fill(std::begin(rsp), std::end(rsp), 0xA5);
            int before = refusals();
            size_t requests = vhandset::records("driver").size();
            EXPECT_EQ(handler(block, 0, rsp, sizeof rsp), -1);
            EXPECT_EQ(refusals(), before + 1);
            EXPECT_EQ(vhandset::records("driver").size(), requests);
            EXPECT_TRUE(std::all_of(std::begin(rsp), std::end(rsp), [](uint8_t b) { return b == 0xA5; }));
        }
    }
    EXPECT_GE(registered, 9);
}

}  // namespace
