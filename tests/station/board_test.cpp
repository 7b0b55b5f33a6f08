// The live board of several handsets, and how many handsets this machine allows.
#include "station/console/board.h"

#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "station/console/progress.h"
#include "station/handsets/handsets.h"

using namespace station;

TEST(Board, OneLinePerHandsetRedrawnInPlace) {
    FILE* out = std::tmpfile();
    // The 3 is the number of steps shown as "of 3", and the last number is the height of the
    // terminal, here enough for all three lines.
    Board b(out, {"SN1", "SN2", "SN3"}, 3, 24);
    b.update(0, "[core] version: running", false, false);
    b.update(0, "[core] version: passed", true, false);
    // The first flag marks a step as done and the second marks it as failed. This failure must
    // still show on SN2's line after its next step begins.
    b.update(1, "[core] version: FAILED", true, true);
    b.update(1, "[wifi] wifi scan: polling 1.50 s", false, false);
    b.finish(0, Verdict::Passed);
    b.update(2, "[core] version: running", false, false);
    b.finish(2, Verdict::Interrupted);
    b.close();
    // A running handset counts the step in hand: SN2 has one done and one under way, hence 2. A
    // finished handset counts only completed steps, so SN3, interrupted during its first, stays at
    // 0.
    EXPECT_EQ(b.lines(), (std::vector<std::string>{
                             "SN1              step   1 of 3   PASSED",
                             "SN2              step   2 of 3   [wifi] wifi scan: polling 1.50 s  1 FAILED so far",
                             "SN3              step   0 of 3   INTERRUPTED"}));
    std::fflush(out);
    std::rewind(out);
    std::string drawn;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) drawn.append(buf, n);
    std::fclose(out);
    // Every draw after the first goes back up over the board instead of adding lines.
    size_t draws = 0, ups = 0;
    // Each draw begins by returning to the line start, erasing it and writing SN1, so this text
    // marks one draw. The sequence counted next moves the cursor up 3 lines, the height of the
    // board.
    for (size_t at = drawn.find("\r\033[KSN1"); at != std::string::npos; at = drawn.find("\r\033[KSN1", at + 1)) ++draws;
    for (size_t at = drawn.find("\033[3A"); at != std::string::npos; at = drawn.find("\033[3A", at + 1)) ++ups;
    // The exact number of draws is left open; what must hold is that each one but the first has
    // its move up.
    EXPECT_GE(draws, 2u);
    EXPECT_EQ(ups, draws - 1);
    // A finished handset's verdict in its colour: an interrupted run in yellow, as its banner.
    EXPECT_NE(drawn.find("step   1 of 3   \033[1;32mPASSED\033[0m"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("step   0 of 3   \033[1;33mINTERRUPTED\033[0m"), std::string::npos) << drawn;
}

// The step lines an operator reads: FAILED in red, passed in green, plain without codes.
TEST(Progress, VerdictsInColourOnlyOnATerminal) {
    // Whether the output is a terminal is passed in, since the temporary file never is one and the
    // coloured form could not be tested otherwise.
    for (bool terminal : {true, false}) {
        FILE* out = std::tmpfile();
        Progress p(out, terminal, "", nullptr);
        StepResult failed, passed;
        failed.verdict = Verdict::Failed;
        passed.verdict = Verdict::Passed;
        p.stepDone(failed, "[core] raw: FAILED (0.01 s): the agent answered -1");
        p.stepDone(passed, "[core] version: passed (0.01 s)");
        std::fflush(out);
        std::rewind(out);
        std::string text;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
        std::fclose(out);
        if (terminal) {
            EXPECT_NE(text.find("[core] raw: \033[1;31mFAILED\033[0m (0.01 s)"), std::string::npos) << text;
            EXPECT_NE(text.find("[core] version: \033[1;32mpassed\033[0m (0.01 s)"), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "[core] raw: FAILED (0.01 s): the agent answered -1\n[core] version: passed (0.01 s)\n");
        }
    }
}

TEST(Board, HandsetsBeyondTheTerminalAreCounted) {
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) ids.push_back("SN" + std::to_string(i));
    Board b(std::tmpfile(), ids, 5, 10);
    // Every tenth handset fails, 10 of the 100. Ten rows leave 9 lines: 8 handsets and the count.
    // SN0 to SN7 hold 1 failure and 7 passes, so the other 92 are 83 passed and 9 not.
    for (size_t i = 0; i < 100; ++i) b.finish(i, i % 10 ? Verdict::Passed : Verdict::Failed);
    auto lines = b.lines();
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines.back(), "... and 92 more: 0 running, 83 passed, 9 not passed");
}

TEST(HandsetLimit, FollowsTheMachinesLimits) {
    std::string why;
    EXPECT_GE(handsetLimit(&why), MIN_HANDSET_LIMIT) << why;
    // In a child with few descriptors the limit comes down with them, and says why.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    // The limit is lowered in a child because it would otherwise stay lowered for every later test
    // in this process. The child leaves by _exit, so it neither returns into the test runner nor
    // runs its exit handlers.
    if (pid == 0) {
        struct rlimit low = {200, 200};
        ::setrlimit(RLIMIT_NOFILE, &low);
        std::string w;
        std::string got = std::to_string(handsetLimit(&w)) + " " + w;
        (void)!::write(fds[1], got.data(), got.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    char buf[256] = {0};
    // The parent has closed its own writing end, so a child that dies silently ends this read with
    // 0 instead of leaving it waiting. One byte is kept back so that the zeroed buffer stays
    // terminated.
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf), "17 open files (ulimit -n 200) allow 17");
}
