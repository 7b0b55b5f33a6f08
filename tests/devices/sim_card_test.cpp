// The SIM test against the modem stand-in: channels, fall-back, replies, silence and hang-up.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/sim_card.h"
#include "vhandset/modem.h"
#include "tests/support/handler_call.h"
#include "tests/support/log_checks.h"
#include "tests/support/wait_for.h"
#include "tests/support/agent_test.h"

namespace {

using Clock = std::chrono::steady_clock;

class SimTest : public AgentTest {
protected:
    // The modem records the close from its own thread; give it a moment to see it.
    static std::vector<std::string> modemRecordsAfterClose(const std::string& node) {
        auto closed = node + " closed";
        // The outcome of the wait is not returned. If the close never comes, the records lack it
        // and the caller's comparison fails.
        waitFor([&] {
            auto r = vhandset::modemRecords();
            return std::find(r.begin(), r.end(), closed) != r.end();
        }, 1000, 10);
        return vhandset::modemRecords();
    }
};

struct ReplyCase {
    const char* name;
    const char* reply;
    int check;
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

// The check is 0 for a digit 0 or 1 after the mark, -4 when the mark is there without such a
// digit, and -5 when the mark is missing. Only one digit is read: "21" is judged as 2. The mark is
// case-sensitive.
const ReplyCase kReplies[] = {
    {"present_1", "+EUICC: 1\r\nOK\r\n", 0},
    {"present_0", "+EUICC: 0\r\nOK", 0},
    {"further_fields", "+EUICC: 1,2,0\r\n\r\nOK\r\n", 0},
    {"digit_2", "+EUICC: 2", -4},
    {"first_digit_counts", "+EUICC: 21\r\n", -4},
    {"error", "ERROR\r\n", -5},
    {"mark_alone", "+EUICC:", -4},
    {"lower_case", "+euicc: 1\r\nOK\r\n", -5},
};

class SimReplyTest : public SimTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SimReplyTest, JudgesTheFirstDigitAfterEuicc) {
    const ReplyCase& c = GetParam();
    ASSERT_TRUE(vhandset::setModemReply("CHNPTYW13", c.reply));
    EXPECT_EQ(simCheck(0), c.check);
    EXPECT_TRUE(loggedPart("simCheck(): simCheck: ret = " + std::to_string(c.check)));
    // The records show the line end as visible backslash sequences, hence the doubled backslashes.
    // They are compared before the handler call below, which opens the channel again.
    EXPECT_EQ(modemRecordsAfterClose("CHNPTYW13"),
              (std::vector<std::string>{"CHNPTYW13 opened", "CHNPTYW13 wrote AT+EUICC?\\r\\n", "CHNPTYW13 closed"}));

    HandlerCall call = callHandler(testSIM, {0});
    EXPECT_EQ(call.result, c.check == 0 ? 0 : -1);
    // The handler answers only through its result; not one byte of the response area may change.
    EXPECT_TRUE(std::all_of(call.area.begin(), call.area.end(), [](uint8_t b) { return b == kUnwritten; }));
}

INSTANTIATE_TEST_SUITE_P(Replies, SimReplyTest, ::testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, ReadOkAndTheRestFromTheDigitAreLogged) {
    ASSERT_TRUE(vhandset::setModemReply("CHNPTYW13", "+EUICC: 1"));
    EXPECT_EQ(simCheck(0), 0);
    EXPECT_TRUE(loggedPart("simCheck(): read OK: +EUICC: 1"));
    // The rest of the reply is logged from the digit on, without the mark and the separator.
    EXPECT_TRUE(loggedPart("simCheck(): 1"));
}

struct ChannelCase {
    int index;
    const char* node;
};
void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.index << " " << c.node; }

// The channel number is the index plus 13, so 0 gives 13 and 255, the largest value of the payload
// byte, gives 268.
class SimChannelTest : public SimTest, public ::testing::WithParamInterface<ChannelCase> {};

TEST_P(SimChannelTest, IndexSelectsTheChannel) {
    const ChannelCase& c = GetParam();
    ASSERT_TRUE(vhandset::addModemChannel(c.node));
    ASSERT_TRUE(vhandset::setModemReply(c.node, "+EUICC: 0\r\nOK\r\n"));
    EXPECT_EQ(callHandler(testSIM, {static_cast<uint8_t>(c.index)}).result, 0);
    auto r = modemRecordsAfterClose(c.node);
    // Calling front on an empty vector is undefined, so the test has to end here when there are no
    // records.
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front(), std::string(c.node) + " opened");
}

INSTANTIATE_TEST_SUITE_P(Channels, SimChannelTest,
                         ::testing::Values(ChannelCase{0, "CHNPTYW13"}, ChannelCase{1, "CHNPTYW14"},
                                           ChannelCase{255, "CHNPTYW268"}),
                         [](const auto& info) { return std::string(info.param.node); });

