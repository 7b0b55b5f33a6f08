// Dispatch of one frame through the command table, registration, and command 0.
#include <string>

#include "core/dispatcher.h"
#include "platform/properties.h"
#include "station/base/regex.h"
#include "tests/support/frame.h"
#include "tests/support/agent_test.h"

namespace {

// Sends whole frames through dispatch and checks the result, the answer bytes and the log. Set-up
// registers testReserved as command 0, which the version tests use; the others add small handlers
// of their own in other slots. Handlers pass what they received back through file-level variables,
// and the version tests choose the release by writing build.prop before they dispatch.
class DispatchTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        testRegisterFun(0, testReserved);
    }
};

// Claims one byte more than the area without writing any, so only the returned count is at fault:
// 2048 + 1 = 2049.
int answerTooLong(const uint8_t*, int, uint8_t*, int rspSize) { return rspSize + 1; }

// The command table holds plain functions, which cannot capture, so the recorder leaves its
// findings here.
int sSeenLen;
uint8_t sSeenFirst;
// Reads data[0] unchecked, so the frames sent to it must carry at least one payload byte.
int recordPayload(const uint8_t* data, int dataLen, uint8_t* rsp, int) {
    sSeenLen = dataLen;
    sSeenFirst = data[0];
    rsp[0] = 0x5A;
    return 1;
}

TEST_F(DispatchTest, EmptySlotAnswersMinusOneBetweenEntryAndExit) {
    // The logged length covers the 8-byte header too: 8 + 3 = 11.
    EXPECT_EQ(dispatch(testFrame(3, {1, 2, 3})).result, -1);
    EXPECT_EQ(vhandset::logTexts(), (std::vector<std::string>{
                                   "[ test_DoTest ++ ]",
                                   "test_DoTest(): test_DoTest dh->len=11,req_len=11",
                                   "[ test_DoTest -- ]",
                               }));
}

TEST_F(DispatchTest, CommandAbove31IsRefusedWithoutExitLine) {
    // 32 is the first number past the table, whose slots run from 0 to 31; the log shows it in hex
    // as 0x20.
    EXPECT_EQ(dispatch(testFrame(32, {0})).result, -1);
    EXPECT_EQ(vhandset::logTexts(), (std::vector<std::string>{
                                   "[ test_DoTest ++ ]",
                                   "test_DoTest(): test_DoTest dh->len=9,req_len=9",
                                   "test_DoTest(): invalid sub cmd: 0x20",
                               }));
}

TEST_F(DispatchTest, WrongTypeOrLongLenIsAssertedAndStillExecuted) {
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        int count;
    } cases[] = {
        {"type 0x37", testFrame(7, {0}, 0x37), -1},
        {"len beyond the count", testFrame(7, {0, 1, 2, 3}), 10},
    };
    testRegisterFun(7, recordPayload);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root gives each case its own log; otherwise the second case would also count the
        // first one's assertion. The registered handler stays in place.
        vhandset::useFreshRoot();
        Dispatched d = dispatch(c.frame, c.count);
        EXPECT_EQ(d.result, 1);
        EXPECT_EQ(d.rsp, std::vector<uint8_t>{0x5A});
        auto lines = vhandset::logLines();
        int asserted = 0;
        for (const auto& l : lines) asserted += l.find("Asserted !!!!!!!!") != std::string::npos;
        EXPECT_EQ(asserted, 1);
    }
}

TEST_F(DispatchTest, HandlerGetsPayloadAfterTheHeader) {
    testRegisterFun(9, recordPayload);
    dispatch(testFrame(9, {0x42, 7, 7}));
    EXPECT_EQ(sSeenLen, 3);
    EXPECT_EQ(sSeenFirst, 0x42);
}

