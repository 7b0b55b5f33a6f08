// The plan runner against a fake agent: limits, polling, failure actions, teardown, lost links, Ctrl-C.
#include "station/plan/runner.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "station/base/exit_codes.h"
#include "station/base/interrupt.h"
#include "tests/station/station_fixture.h"

using namespace station;

namespace {

// Runs plans written inside the tests against a scripted fake agent and checks what the runner
// makes of the answers: verdicts, reasons, tries, notes and the exit code. The script is installed
// first, the plan then runs to its end, and some tests also count the requests the fake received,
// to prove what was really sent. Most scripts fall back on one set of usual answers and override a
// single command to make it fail, recover or hang up. Tests about time use wide margins so that a
// slow machine does not fail them.
const std::string kVersion = "Virelkan Version: Virelkan for android 2.3.7, Jan  5 2025 10:11:12 v0.3.1";

// The fake's usual answers: the version text for cmd 0/00, 0 for the trace switch, and for raw
// command N the result N - 100 (so a plan picks its answer by the command number).
fake::Answer usual(const fake::Request& r) {
    // This case must come before the next one, which takes all other requests of command 0. The
    // payload is tested for being empty before its first byte is read.
    if (r.cmd == 0 && !r.payload.empty() && r.payload[0] == 0) return fake::versionAnswer(kVersion);
    if (r.cmd == 0) return fake::Answer{0, {}};
    // The payload has as many bytes as the result says: command 102 answers 2 with the bytes ab
    // ab. Commands from 1 to 99 get -1, which is why the plans use 5 for a step that fails.
    if (r.cmd >= 100) return fake::Answer{static_cast<int32_t>(r.cmd) - 100, std::vector<uint8_t>(r.cmd - 100, 0xab)};
    return fake::Answer{-1, {}};
}

// Payload {2} switches the trace off and {1} switches it on; each match adds 1.
int tracesOff(const std::vector<fake::Request>& reqs) {
    int n = 0;
    for (const auto& r : reqs) n += r.cmd == 0 && r.payload == std::vector<uint8_t>{2};
    return n;
}

// Milliseconds since t on the steady clock, which does not jump when the system time is set.
double ms(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

TEST_F(StationTest, StepsPassOnlyWhenResultAndEveryLimitHold) {
    connect([](const fake::Request& r, int) { return usual(r); });
    station::Plan p = plan(R"(
[[group]]
name = "g"
  [[group.step]]
  name = "version ok"
  command = "version"
  limits = { text = { contains = "Virelkan Version:" }, release = { equals = "2.3.7" } }
  [[group.step]]
  name = "version wrong release"
  command = "version"
  limits = { release = { equals = "4.0" } }
  [[group.step]]
  name = "result in range"
  command = "raw"
  args = [103]
  limits = { result = { in_range = [1, 3] } }
  [[group.step]]
  name = "result too low"
  command = "raw"
  args = [101]
  limits = { result = { min = 2 } }
  [[group.step]]
  name = "expected result"
  command = "raw"
  args = [102]
  expect_result = 3
  [[group.step]]
  name = "agent failure"
  command = "raw"
  args = [5]
  [[group.step]]
  name = "hex equals"
  command = "raw"
  args = [102]
  limits = { hex = { equals = "ab ab" } }
  [[group.step]]
  name = "optional failure"
  command = "raw"
  args = [5]
  required = false
)");
    RunResult r = run(p);
    // Each reason follows from the command number: 101 answers 1, below the minimum of 2; 102
    // answers 2 where 3 is expected; 103 answers 3, which still passes because the upper end of a
    // range is included.
    struct Want {
        const char* step;
        Verdict verdict;
        const char* reason;
    } wants[] = {
        {"version ok", Verdict::Passed, ""},
        {"version wrong release", Verdict::Failed, "release = \"2.3.7\", expected \"4.0\""},
        {"result in range", Verdict::Passed, ""},
        {"result too low", Verdict::Failed, "result = 1, expected at least 2"},
        {"expected result", Verdict::Failed, "result 2, expected 3"},
        {"agent failure", Verdict::Failed, "the agent answered -1"},
        {"hex equals", Verdict::Passed, ""},
        {"optional failure", Verdict::Failed, "the agent answered -1"},
    };
    for (const auto& w : wants) {
        // Stops at a missing step, since the pointer is used right after.
        const StepResult* s = stepOf(r, "g", w.step);
        ASSERT_NE(s, nullptr) << w.step;
        EXPECT_EQ(s->verdict, w.verdict) << w.step;
        EXPECT_EQ(s->reason, w.reason) << w.step;
        // Without poll_ms a failing step is not tried again.
        EXPECT_EQ(s->tries, 1) << w.step;
    }
    EXPECT_EQ(r.verdict, Verdict::Failed);
    EXPECT_EQ(r.exitCode, EXIT_FAILED);
}

TEST_F(StationTest, OnlyRequiredStepsDecideThePlan) {
    connect([](const fake::Request& r, int) { return usual(r); });
    RunResult r = run(plan(R"(
[[group]]
name = "g"
  [[group.step]]
  name = "fine"
  command = "version"
  [[group.step]]
  name = "optional failure"
  command = "raw"
  args = [5]
  required = false
)"));
    // The step keeps its failed verdict in the result; it is only left out when the plan's verdict
    // is decided.
    EXPECT_EQ(stepOf(r, "g", "optional failure")->verdict, Verdict::Failed);
    EXPECT_EQ(r.verdict, Verdict::Passed);
    EXPECT_EQ(r.exitCode, EXIT_OK);
}

TEST_F(StationTest, PollingRepeatsUntilTheStepPasses) {
    // Answers -1 to the first three tries of command 7, then 0.
    connect([](const fake::Request& r, int) {
        // Static, so that the count survives from one request to the next without a capture.
        static int tries = 0;
        if (r.cmd == 7) return fake::Answer{++tries > 3 ? 0 : -1, {}};
        return usual(r);
    });
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = run(plan(R"(
[[group]]
name = "g"
  [[group.step]]
  name = "scan"
  command = "raw"
  args = [7]
  expect_result = 0
  poll_ms = 150
  timeout_ms = 3000
)"));
    double took = ms(t0);
    const StepResult* s = stepOf(r, "g", "scan");
    EXPECT_EQ(s->verdict, Verdict::Passed) << s->reason;
    EXPECT_EQ(s->tries, 4);
    // Four tries have three waits of 150 ms between them, so 450 ms. 10 ms are allowed below that
    // for timer rounding and a second above it for a slow machine.
    EXPECT_GE(took, 3 * 150 - 10);
    EXPECT_LT(took, 3 * 150 + 1000);
}

TEST_F(StationTest, PollingGivesUpAtTheTimeOut) {
    connect([](const fake::Request& r, int) { return usual(r); });
    RunResult r = run(plan(R"(
[[group]]
name = "g"
  [[group.step]]
  name = "never"
  command = "raw"
  args = [5]
  poll_ms = 100
  timeout_ms = 600
)"));
    const StepResult* s = stepOf(r, "g", "never");
    EXPECT_EQ(s->verdict, Verdict::Failed);
    // The seconds in the reason differ from run to run, so only the text up to them is compared.
    EXPECT_NE(s->reason.find("the agent answered -1 (still failing after"), std::string::npos) << s->reason;
    // Tries every 100 ms from 0 to 600 make 7 at most; fewer are accepted when the machine is
    // slow.
    EXPECT_GE(s->tries, 4);
    EXPECT_LE(s->tries, 7);
    EXPECT_GE(s->seconds, 0.45);
    EXPECT_LT(s->seconds, 1.5);
}

TEST_F(StationTest, RetryRunsTheWholeGroupAgain) {
    // Command 8 fails on its first two requests only.
    connect([](const fake::Request& r, int) {
        // The count goes on across the group's attempts, since each attempt sends command 8 once:
        // the first two fail and the third passes.
        static int tries = 0;
        if (r.cmd == 8) return fake::Answer{++tries > 2 ? 0 : -1, {}};
        return usual(r);
    });
    RunResult r = run(plan(R"(
[[group]]
name = "flaky"
on_failure = "retry"
retries = 3
  [[group.step]]
  name = "open"
  command = "trace"
  args = ["on"]
  [[group.step]]
  name = "read"
  command = "raw"
  args = [8]
  [[group.step]]
  name = "close"
  command = "trace"
  args = ["off"]
[[group]]
name = "hopeless"
on_failure = "retry"
retries = 1
  [[group.step]]
  name = "bad"
  command = "raw"
  args = [5]
  [[group.step]]
  name = "after bad"
  command = "version"
)"));
    ASSERT_EQ(r.groups.size(), 2u);
    // Three attempts are used of the four allowed, the first one plus three retries; no more are
    // made once the group passes.
    EXPECT_EQ(r.groups[0].attempts, 3);
    EXPECT_EQ(r.groups[0].verdict, Verdict::Passed);
    // The step's result is the one from the last attempt.
    EXPECT_EQ(stepOf(r, "flaky", "read")->attempt, 3);
    EXPECT_EQ(r.groups[1].attempts, 2);
    EXPECT_EQ(r.groups[1].verdict, Verdict::Failed);
    // A failed step ends its attempt, so the steps after it are not run, even in the last attempt.
    EXPECT_EQ(stepOf(r, "hopeless", "after bad")->verdict, Verdict::Skipped);
    EXPECT_EQ(stepOf(r, "hopeless", "after bad")->reason, "not run: step \"bad\" failed");
    // open and close ran on every attempt of the first group: 3 + 3 requests, + 2 of command 5.
    auto reqs = requests();
    // Counted from what the fake received, because the result holds only the last attempt of each
    // step.
    int opens = 0, fives = 0;
    for (const auto& q : reqs) {
        opens += q.cmd == 0 && q.payload == std::vector<uint8_t>{1};
        fives += q.cmd == 5;
    }
    EXPECT_EQ(opens, 3);
    EXPECT_EQ(fives, 2);
    // A note is written only when the group will run again: two for flaky and one for hopeless,
    // whose second failure is final.
    ASSERT_EQ(r.notes.size(), 3u);
    EXPECT_EQ(r.notes[0], "group \"flaky\" attempt 1 of 4 failed at \"read\" (the agent answered -1); running the group again");
    EXPECT_EQ(r.exitCode, EXIT_FAILED);
}

TEST_F(StationTest, StopSkipsTheRestButTheTeardownRuns) {
    connect([](const fake::Request& r, int) { return usual(r); });
    RunResult r = run(plan(R"(
[[group]]
name = "first"
on_failure = "stop"
  [[group.step]]
  name = "bad"
  command = "raw"
  args = [5]
  [[group.step]]
  name = "next"
  command = "version"
[[group]]
name = "second"
  [[group.step]]
  name = "later"
  command = "version"
)" + std::string(kTraceOffTeardown)));
    // The step after the failure in the same group is skipped as well, not just the later groups.
    EXPECT_EQ(stepOf(r, "first", "next")->verdict, Verdict::Skipped);
    EXPECT_EQ(stepOf(r, "second", "later")->verdict, Verdict::Skipped);
    EXPECT_EQ(stepOf(r, "second", "later")->reason, "not run: the plan stopped after group \"first\" failed");
    EXPECT_EQ(stepOf(r, "teardown", "trace off")->verdict, Verdict::Passed);
    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);  // the failing step and the teardown, nothing else
    EXPECT_EQ(tracesOff(reqs), 1);
    EXPECT_EQ(r.exitCode, EXIT_FAILED);
}

TEST_F(StationTest, ALostConnectionFailsTheStepAndTheRunGoesOnWhenTheAgentIsBack) {
    // The first request of command 9 gets no answer: the fake hangs up, then reconnects.
    connect([](const fake::Request& r, int) {
        // Only the first request of command 9 is dropped, so the agent answers normally once it is
        // back.
        static bool dropped = false;
        if (r.cmd == 9 && !dropped) {
            dropped = true;
            // The true at the end makes the fake hang up instead of answering.
            return fake::Answer{0, {}, true};
        }
        return usual(r);
    });
    RunResult r = run(plan(R"(
[[group]]
name = "g"
  [[group.step]]
  name = "dropped"
  command = "raw"
  args = [9]
  [[group.step]]
  name = "after"
  command = "version"
)" + std::string(kTraceOffTeardown)));
    const StepResult* s = stepOf(r, "g", "dropped");
    EXPECT_EQ(s->verdict, Verdict::Failed);
    EXPECT_TRUE(s->linkLost);
    // The link broke before a single byte of the answer had arrived, hence 0 of 4.
    EXPECT_EQ(s->reason, "the connection to the agent was lost during the step: connection lost after 0 of 4 bytes");
    EXPECT_EQ(stepOf(r, "g", "after")->verdict, Verdict::Passed);
    EXPECT_EQ(stepOf(r, "teardown", "trace off")->verdict, Verdict::Passed);
    ASSERT_EQ(r.notes.size(), 2u);
    EXPECT_EQ(r.notes[0], "connection to the agent lost during \"dropped\"; waiting up to 3.00 s for it to reconnect");
    // The waiting time varies, so only the start of the note is compared; a backward search from 0
    // matches nowhere else.
    EXPECT_EQ(r.notes[1].rfind("the agent reconnected after ", 0), 0u) << r.notes[1];
    // The first connection and one reconnect; a second loss would make it three.
    EXPECT_EQ(link_.connections(), 2);
    // A link that came back leaves an ordinary failure; the exit code for a lost link is for an
    // agent that stays away.
    EXPECT_EQ(r.exitCode, EXIT_FAILED);
}

TEST_F(StationTest, AnAgentThatDoesNotComeBackEndsTheRun) {
    connect([](const fake::Request& r, int) {
        if (r.cmd == 9) return fake::Answer{0, {}, true};
        return usual(r);
    });
    // Must be set before the run, which meets the hang-up at its first step.
    link_.setReconnects(false);
    RunResult r = run(plan(R"(
[[group]]
name = "g"
  [[group.step]]
  name = "dropped"
  command = "raw"
  args = [9]
  [[group.step]]
  name = "after"
  command = "version"
)" + std::string(kTraceOffTeardown)));
    EXPECT_EQ(stepOf(r, "g", "after")->reason, "not run: the agent is gone");
    // The teardown, which runs after a stop or an interrupt, is skipped here because there is no
    // agent to send it to.
    EXPECT_EQ(stepOf(r, "teardown", "trace off")->verdict, Verdict::Skipped);
    // The exit code names the lost link while the verdict stays a plain failure.
    EXPECT_EQ(r.exitCode, EXIT_LINK_LOST);
    EXPECT_EQ(r.verdict, Verdict::Failed);
}

TEST_F(StationTest, CtrlCFailsTheRunningStepAndTheTeardownStillRuns) {
    connect([](const fake::Request& r, int) { return usual(r); });
    // The interrupt comes from a second thread because the run blocks this one. After 400 ms the
    // step has polled a few times and is far from its limit of 20 s.
    std::thread press([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        requestInterrupt();
    });
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = run(plan(R"(
[[group]]
name = "g"
  [[group.step]]
  name = "waiting"
  command = "raw"
  args = [5]
  poll_ms = 100
  timeout_ms = 20000
  [[group.step]]
  name = "next"
  command = "version"
)" + std::string(kTraceOffTeardown)));
    // Joined before the checks; destroying a thread that has not been joined would end the whole
    // process.
    press.join();
    // Far below the step's 20 s, so the interrupt ended the polling and not the time out.
    EXPECT_LT(ms(t0), 3000);
    const StepResult* s = stepOf(r, "g", "waiting");
    EXPECT_EQ(s->verdict, Verdict::Interrupted);
    // The reason of the last failed try is kept in brackets, so the record still shows what the
    // step was waiting for.
    EXPECT_EQ(s->reason, "interrupted (the agent answered -1)");
    EXPECT_EQ(stepOf(r, "g", "next")->reason, "not run: interrupted");
    EXPECT_EQ(stepOf(r, "teardown", "trace off")->verdict, Verdict::Passed);
    // The teardown's request really reached the agent, and just once, although the interrupt had
    // already been raised.
    EXPECT_EQ(tracesOff(requests()), 1);
    // An interrupt has a verdict and an exit code of its own, so the run does not count as an
    // ordinary failure.
    EXPECT_EQ(r.verdict, Verdict::Interrupted);
    EXPECT_EQ(r.exitCode, EXIT_INTERRUPTED);
}
