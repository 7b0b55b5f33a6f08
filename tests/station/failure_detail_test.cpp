// A failure's reason carries the agent's own error lines of that request, read from the virtual
// handset's log: what is picked out of the log, how it is bounded, and which steps get it.
#include "station/handsets/failure_detail.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "station/plan/runner.h"
#include "tests/station/scripted_log.h"
#include "tests/station/station_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/station/plan_files.h"

namespace fs = std::filesystem;
using namespace station;

namespace {

// Checks which lines of the agent's log end up in a failure reason. The first tests feed tables of
// made-up log text to agentErrorLines, which picks messages out, and withAgentLines, which appends
// them to a reason. The later ones run whole plans or single verbs against a scripted agent that
// writes its log lines before it returns its answer, so the text is in place when the station
// handles the failure. The fixture keeps the whole log text in memory and writes it out anew for
// each addition, and log objects in the tests must outlive the run that points to them.
std::string logLine(char priority, const std::string& tag, const std::string& message, int pid = 3153) {
    char head[64];
    // Only the head goes through the fixed buffer; the message is appended to the string
    // afterwards, so it may be of any length. The width in %5d is a minimum: 3153 is padded to "
    // 3153", while 1234567 makes the head two characters longer.
    std::snprintf(head, sizeof head, "12-21 02:30:10.652 %c/%s(%5d): ", priority, tag.c_str(), pid);
    return head + message + "\n";
}
std::string agentE(const std::string& message) { return logLine('E', "Virelkan", message); }

TEST(FailureDetail, OnlyTheAgentsErrorAndFatalMessagesArePickedOut) {
    // A line counts only with a full head: time, priority, exact tag, a numeric process id and the
    // colon. What follows the first head is message text, even if it looks like another head. A
    // repeated message keeps its first place, and a line without its newline is left out, since
    // the rest of it may still be coming.
    struct Case {
        const char* name;
        std::string log;
        std::vector<std::string> want;
    } cases[] = {
        {"error and fatal, in order",
         agentE("drvOpen(): open '/dev/virelkan' error: No such file or directory") +
             logLine('F', "Virelkan", "!!!!!!!! testGpio(), line: 40 Asserted !!!!!!!!"),
         {"drvOpen(): open '/dev/virelkan' error: No such file or directory",
          "!!!!!!!! testGpio(), line: 40 Asserted !!!!!!!!"}},
        {"other priorities", logLine('I', "Virelkan", "[ testGpio ++ ]") + logLine('D', "Virelkan", "data") +
                                 logLine('W', "Virelkan", "w"),
         {}},
        {"other tags", logLine('E', "wpa_supplicant", "CTRL-EVENT") + logLine('E', "VirelkanX", "near miss"), {}},
        {"a wide process id", logLine('E', "Virelkan", "x(): y", 1234567), {"x(): y"}},
        {"a message that looks like a head",
         agentE("E/Virelkan( 1): inside"), {"E/Virelkan( 1): inside"}},
        {"repeats once", agentE("same") + agentE("other") + agentE("same"), {"same", "other"}},
        {"control characters and trailing blanks", agentE("a\tb\r  "), {"a b"}},
        {"a last line still on its way", agentE("whole") + "12-21 02:30:10.652 E/Virelkan( 3153): par", {"whole"}},
        {"not logcat's form", "E/Virelkan: short\nno slash at all\n12-21 02:30:10.652 E/Virelkan(abc): x\n"
                              "12-21 02:30:10.652 E/Virelkan( 3153) missing colon\n",
         {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(agentErrorLines(c.log), c.want) << c.name;
}

TEST(FailureDetail, TheReasonGetsAFewShortLinesAndNoRepeats) {
    std::string longLine = "drvI2CRead(): " + std::string(300, 'x');
    // The cut falls on the second byte of the first é.
    std::string accented = std::string(FAILURE_DETAIL_LINE_MAX - 4, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9";
    // The accented text is FAILURE_DETAIL_LINE_MAX + 2 bytes long: the letters fill all but four
    // bytes of the limit, then come three characters of two bytes. With three bytes kept for the
    // dots, the cut would leave half of the first é, so that byte goes too and the result is one
    // byte under the limit. Routine lines are dropped before counting: they appear neither in the
    // reason nor in "(N more)".
    struct Case {
        const char* name;
        std::string reason;
        std::vector<std::string> lines;
        std::string want;
    } cases[] = {
        {"no lines", "GPIO 5 could not be read (the agent answered -1)", {}, "GPIO 5 could not be read (the agent answered -1)"},
        {"two lines", "r", {"a(): one", "b(): two"}, "r; agent log: a(): one | b(): two"},
        {"more than a few", "r", {"1", "2", "3", "4", "5"}, "r; agent log: 1 | 2 | 3 | (2 more)"},
        {"routine lines explain nothing",
         "r",
         {"testAudioIN(): data[0] = 2", "audRcrderOpen(): AUD_INDEV_BACK_MIC", "retunnum = -5",
          "audRcrderOpen(): set error: status = -1"},
         "r; agent log: audRcrderOpen(): set error: status = -1"},
        {"only routine lines", "r", {"testAudioIN(): data[0] = 0", "retunnum = 1600"}, "r"},
        {"quoted already", "GPIO 200 does not exist (the test driver refused it: drvGIODir(): bad)",
         {"drvGIODir(): bad", "rmmod(): busy"},
         "GPIO 200 does not exist (the test driver refused it: drvGIODir(): bad); agent log: rmmod(): busy"},
        {"everything quoted already", "x: a", {"a"}, "x: a"},
        {"a long line is cut", "r", {longLine},
         "r; agent log: " + longLine.substr(0, FAILURE_DETAIL_LINE_MAX - 3) + "..."},
        {"never inside a character", "r", {accented},
         "r; agent log: " + std::string(FAILURE_DETAIL_LINE_MAX - 4, 'a') + "..."},
    };
    for (const Case& c : cases) EXPECT_EQ(withAgentLines(c.reason, c.lines), c.want) << c.name;
    // The bound holds whatever the agent wrote.
    std::vector<std::string> flood(50, std::string(1000, 'y'));
    // The index makes the fifty lines differ, so the bound cannot be met merely by folding equal
    // lines into one.
    for (size_t i = 0; i < flood.size(); ++i) flood[i] += std::to_string(i);
    // Each quoted line may take its limit plus three bytes for " | ". The 40 covers the rest: "r"
    // is 1 byte, "; agent log: " 13 and "(47 more)" 9, which makes 23.
    EXPECT_LT(withAgentLines("r", flood).size(), FAILURE_DETAIL_LINES * (FAILURE_DETAIL_LINE_MAX + 3) + 40);
}

// A handset root with only its log, which the scripted agent writes while it answers, with the
// room set aside after the text as the handset's log keeps it.
class FailureDetailRun : public StationTest {
protected:
    void SetUp() override {
        fs::create_directories(root_ + "/dev/log");
        // Writes the zero bytes alone, so the log file exists with an empty text before a test
        // opens it.
        log("");
    }
    // The file is rewritten whole each time, because appending would put new text behind the zero
    // bytes, past the point where the text ends for a reader. The stream is a temporary, closed at
    // the end of its statement, so the lines are in the file when the script goes on to answer.
    void log(const std::string& lines) {
        text_ += lines;
        std::ofstream(root_ + "/dev/log/main", std::ios::binary) << text_ << std::string(4096, '\0');
    }
    // A null log stands for a handset that has none; the reasons then come without the agent's
    // lines.
    RunResult runWithLog(const Plan& p, AgentLog* log) {
        RunOptions o;
        o.handset = "fake";
        o.log = log;
        o.replyTimeoutMs = 2000;
        return runPlan(p, link_, o);
    }
    // Looks in group "g" only, so the plans used here must name their group so. A passed step also
    // has an empty reason; the expectation is what tells a missing step from it.
    std::string reason(const RunResult& r, const std::string& step) {
        const StepResult* s = stepOf(r, "g", step);
        EXPECT_NE(s, nullptr) << step;
        return s ? s->reason : "";
    }
    // Declared before root_, which is initialised from its path: members are built in the order of
    // their declaration.
    TempDir tmp_{"detail"};
    std::string root_ = tmp_.path(), text_;
};

// The agent stand-in for these runs: GPIO 200 does not exist, GPIO 7's driver cannot be opened,
// the I2C device 0x77 does not answer, and each logs as the agent does.
fake::Answer agentThatLogs(const fake::Request& r, const std::function<void(const std::string&)>& log) {
    // The GPIO number is payload byte 1, so the size is checked before it is read. A shorter
    // payload falls through to the low reading below.
    if (r.cmd == 7 && r.payload.size() >= 2 && r.payload[1] == 200) {
        log(logLine('I', "Virelkan", "[ testGpio ++ ]") + agentE("drvGIODir(): ioctl error: Invalid argument"));
        return {-1, {}};
    }
    // The first 7 is the command, the second the GPIO number. Two error lines in one request show
    // that both are quoted, in the order they were written.
    if (r.cmd == 7 && r.payload.size() >= 2 && r.payload[1] == 7) {
        log(agentE("drvOpen(): open '/dev/virelkan' error: No such file or directory") +
            agentE("rmmod(): Unable to unload driver module \"virelkan\": No such file or directory"));
        return {-1, {}};
    }
    if (r.cmd == 7) return {1, {0}};  // any other line reads low
    if (r.cmd == 17) {
        log(agentE("drvI2CRead(): ioctl error: No such device or address"));
        return {-1, {}};
    }
    // An error line together with result 0 serves two steps of the plan: one that passes and must
    // stay without a reason, and one whose limit expects 1.
    if (r.cmd == 0) {
        log(agentE("a warning while it passes"));
        return {0, {}};
    }
    return {-1, {}};
}

const std::string kDetailPlan = planText("failure_detail.toml");

TEST_F(FailureDetailRun, EachFailedStepGetsTheLinesOfItsOwnRequest) {
    connect([this](const fake::Request& r, int) { return agentThatLogs(r, [this](const std::string& l) { log(l); }); });
    VirtualHandsetLog handsetLog(root_);
    RunResult r = runWithLog(plan(kDetailPlan), &handsetLog);
    EXPECT_EQ(stepOf(r, "g", "passes, with an error line")->verdict, Verdict::Passed);
    EXPECT_EQ(reason(r, "passes, with an error line"), "");
    // The driver's line is already part of the reason here, so no "agent log:" part repeats it.
    EXPECT_EQ(reason(r, "missing line"),
              "GPIO 200 does not exist on this handset (the test driver refused it: drvGIODir(): ioctl error: "
              "Invalid argument)");
    EXPECT_EQ(reason(r, "driver not opened"),
              "GPIO 7 could not be driven (the agent answered -1); agent log: drvOpen(): open '/dev/virelkan' error: "
              "No such file or directory | rmmod(): Unable to unload driver module \"virelkan\": No such file or "
              "directory");
    EXPECT_EQ(reason(r, "no device"),
              "I2C bus 2 device 0x77 register 0x00: no answer from the device (the agent answered -1); agent log: "
              "drvI2CRead(): ioctl error: No such device or address");
    // Nothing logged during the request: the earlier steps' lines are not this step's.
    EXPECT_EQ(reason(r, "low, expected high"), "level = 0, expected 1");
    // The agent answered, the plan's expectation failed: its lines of that request still tell.
    EXPECT_EQ(reason(r, "limit failure after an error line"),
              "result 0, expected 1; agent log: a warning while it passes");
}

TEST_F(FailureDetailRun, AHandsetWithoutALogGetsNothingAdded) {
    connect([this](const fake::Request& r, int) { return agentThatLogs(r, [this](const std::string& l) { log(l); }); });
    // The script still writes its lines to the file, so their absence from the reasons comes from
    // the null log. Without them a GPIO that does not exist reads like any other failed one, since
    // the answer is -1 for both.
    RunResult r = runWithLog(plan(kDetailPlan), nullptr);
    EXPECT_EQ(reason(r, "missing line"), "GPIO 200 could not be read (the agent answered -1)");
    EXPECT_EQ(reason(r, "driver not opened"), "GPIO 7 could not be driven (the agent answered -1)");
}

TEST_F(FailureDetailRun, AVerbOnTheCommandLineGetsTheLinesToo) {
    connect([this](const fake::Request& r, int) { return agentThatLogs(r, [this](const std::string& l) { log(l); }); });
    VirtualHandsetLog handsetLog(root_);
    CommandContext ctx{link_, 1000, {}, &handsetLog};
    // The device and register are taken as hexadecimal: "77" comes back as 0x77 in the error.
    Outcome o = runVerbLine(ctx, {"i2c", "read", "2", "77", "00"});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, "I2C bus 2 device 0x77 register 0x00: no answer from the device (the agent answered -1); "
                       "agent log: drvI2CRead(): ioctl error: No such device or address");
}

// The agent's debug line naming the camera library it chose tells a library that lacks an entry
// point from no library at all; debug lines are never quoted.
TEST_F(FailureDetailRun, TheCameraLibraryTheAgentChoseNamesTheFault) {
    std::string chosen;
    // The script holds chosen by reference, so assigning to it between two calls changes what the
    // agent logs without a new connection.
    connect([&](const fake::Request&, int) {
        log(logLine('D', "Virelkan", "loadlibrary_camera_so(): path =" + chosen));
        return fake::Answer{-1, {}};
    });
    VirtualHandsetLog handsetLog(root_);
    CommandContext ctx{link_, 1000, {}, &handsetLog};
    chosen = "/system/lib/hw/camera.vexo.so";
    EXPECT_EQ(runVerbLine(ctx, {"camera", "on"}).error,
              "no camera test mode: the camera library /system/lib/hw/camera.vexo.so was found, but it lacks an entry "
              "point (virelkan_set_testmode, virelkan_cam_from_buf, virelkan_close_testmode) or refused the test mode "
              "(result -1)");
    // The answer is -1 as before; only the path in the debug line differs. The first call's line
    // is still in the file, so the second error must rest on the line of its own request.
    chosen = "/system/lib/hw/camera.default.so";
    EXPECT_EQ(runVerbLine(ctx, {"camera", "on"}).error,
              "no camera test mode: no variant's camera library was found, and /system/lib/hw/camera.default.so is "
              "missing, lacks an entry point or refused (result -1)");
}

// The log turns while the request runs: what the agent wrote before the turn still counts.
TEST_F(FailureDetailRun, TheLinesSurviveATurnOfTheRing) {
    // Makes the old text 2039 bytes long (a head of 38, the message, a newline), while the text
    // written after the turn has only 62. A reader that kept its old offset in the new file would
    // miss that line.
    log(logLine('I', "Virelkan", std::string(2000, 'o')));
    connect([this](const fake::Request&, int) {
        log(agentE("drvGIODir(): ioctl error: Invalid argument"));
        // The order matters: the first line must be in the file before the rename carries it off,
        // and text_ must be emptied before the next log call, or the new half would repeat the old
        // text.
        fs::rename(root_ + "/dev/log/main", root_ + "/dev/log/main.1");
        text_.clear();
        log(agentE("rmmod(): after the turn"));
        return fake::Answer{-1, {}};
    });
    VirtualHandsetLog handsetLog(root_);
    CommandContext ctx{link_, 1000, {}, &handsetLog};
    Outcome o = runVerbLine(ctx, {"gpio", "get", "200"});
    EXPECT_EQ(o.error,
              "GPIO 200 does not exist on this handset (the test driver refused it: drvGIODir(): ioctl error: Invalid "
              "argument); agent log: rmmod(): after the turn");
}

// Any log behind the interface: marked before each request, read only when a request fails,
// and each failure gets what was logged since its own mark.
TEST_F(FailureDetailRun, AnyAgentLogIsMarkedPerRequestAndReadOnlyOnFailure) {
    ScriptedLog scripted;
    connect([&](const fake::Request& r, int) {
        return agentThatLogs(r, [&](const std::string& l) {
            // No file is involved here: agentErrorLines strips the heads, and the bare messages go
            // straight into the scripted log.
            for (const auto& m : agentErrorLines(l)) scripted.error(m);
        });
    });
    RunResult r = runWithLog(plan(R"(
[[group]]
name = "g"
on_failure = "continue"
  [[group.step]]
  name = "reads low"
  command = "gpio get"
  args = [5]
  [[group.step]]
  name = "no device"
  command = "i2c read"
  args = [2, "77", "00"]
)"), &scripted);
    EXPECT_EQ(reason(r, "reads low"), "");
    EXPECT_EQ(reason(r, "no device"),
              "I2C bus 2 device 0x77 register 0x00: no answer from the device (the agent answered -1); agent log: "
              "drvI2CRead(): ioctl error: No such device or address");
    // Asserted, not just expected, because the next check takes an iterator three entries past the
    // start.
    ASSERT_GE(scripted.calls().size(), 3u);
    // One mark per request and a read after the second only; a read after the passing step would
    // show up as "errors" in second place.
    EXPECT_EQ(std::vector<std::string>(scripted.calls().begin(), scripted.calls().begin() + 3),
              (std::vector<std::string>{"mark", "mark", "errors"}));
}

}  // namespace