TEST_F(DispatchTest, ShortReceiveNeverReachesAHandler) {
    testRegisterFun(9, recordPayload);
    // No payload length can be -100, so the value survives only if the handler is not called.
    sSeenLen = -100;
    auto f = testFrame(9, {1});
    EXPECT_EQ(dispatch(f, 5).result, -1);
    EXPECT_EQ(sSeenLen, -100);
    auto texts = vhandset::logTexts();
    ASSERT_GE(texts.size(), 2u);
    EXPECT_EQ(texts[1], "test_DoTest(): short frame: 5 bytes, a header is 8");
}

TEST_F(DispatchTest, AnswerLongerThanTheAreaIsRefused) {
    testRegisterFun(4, answerTooLong);
    // The caller gets -1, not the handler's 2049.
    EXPECT_EQ(dispatch(testFrame(4, {0})).result, -1);
    auto texts = vhandset::logTexts();
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[2], "test_DoTest(): cmd 4 answered 2049 bytes, more than its 2048");
}

TEST_F(DispatchTest, RegistrationBoundsAndOverwrite) {
    EXPECT_EQ(testRegisterFun(32, recordPayload), -1);
    EXPECT_EQ(testRegisterFun(31, recordPayload), 0);
    EXPECT_EQ(testRegisterFun(31, answerTooLong), 0);
    EXPECT_EQ(commandTable[31], answerTooLong);
    auto texts = vhandset::logTexts();
    // The refused command 32 logs two lines, the first registration of 31 none, and its
    // replacement one, though that still returns 0.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_NE(texts[0].find("!!!!!!!! testRegisterFun(), line: "), std::string::npos);
    EXPECT_EQ(texts[1], "testRegisterFun(): Invalid: cmd = 32, max = 32");
    EXPECT_EQ(texts[2], "testRegisterFun(): cmd(31) already register!");
}

TEST_F(DispatchTest, VersionWithoutReleasePropertyIs71Bytes) {
    ASSERT_TRUE(vhandset::writeFile("/system/build.prop", "ro.build.id=GWK74\n"));
    Dispatched d = dispatch(testFrame(0, {0}));
    // 18 for the prefix, 46 for the platform text and 7 for the version suffix. The 46 are 21 up
    // to the release, 3 for "2.3", 2 for the comma and space, and 20 for date and time.
    ASSERT_EQ(d.result, 71);
    std::string text(d.rsp.begin(), d.rsp.end());
    EXPECT_TRUE(std::regex_match(
        text, std::regex("Virelkan Version: Virelkan for android 2\\.3, "
                         "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} v0\\.3\\.1")))
        << text;
}

// The longest release a property holds does not fit the 128-byte platform text beside the build
// stamp: the release is cut, and the text still ends with the build date and time.
TEST_F(DispatchTest, VersionOfTheLongestReleaseKeepsTheBuildStamp) {
    // PROPERTY_VALUE_MAX counts the terminating null, hence one less.
    std::string release(PROPERTY_VALUE_MAX - 1, 'r');
    ASSERT_TRUE(vhandset::writeFile("/system/build.prop", "ro.build.version.release=" + release + "\n"));
    Dispatched d = dispatch(testFrame(0, {0}));
    std::string text(d.rsp.begin(), d.rsp.end());
    // 84 is what the 127 usable characters leave for the release: 127 - 21 - 2 - 20.
    EXPECT_TRUE(std::regex_match(
        text, std::regex("Virelkan Version: Virelkan for android r{84}, "
                         "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} v0\\.3\\.1")))
        << text;
    EXPECT_EQ(d.result, 18 + 127 + 7);  // "Virelkan Version: ", the full platform text, " v0.3.1"
}

TEST_F(DispatchTest, VersionCarriesTheHandsetRelease) {
    Dispatched d = dispatch(testFrame(0, {0}));
    std::string text(d.rsp.begin(), d.rsp.end());
    EXPECT_EQ(text.rfind("Virelkan Version: Virelkan for android 2.3.7, ", 0), 0u) << text;
    // Two more than the 71 without the property, for the extra ".7".
    EXPECT_EQ(d.result, 73);
}

}  // namespace
