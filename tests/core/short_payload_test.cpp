// Every handler of the command table refuses an empty payload, with the one message and its exit
// line, whatever bytes an earlier frame left behind the payload; a short payload that holds what
// its sub-command acts on is answered, and a byte only logged logs as 0.
#include <algorithm>
#include <string>

#include "audio/audio_out.h"
#include "core/dispatcher.h"
#include "devices/camera.h"
#include "power/lights.h"
#include "tests/support/agent_test.h"
#include "tests/support/handler_call.h"
#include "tests/support/log_checks.h"

namespace {

class ShortPayloadTest : public AgentTest {};

int logCount(const std::string& part) {
    int n = 0;
    for (const auto& t : vhandset::logTexts()) n += t.find(part) != std::string::npos;
    return n;
}
int refusals() { return logCount("(): short payload: 0 bytes, need "); }
int exitLines() { return logCount(" -- ]"); }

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
            int before = refusals(), exits = exitLines();
            size_t requests = vhandset::records("driver").size();
            EXPECT_EQ(handler(block, 0, rsp, sizeof rsp), -1);
            EXPECT_EQ(refusals(), before + 1);
            EXPECT_EQ(exitLines(), exits + 1);
            EXPECT_EQ(vhandset::records("driver").size(), requests);
            EXPECT_TRUE(std::all_of(std::begin(rsp), std::end(rsp), [](uint8_t b) { return b == 0xA5; }));
        }
    }
    EXPECT_GE(registered, 9);
}

struct ShortCase {
    const char* name;
    TestHandler handler;
    std::vector<uint8_t> payload;
    int result;
    const char* line;  // logged
};
void PrintTo(const ShortCase& c, std::ostream* os) { *os << c.name; }

class ShortPayloadCase : public ShortPayloadTest, public ::testing::WithParamInterface<ShortCase> {};

TEST_P(ShortPayloadCase, AnswersWhatTheSubCommandHasBytesFor) {
    const ShortCase& c = GetParam();
    HandlerCall call = callHandler(c.handler, c.payload);
    EXPECT_EQ(call.result, c.result);
    EXPECT_TRUE(logged(c.line)) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Handlers, ShortPayloadCase,
    ::testing::Values(
        ShortCase{"camera_enter", testmipiCamParal, {1}, 0, "testmipiCamParal  data[0] = 1, data[1] = 0,  rsp_size =2048, sensor_id=0 "},
        ShortCase{"camera_sensor_without_number", testmipiCamParal, {4}, -1,
                  "testmipiCamParal(): short payload: 1 bytes, need 2"},
        ShortCase{"headset_state", testLKBV, {6}, 1, "data[0] = 6,data[1] = 0"},
        ShortCase{"lights_nothing", testLKBV, {5}, 0, "data[0] = 5,data[1] = 0"},
        ShortCase{"lcd_without_brightness", testLKBV, {0}, -1, "testLKBV(): short payload: 1 bytes, need 2"},
        ShortCase{"flash_without_value", testLKBV, {4}, -1, "testLKBV(): short payload: 1 bytes, need 2"},
        ShortCase{"audio_stop", testAudioOUT, {0, 3}, 0, "out = 0, act = 3, chl = 0"},
        ShortCase{"audio_nothing", testAudioOUT, {0, 9}, 0, "out = 0, act = 9, chl = 0"},
        ShortCase{"tone_without_channel", testAudioOUT, {0, 1}, -1, "testAudioOUT(): short payload: 2 bytes, need 3"},
        ShortCase{"audio_without_action", testAudioOUT, {0}, -1, "testAudioOUT(): short payload: 1 bytes, need 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// A two-byte stop ends what plays.
TEST_F(ShortPayloadTest, ATwoByteAudioStopStopsTheTone) {
    ASSERT_EQ(callHandler(testAudioOUT, {0, 1, 0}).result, 0);
    ASSERT_EQ(callHandler(testAudioOUT, {0, 3}).result, 0);
    std::vector<std::string> audio = vhandset::records("audio");
    EXPECT_EQ(audio.back(), "track delete");
}

}  // namespace