TEST_F(SimTest, FallsBackToTheTFamily) {
    // With the W node gone, its open fails and is logged, and the T node of the same number is
    // used.
    ASSERT_TRUE(vhandset::removeModemChannel("CHNPTYW13"));
    ASSERT_TRUE(vhandset::setModemReply("CHNPTYT13", "+EUICC: 0\r\nOK\r\n"));
    EXPECT_EQ(simCheck(0), 0);
    EXPECT_TRUE(loggedPart("simCheck(): open w /dev/CHNPTYW13 fail: No such file or directory"));
    EXPECT_EQ(modemRecordsAfterClose("CHNPTYT13"),
              (std::vector<std::string>{"CHNPTYT13 opened", "CHNPTYT13 wrote AT+EUICC?\\r\\n", "CHNPTYT13 closed"}));
}

TEST_F(SimTest, NoChannelAtAll) {
    ASSERT_TRUE(vhandset::removeModemChannel("CHNPTYW13"));
    ASSERT_TRUE(vhandset::removeModemChannel("CHNPTYT13"));
    // -1 is also the answer to a silent modem; the log lines tell the two apart.
    EXPECT_EQ(simCheck(0), -1);
    EXPECT_TRUE(loggedPart("simCheck(): open w /dev/CHNPTYW13 fail: No such file or directory"));
    EXPECT_TRUE(loggedPart("simCheck(): open t /dev/CHNPTYT13 fail: No such file or directory"));
    EXPECT_TRUE(loggedPart("simCheck(): simCheck: ret = -1"));
    EXPECT_TRUE(vhandset::modemRecords().empty());
}

TEST_F(SimTest, SilentModemTimesOutAfterOneSecondAndTheChannelIsClosed) {
    ASSERT_TRUE(vhandset::setModemSilent("CHNPTYW13"));
    auto start = Clock::now();
    EXPECT_EQ(simCheck(0), -1);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    EXPECT_GE(ms, 1000);
    // The upper bound leaves room for a slow machine but would catch a second full wait of 1000
    // ms.
    EXPECT_LT(ms, 1800);
    EXPECT_TRUE(loggedPart("simCheck(): poll() timeout: 1000 ms"));
    modemRecordsAfterClose("CHNPTYW13");
    auto timed = vhandset::timedRecords("modem");
    // Opened, wrote and closed: the indexes below rely on exactly these three.
    ASSERT_EQ(timed.size(), 3u);
    EXPECT_EQ(timed[1].second, "CHNPTYW13 wrote AT+EUICC?\\r\\n");
    EXPECT_EQ(timed[2].second, "CHNPTYW13 closed");
    // The modem stamps its records from its own thread, in whole ms: allow it a little slack.
    EXPECT_GE(timed[2].first - timed[1].first, 990);
}

TEST_F(SimTest, HangUpIsAPollFault) {
    ASSERT_TRUE(vhandset::setModemHangup("CHNPTYW13"));
    EXPECT_EQ(simCheck(0), -2);
    // The poll itself succeeds with one ready descriptor, and the fault lies in its event bits.
    // Their value is left out of the comparison.
    EXPECT_TRUE(loggedPart("simCheck(): poll() returned  success (1), but with an unexpected revents bitmask: 0x"));
    EXPECT_EQ(callHandler(testSIM, {0}).result, -1);
}

TEST_F(SimTest, ShortPayloadIsRefused) {
    EXPECT_EQ(callHandler(testSIM, {}).result, -1);
    EXPECT_TRUE(loggedPart("testSIM(): short payload: 0 bytes"));
    // The request is refused before any channel is opened.
    EXPECT_TRUE(vhandset::modemRecords().empty());
}

// The judgement reads only the bytes it was given, each case in a buffer of exactly its size.
TEST(SimJudgeReply, StaysWithinTheBytesReceived) {
    // Here rest is the offset of the judged digit, limited to the size. In "xxEUICC: 1" the mark
    // ends at 7 and two separators follow, giving 9; "EUICC" alone stops at 5. Texts with a NUL
    // need an explicit length, or the string would end there. The literal is split before "1"
    // because "\01" would be read as one octal escape.
    const struct {
        std::string bytes;
        int expected;
        size_t rest;
    } cases[] = {
        {"EUICC", -4, 5},
        {"xxEUICC: 1", 0, 9},
        {"EUICC: 7", -4, 7},
        {std::string("EU\0ICC: 1", 9), -5, 9},        // the text ends at the NUL
        {std::string("+EUICC: \0" "1", 10), -4, 8},
        {"EUIC", -5, 4},
        {"", -5, 0},
    };
    for (const auto& c : cases) {
        // The copy has no terminator and no spare bytes, so a read past the end leaves the
        // allocation, where a memory checker can catch it.
        std::unique_ptr<char[]> exact(new char[c.bytes.size()]);
        std::memcpy(exact.get(), c.bytes.data(), c.bytes.size());
        // No case expects 99, so the check below also proves that rest is set when the reply is
        // rejected.
        size_t rest = 99;
        EXPECT_EQ(simJudgeReply(exact.get(), c.bytes.size(), &rest), c.expected) << c.bytes;
        EXPECT_EQ(rest, c.rest) << c.bytes;
    }
}

}  // namespace
