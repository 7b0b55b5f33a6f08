// The trace file writer and the system-log capture.
#include <chrono>
#include <string>
#include <thread>

#include <cerrno>

#include "core/detached_thread.h"
#include "core/dispatcher.h"
#include "core/trace.h"
#include "tests/support/frame.h"
#include "tests/support/agent_test.h"
#include "tests/support/log_checks.h"
#include "tests/support/wait_for.h"

namespace {

// Messages go through the log macros or straight through dbgMsg2File while traceEnabled is off or
// on, and the resulting trace file is compared with the exact text expected. The system log is
// read back separately, because it does not depend on that switch. Tests that need a special
// starting state prepare the file or its directory before the first message, since the writer
// looks at the size when it opens the file. The last tests cover switching the trace by request
// and the logcat capture, whose shell commands are checked in the handset's records.
constexpr const char* kTraceFile = "/data/virelkan.log";

class TraceTest : public AgentTest {
protected:
    // The result of the read is dropped, so a caller cannot tell a missing file from an empty one.
    // A test that needs the file to be absent has to call readFile itself.
    std::string trace() {
        std::string content;
        vhandset::readFile(kTraceFile, &content);
        return content;
    }
};

TEST_F(TraceTest, OffWritesNothingAndCreatesNoFile) {
    LOGD("%s(): hello\n", __func__);
    LOGE("%s(): failure %d\n", __func__, 3);
    std::string content;
    EXPECT_FALSE(vhandset::readFile(kTraceFile, &content));
    // The system log sees every message whatever the trace switch says.
    EXPECT_EQ(vhandset::logTexts(), (std::vector<std::string>{"TestBody(): hello", "TestBody(): failure 3"}));
}

TEST_F(TraceTest, LevelsCarryTheirLetterAndPriority) {
    traceEnabled = 1;
    LOGD("d\n");
    LOGI("i\n");
    LOGW("w\n");
    LOGE("e\n");
    AT_ASSERT(1 == 2);
    // LOGI writes its text bare, while the other three levels put their letter and a space in
    // front.
    EXPECT_EQ(trace(), "D d\ni\nW w\nE e\n");  // the assertion never reaches the trace file
    auto lines = vhandset::logLines();
    ASSERT_EQ(lines.size(), 5u);
    std::string prios;
    // The time stamp and the space after it take 19 characters, as in "01-02 03:04:05.678 ", so
    // offset 19 holds the priority letter.
    for (const auto& l : lines) prios += l.substr(19, 1);
    EXPECT_EQ(prios, "DIEEE");  // warnings at error priority; 5 is never used
    // The pattern stops before the line number, so edits above the assertion do not break the
    // test.
    EXPECT_NE(lines[4].find("!!!!!!!! TestBody(), line: "), std::string::npos);
}

TEST_F(TraceTest, LineBreakRules) {
    struct Case {
        const char* text;
        const char* written;
    } cases[] = {
        {"no break", "no break\n"},
        {"ends in LF\n", "ends in LF\n"},
        {"ends in CR\r", "ends in CR\r"},
        {"", "\n"},
    };
    // The cases share one file, so the expected text grows with each message and a single
    // comparison at the end also proves the order. A final LF or CR is kept as it is; other text,
    // even empty text, gets an LF.
    traceEnabled = 1;
    std::string expected;
    for (const auto& c : cases) {
        dbgMsg2File("%s", c.text);
        expected += c.written;
    }
    EXPECT_EQ(trace(), expected);
}

TEST_F(TraceTest, LongMessageIsCutTo4089Characters) {
    traceEnabled = 1;
    std::string longText(5000, 'x');
    dbgMsg2File("%s", longText.c_str());
    // The break is added after the cut: 911 of the 5000 characters are dropped and the file holds
    // 4090 bytes.
    EXPECT_EQ(trace(), std::string(4089, 'x') + "\n");
}

// The stream stays open for the life of the process, so each size needs a test of its own.
TEST_F(TraceTest, FileOfExactly512KiBIsAppendedTo) {
    // 524288 is 512 * 1024, the largest size that is still kept. The file must exist before the
    // first message, which opens the stream.
    ASSERT_TRUE(vhandset::writeFile(kTraceFile, std::string(524288, 'a')));
    traceEnabled = 1;
    dbgMsg2File("new");
    EXPECT_EQ(trace(), std::string(524288, 'a') + "new\n");
}

TEST_F(TraceTest, FileOneByteOverTheLimitIsEmptiedFirst) {
    ASSERT_TRUE(vhandset::writeFile(kTraceFile, std::string(524289, 'a')));
    traceEnabled = 1;
    dbgMsg2File("new");
    EXPECT_EQ(trace(), "new\n");
}

TEST_F(TraceTest, OffAndOnAgainContinuesTheSameFileWithoutSizeCheck) {
    traceEnabled = 1;
    dbgMsg2File("one");
    traceEnabled = 0;
    // The stream is already open here, so this message is dropped by the switch and not by a
    // closed file.
    dbgMsg2File("hidden");
    // Grow the file behind the writer's back beyond the limit: no cut-back within this run.
    std::string grown = trace() + std::string(600000, 'b');
    ASSERT_TRUE(vhandset::writeFile(kTraceFile, grown));
    traceEnabled = 1;
    dbgMsg2File("two");
    std::string content = trace();
    EXPECT_EQ(content.find("hidden"), std::string::npos);
    // A file cut back to nothing would hold only the 4 bytes of "two" and its break.
    EXPECT_GT(content.size(), 600000u);
    EXPECT_EQ(content.substr(content.size() - 4), "two\n");
}

TEST_F(TraceTest, UnwritableDataRetriesEveryMessageAndLeavesTheSystemLogAlone) {
    // With a plain file in place of the directory, opening a path below it fails whatever rights
    // the test runs with.
    std::filesystem::remove_all(vhandset::hostPath("/data"));
    ASSERT_TRUE(vhandset::writeFile("/data", "not a directory"));
    traceEnabled = 1;
    LOGI("lost\n");
    EXPECT_EQ(vhandset::logTexts(), std::vector<std::string>{"lost"});
    // Once /data is usable again, the very next message opens the file.
    std::filesystem::remove(vhandset::hostPath("/data"));
    ASSERT_TRUE(vhandset::makeDirs("/data"));
    LOGI("kept\n");
    // The message that found no file is gone for good; it is not kept and written later.
    EXPECT_EQ(trace(), "kept\n");
}

TEST_F(TraceTest, CommandZeroSwitchesTracingForTheFollowingRequests) {
    commandTable[0] = testReserved;
    auto other = testFrame(3, {0});
    EXPECT_EQ(dispatch(testFrame(0, {1})).result, 0);
    EXPECT_EQ(dispatch(other).result, -1);
    EXPECT_EQ(dispatch(testFrame(0, {2})).result, 0);
    // The snapshot is taken after the "off" request, so that the requests below can be shown to
    // add nothing.
    std::string traced = trace();
    EXPECT_EQ(dispatch(testFrame(0, {7})).result, 0);
    EXPECT_EQ(dispatch(other).result, -1);
    EXPECT_EQ(trace(), traced);  // 7 changed nothing: still off
    // Tracing starts within the "on" request and ends within the "off" request.
    EXPECT_EQ(traced,
              "[ testReserved -- ]\n"
              "[ test_DoTest -- ]\n"
              "[ test_DoTest ++ ]\n"
              "D test_DoTest(): test_DoTest dh->len=9,req_len=9\n"
              "[ test_DoTest -- ]\n"
              "[ test_DoTest ++ ]\n"
              "D test_DoTest(): test_DoTest dh->len=9,req_len=9\n"
              "[ testReserved ++ ]\n"
              "data[0] = 2\n");
}

TEST_F(TraceTest, ACaptureThatCannotStartIsLogged) {
    detachedThreadFailNext_for_testing(EAGAIN);
    logcatCapture(LOGCAT_CAPTURE_PATH);
    EXPECT_EQ(countLog("logcatCapture(): cannot start the logcat capture (" + std::to_string(EAGAIN) + ")"), 1);
    // No shell command ran, so a failed start does not remove an older capture file either.
    EXPECT_EQ(vhandset::records("shell"), std::vector<std::string>{});
}

TEST_F(TraceTest, CaptureReplacesTheOldLogcatFile) {
    ASSERT_TRUE(vhandset::writeFile("/data/logcat.log", "stale capture\n"));
    LOGI("before capture\n");
    logcatCapture(LOGCAT_CAPTURE_PATH);
    std::string content;
    // The capture works in the background, so the file is polled. Each attempt reads into content
    // again, and the checks below judge the last text read, even when the wait ran out.
    waitFor([&] {
        return vhandset::readFile("/data/logcat.log", &content) && content.find("before capture") != std::string::npos;
    }, 5000, 100);
    EXPECT_EQ(content.find("stale capture"), std::string::npos);
    EXPECT_NE(content.find("I/Virelkan("), std::string::npos);
    EXPECT_NE(content.find("before capture"), std::string::npos);
    EXPECT_EQ(vhandset::records("shell"),
              (std::vector<std::string>{"rm /data/logcat.log", "logcat -v time -f /data/logcat.log"}));
}

}  // namespace
