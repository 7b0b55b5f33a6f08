// The operator: prompts while a step runs, confirmation questions and who answers them, and the
// banner at the end of a run with and without terminal codes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "station/board/web_board.h"
#include "station/console/operator_desk.h"
#include "station/console/progress.h"
#include "station/console/terminal.h"
#include "tests/station/station_fixture.h"
#include "tests/support/pipe.h"
#include "tests/support/temp_dir.h"
#include "tests/station/plan_files.h"

using namespace station;

namespace {

// Plans run against a fake agent while a scripted desk, a progress printer or a web board catches
// what an operator would be asked or shown. Questions reach a desk through RunOptions::desk,
// prompts and live lines reach the observers; both are plain pointers to objects of the test,
// which must outlive runPlan. The later tests leave the plan out and call the answering functions
// directly, with a pipe as the keyboard and a temporary file as the screen, so that the exact text
// can be compared. The last one checks the banner and when a terminal gets colour codes.
const std::string kConfirmPlan = planText("confirm.toml");

// Reads what was written to a FILE* opened on a temporary file.
std::string contents(FILE* f) {
    // C requires a flush or a seek between writing to a stream and reading from it. The rewind
    // also makes the result the whole file, wherever the last write ended.
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    return out;
}

using Pipe = TestPipe;

// A desk that answers as the case says and keeps the questions.
struct ScriptedDesk : OperatorDesk {
    // Has to be set before the desk is handed to a run: calling an empty std::function throws.
    std::function<OperatorAnswer(const std::string&, std::optional<bool>)> answer;
    std::vector<std::string> asked;
    // The time-outs as they were passed in, with 0 where the plan sets none.
    std::vector<int> waits;
    OperatorAnswer confirm(const std::string& q, std::optional<bool> a, int timeoutMs) override {
        asked.push_back(q);
        waits.push_back(timeoutMs);
        return answer(q, a);
    }
};

}  // namespace

TEST_F(StationTest, ConfirmationsAreAskedOnlyAfterTheCommandPassed) {
    // Only command 0 succeeds. A step that sends another command gets -1 and fails before anybody
    // could be asked.
    connect([](const fake::Request& r, int) { return fake::Answer{r.cmd == 0 ? 0 : -1, {}}; });
    struct Case {
        const char* who;
        std::function<OperatorAnswer(const std::string&, std::optional<bool>)> confirm;
        // The reasons expected for the two confirmed steps; an empty one stands for a step that
        // passed.
        std::vector<std::string> reasons;  // pattern, no auto
    } cases[] = {
        {"nobody (the plan's auto answers)", nullptr,
         {"", "nobody to answer, and the step has no auto answer"}},
        {"an operator who says yes",
         [](const std::string&, std::optional<bool>) { return OperatorAnswer{true, true, "the operator", ""}; },
         {"", ""}},
        {"an operator who says no",
         [](const std::string&, std::optional<bool>) { return OperatorAnswer{true, false, "the operator", ""}; },
         {"the operator answered no to \"Does the LCD show the test pattern?\"",
          "the operator answered no to \"Is the backlight at full brightness?\""}},
        {"an operator who does not answer",
         [](const std::string&, std::optional<bool>) {
             // The answer is marked as not given, and its last text becomes the reason of the step
             // word for word.
             return OperatorAnswer{false, false, "the operator", "no answer from the operator within 60 s"};
         },
         {"no answer from the operator within 60 s", "no answer from the operator within 60 s"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        ScriptedDesk desk;
        desk.answer = c.confirm;
        RunOptions o;
        // In the first case no desk is set, so the plan's auto answer has to do: "pattern" passes
        // by it, and "no auto" fails for want of one.
        if (c.confirm) o.desk = &desk;
        RunResult r = runPlan(plan(kConfirmPlan), link_, o);
        EXPECT_EQ(stepOf(r, "lcd", "pattern")->reason, c.reasons[0]);
        EXPECT_EQ(stepOf(r, "lcd", "no auto")->reason, c.reasons[1]);
        EXPECT_EQ(stepOf(r, "lcd", "pattern")->verdict, c.reasons[0].empty() ? Verdict::Passed : Verdict::Failed);
        // The same in all four cases: no answer of an operator can turn a failed command into a
        // pass.
        EXPECT_EQ(stepOf(r, "lcd", "command fails")->reason, "the agent answered -1");
        if (c.confirm) {
            // Two questions for three steps: the one whose command failed is missing from the
            // list.
            EXPECT_EQ(desk.asked, (std::vector<std::string>{"Does the LCD show the test pattern?",
                                                       "Is the backlight at full brightness?"}));
        }
    }
}

TEST_F(StationTest, APlanSetsHowLongAConfirmationWaits) {
    connect([](const fake::Request&, int) { return fake::Answer{0, {}}; });
    ScriptedDesk desk;
    desk.answer = [](const std::string&, std::optional<bool>) { return OperatorAnswer{true, true, "the operator", ""}; };
    RunOptions o;
    o.desk = &desk;
    RunResult r = runPlan(plan(R"(
[[group]]
name = "lcd"
  [[group.step]]
  name = "quick"
  command = "trace"
  args = ["on"]
  confirm = "Is the LCD lit?"
  confirm_timeout_ms = 1500
  [[group.step]]
  name = "default"
  command = "trace"
  args = ["on"]
  confirm = "Is the LCD dark?"
)"),
                          link_, o);
    EXPECT_EQ(r.verdict, Verdict::Passed);
    // The first step hands on its own 1500 ms. The second has no confirm_timeout_ms and hands on
    // 0, which leaves the length of the wait to the desk.
    EXPECT_EQ(desk.waits, (std::vector<int>{1500, 0}));
}

TEST_F(StationTest, APromptStandsOutWhileItsStepRuns) {
    // key 115 on the third read: the prompt is up while the step polls.
    connect([](const fake::Request& r, int n) {
        // n counts from 0, so two reads report no key and the third reports 0x73, which is 115.
        // The step has to poll at least twice more after its prompt appeared.
        if (r.cmd == 1) return n < 2 ? fake::Answer{6, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0}} : fake::Answer{6, {1, 0, 0, 0x73, 0, 0x25}};
        return fake::Answer{0, {}};
    });
    FILE* out = std::tmpfile();
    std::mutex lock;
    Progress progress(out, false, "", &lock);
    RunOptions o;
    o.observers = {&progress};
    RunResult r = runPlan(plan(R"(
[[group]]
name = "keys"
  [[group.step]]
  name = "key pressed"
  command = "kpd read"
  prompt = "Press VOLUME UP"
  poll_ms = 100
  timeout_ms = 3000
  limits = { pressed = { equals = true } }
)"),
                          link_, o);
    // Read before the fclose, which deletes a temporary file.
    std::string text = contents(out);
    std::fclose(out);
    EXPECT_EQ(stepOf(r, "keys", "key pressed")->verdict, Verdict::Passed);
    // Only the text up to the first line break is compared, including the blank after the prompt;
    // what follows depends on how the step went on.
    EXPECT_EQ(text.substr(0, text.find('\n')), "[keys] key pressed: >>> Press VOLUME UP <<< ");
    EXPECT_EQ(text.find('\033'), std::string::npos);
    EXPECT_EQ(stepOf(r, "keys", "key pressed")->prompt, "Press VOLUME UP");
}

// A keys step on the web board: its tile shows the step's prompt and, while it polls, the keys
// still to press, until the last one comes.
TEST_F(StationTest, TheBoardsTileShowsThePromptAndTheKeysStillToPress) {
    // VOLUME UP on the first read, nothing on the second, POWER after.
    connect([](const fake::Request& r, int n) {
        if (r.cmd != 1) return fake::Answer{0, {}};
        if (n == 0) return fake::Answer{6, {1, 0, 0, 0x73, 0, 0x25}};
        if (n == 1) return fake::Answer{6, {0xFF, 0xFF, 0xFF, 0xFF, 0, 0}};
        return fake::Answer{6, {1, 0, 0, 0x74, 0, 0x25}};
    });
    WebBoard board("keys", "");
    board.setSlots({"A1"}, 1);
    // What the page would show each time the live line changes.
    struct Tiles : RunObserver {
        // Set from outside, because a local struct cannot use the variables of the function around
        // it.
        WebBoard* board = nullptr;
        std::vector<nlohmann::json> seen;
        void liveLine(const std::string&, const std::string&, const std::string&) override {
            nlohmann::json t = board->state()["slots"][0];
            seen.push_back({{"prompt", t["prompt"]}, {"live", t["live"]}});
        }
    } tiles;
    tiles.board = &board;
    RunOptions o;
    // The board comes before tiles: the state read in liveLine has to include the change that is
    // being reported, so the board must hear of it first.
    o.observers = {&board.observer(0), &tiles};
    RunResult r = runPlan(plan(R"(
[[group]]
name = "keypad"
  [[group.step]]
  name = "both keys"
  command = "kpd read"
  prompt = "Press VOLUME UP and POWER"
  keys = ["VOLUMEUP", "POWER"]
  poll_ms = 50
  timeout_ms = 3000
)"),
                          link_, o);
    EXPECT_EQ(stepOf(r, "keypad", "both keys")->verdict, Verdict::Passed) << stepOf(r, "keypad", "both keys")->reason;
    // Without this check an empty list would pass the loop unseen, and seen[0] would be read out
    // of range.
    ASSERT_FALSE(tiles.seen.empty());
    for (const auto& t : tiles.seen) EXPECT_EQ(t["prompt"], "Press VOLUME UP and POWER") << t.dump();
    // The first read already brought VOLUME UP, so the first live line names POWER alone.
    EXPECT_NE(tiles.seen[0]["live"].get<std::string>().find("keys still to press: POWER"), std::string::npos)
        << tiles.seen[0].dump();
}

TEST(Operator, TheVirtualOperatorAnswersAsItsFileSays) {
    TempDir tmp("operator");
    const std::string& root = tmp.path();
    std::filesystem::create_directories(root + "/virtual");
    // Four kinds of line: a comment, a "no", a word that is neither yes nor no, and a "yes". Case
    // does not matter in the match, as "Backlight" has to fit a question about the "backlight";
    // the vibrator fits no line and gets no answer.
    std::ofstream(root + "/" + VIRTUAL_OPERATOR) << "# comment\nno Backlight\nmaybe\nyes pattern\n";
    struct Case {
        const char* question;
        std::optional<bool> answer;
    } cases[] = {
        {"Is the backlight at full brightness?", false},
        {"Does the LCD show the test pattern?", true},
        {"Did the vibrator run?", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(virtualOperatorAnswer(root, c.question), c.answer) << c.question;
    // A folder without such a file gives no answer and is not an error.
    EXPECT_EQ(virtualOperatorAnswer(root + "/none", "Did the vibrator run?"), std::nullopt);
    // No fitting line: the plan's auto answer, when nobody is asked.
    TerminalDesk desk;
    OperatorAnswer a = confirmWith(desk, root, "h", "Did the vibrator run?", true);
    EXPECT_TRUE(a.answered && a.yes);
    EXPECT_EQ(a.by, "the plan's auto answer");
    // The file says no where the plan's auto answer says yes, and the file wins: auto is used only
    // when no line fits.
    a = confirmWith(desk, root, "h", "Is the backlight at full brightness?", true);
    EXPECT_TRUE(a.answered && !a.yes);
    EXPECT_EQ(a.by, "the virtual operator");
    // With no folder, nobody to ask and no auto answer, the question stays unanswered instead of
    // counting as a yes or a no.
    a = confirmWith(desk, "", "h", "Did the vibrator run?", std::nullopt);
    EXPECT_FALSE(a.answered);
}

TEST(Operator, APersonIsAskedUntilTheAnswerIsClear) {
    Pipe in;
    FILE* out = std::tmpfile();
    TerminalDesk desk;
    desk.ask = true;
    desk.inFd = in.fds[0];
    desk.out = out;
    desk.timeoutMs = 2000;
    // Both lines are in the pipe before the first question. "maybe" is turned down and the
    // question repeated; "  Y " then counts as yes in spite of its blanks and capital. Whatever is
    // read along with the first line must not be lost.
    in.write("maybe\n  Y \n");
    // The auto answer is no, yet the person's yes counts: somebody who can be asked comes before
    // the plan.
    OperatorAnswer a = confirmWith(desk, "", "handset3", "Is the LCD lit?", false);
    EXPECT_TRUE(a.answered && a.yes);
    EXPECT_EQ(a.by, "the operator");
    in.write("no\n");
    a = askOperator(desk, "", "Is the LCD lit?");
    EXPECT_TRUE(a.answered && !a.yes);
    // Every question starts on a new line, since the pipe echoes no typed text that would end the
    // one before. The brackets appear only with a handset name, and 2000 ms are shown as 2 s.
    EXPECT_EQ(contents(out), "\n[handset3] Is the LCD lit? [y/n, 2 s] please answer y or n\n[handset3] Is the LCD lit? "
                             "[y/n, 2 s] \nIs the LCD lit? [y/n, 2 s] ");
    std::fclose(out);
}

TEST(Operator, NoAnswerWithinTheTimeOutFailsTheQuestion) {
    Pipe in;
    FILE* out = std::tmpfile();
    // Filled by position: whether to ask, the input, the output and the time-out in milliseconds
    // come first, so reordering the fields of the desk would change what this line means.
    TerminalDesk desk{true, in.fds[0], out, 500, nullptr};
    auto t0 = std::chrono::steady_clock::now();
    OperatorAnswer a = askOperator(desk, "h", "Is the LCD lit?");
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_FALSE(a.answered);
    EXPECT_EQ(a.why, "no answer from the operator within 0.5 s");
    // The lower bound leaves 20 ms for rounding below the 500 ms asked for; the upper one is wide
    // enough for a busy machine and still shows a wait that took far too long.
    EXPECT_GE(ms, 480);
    EXPECT_LT(ms, 1500);
    ::close(in.fds[1]);
    // The number is free for reuse once closed, so it must not be kept as if it were still this
    // pipe's end.
    in.fds[1] = -1;
    // With the writing end closed, the read reports the end of input, which gets a reason of its
    // own and is not taken for a time-out.
    a = askOperator(desk, "h", "Is the LCD lit?");
    EXPECT_EQ(a.why, "no answer from the operator (end of input)");
    std::fclose(out);
}

TEST(Terminal, TheBannerHasColourOnlyWhereCodesAreWanted) {
    std::string plain = verdictBanner(Banner::Pass, false);
    EXPECT_EQ(plain.find('\033'), std::string::npos);
    EXPECT_EQ(std::count(plain.begin(), plain.end(), '\n'), 5);
    EXPECT_EQ(plain.substr(0, plain.find('\n')), "  ####    ###    ####   ####  ");
    std::string fail = verdictBanner(Banner::Fail, true);
    // Searching backwards from position 0 can match only there, so this asks whether the banner
    // starts with the colour code.
    EXPECT_EQ(fail.rfind("\033[1;97;41m", 0), 0u);
    EXPECT_NE(fail.find("  #####   ###   #####  #    "), std::string::npos) << fail;
    // An interrupted run has a banner of its own, in yellow.
    std::string stopped = verdictBanner(Banner::Interrupted, true);
    EXPECT_EQ(stopped.rfind("\033[1;30;43m", 0), 0u);
    // The 80 characters are the first row: two blanks, eleven letters of seven columns each with
    // their gap, and the line break.
    EXPECT_EQ(verdictBanner(Banner::Interrupted, false).substr(0, 80),
              "  #####  #   #  #####  #####  ####   ####   #   #  ####   #####  #####  ####   \n");
    // Not a terminal, NO_COLOR or TERM=dumb: no codes at all.
    FILE* f = std::tmpfile();
    EXPECT_FALSE(terminalCodes(fileno(f)));
    std::fclose(f);
    // A pseudo-terminal gives a real terminal to test with, even where the tests run without one.
    // O_NOCTTY keeps it from becoming the controlling terminal of the process.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    // The other end cannot be opened before this; granting and unlocking have to come first.
    ASSERT_EQ(::unlockpt(master), 0);
    int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(tty, 0);
    ::unsetenv("NO_COLOR");
    ::setenv("TERM", "xterm", 1);
    // The two variables are set just before, since the values inherited from the shell would
    // otherwise decide the result.
    EXPECT_TRUE(terminalCodes(tty));
    ::setenv("NO_COLOR", "1", 1);
    // TERM is still xterm here, so NO_COLOR alone turns the codes off. It is removed again before
    // the next check, which then rests on TERM=dumb.
    EXPECT_FALSE(terminalCodes(tty));
    ::unsetenv("NO_COLOR");
    ::setenv("TERM", "dumb", 1);
    EXPECT_FALSE(terminalCodes(tty));
    ::close(tty);
    ::close(master);
}
