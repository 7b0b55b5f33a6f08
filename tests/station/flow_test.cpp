// Flow control and selection in a plan run: skip, needs, retry delay, --only / --skip, included
// plans with limit overrides, and measurements shown in the plan's own form.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "station/base/exit_codes.h"
#include "station/results/report.h"
#include "tests/station/station_fixture.h"
#include "tests/support/temp_dir.h"
#include "tests/station/plan_files.h"

using namespace station;

namespace {

// Command 0 answers 0, command 5 fails, commands from 100 answer N - 100; what was asked is kept.
fake::Answer answers(const fake::Request& r) {
    if (r.cmd == 0) return fake::Answer{0, {}};
    if (r.cmd >= 100) return fake::Answer{static_cast<int32_t>(r.cmd) - 100, {}};
    return fake::Answer{-1, {}};
}

int asked(const std::vector<fake::Request>& reqs, uint8_t cmd) {
    int n = 0;
    for (const auto& r : reqs) n += r.cmd == cmd;
    return n;
}

// Every step of the run as "GROUP/STEP:verdict", the teardown last.
std::vector<std::string> verdicts(const RunResult& r) {
    std::vector<std::string> out;
    for (const auto& g : r.groups)
        for (const auto& s : g.steps) out.push_back(s.group + "/" + s.name + ":" + verdictName(s.verdict));
    for (const auto& s : r.teardown) out.push_back("teardown/" + s.name + ":" + verdictName(s.verdict));
    return out;
}

// As the tests below show, group a holds "bad" (command 5) and "after bad" (101), group b holds
// "open" (102) and "read" (103), and the teardown switches the trace off.
const std::string kTwoGroups = planText("two_groups.toml");

}  // namespace

TEST_F(StationTest, SkipEndsTheGroupAndTheRunGoesOn) {
    connect([](const fake::Request& r, int) { return answers(r); });
    RunResult r = run(plan(kTwoGroups));
    EXPECT_EQ(verdicts(r), (std::vector<std::string>{"a/bad:failed", "a/after bad:skipped", "b/open:passed",
                                                     "b/read:passed", "teardown/trace off:passed"}));
    EXPECT_EQ(stepOf(r, "a", "after bad")->reason, "not run: step \"bad\" failed");
    // The verdict alone says what was reported; the count shows that the skipped step's command
    // never went to the agent.
    EXPECT_EQ(asked(requests(), 101), 0);
    // One failed step decides the exit code, though group b and the teardown passed.
    EXPECT_EQ(r.exitCode, EXIT_FAILED);
}

TEST_F(StationTest, AStepWhosePrerequisiteFailedIsSkippedAtOnce) {
    // "key pressed" would poll for 15 s; "later" needs a step of another group, and the teardown
    // step needs one that passed.
    connect([](const fake::Request& r, int) { return answers(r); });
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = run(plan(R"(
[[group]]
name = "keys"
  [[group.step]]
  name = "keypad open"
  command = "raw"
  args = [5]
  [[group.step]]
  name = "key pressed"
  command = "raw"
  args = [6]
  poll_ms = 200
  timeout_ms = 15000
  needs = "keypad open"
  [[group.step]]
  name = "independent"
  command = "raw"
  args = [100]
[[group]]
name = "other"
  [[group.step]]
  name = "later"
  command = "raw"
  args = [101]
  needs = "keys/key pressed"
  [[group.step]]
  name = "fine"
  command = "raw"
  args = [102]
  needs = "keys/independent"
[[teardown]]
name = "close"
command = "trace"
args = ["off"]
needs = "keys/independent"
)"));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A run that polled "key pressed" until its timeout would take 15 s, so a bound of 2 s tells
    // the two apart and leaves room for a slow machine.
    EXPECT_LT(took, 2.0);
    EXPECT_EQ(verdicts(r), (std::vector<std::string>{"keys/keypad open:failed", "keys/key pressed:skipped",
                                                     "keys/independent:passed", "other/later:skipped",
                                                     "other/fine:passed", "teardown/close:passed"}));
    // A bare name in needs means a step of the same group: "keypad open" is reported as
    // "keys/keypad open". A skipped step counts as unmet too, so the skip passes on to "later" in
    // the other group.
    EXPECT_EQ(stepOf(r, "keys", "key pressed")->reason, "not run: it needs \"keys/keypad open\", which failed");
    EXPECT_EQ(stepOf(r, "other", "later")->reason, "not run: it needs \"keys/key pressed\", which was skipped");
    EXPECT_EQ(asked(requests(), 6), 0);
    EXPECT_EQ(asked(requests(), 101), 0);
    EXPECT_EQ(r.verdict, Verdict::Failed);
}

TEST_F(StationTest, RetryWaitsItsDelayBetweenAttempts) {
    std::vector<std::chrono::steady_clock::time_point> at;
    connect([&at](const fake::Request& r, int) {
        // The time is taken when the request reaches the script, so a gap holds the delay and the
        // station's own work between two attempts.
        if (r.cmd == 5) at.push_back(std::chrono::steady_clock::now());
        return answers(r);
    });
    RunResult r = run(plan(R"(
[[group]]
name = "flaky"
on_failure = "retry"
retries = 2
retry_delay_ms = 400
  [[group.step]]
  name = "bad"
  command = "raw"
  args = [5]
)"));
    // retries counts the runs after the first: 1 + 2 = 3 attempts, which give the two gaps
    // measured below.
    ASSERT_EQ(at.size(), 3u);
    for (size_t i = 1; i < at.size(); ++i) {
        double gap = std::chrono::duration<double, std::milli>(at[i] - at[i - 1]).count();
        // The delay is 400 ms; 10 ms of slack below allow for timing, and a second above for a
        // slow machine. The gap at index i comes before attempt i + 1.
        EXPECT_GE(gap, 390) << "attempt " << i + 1;
        EXPECT_LT(gap, 1400) << "attempt " << i + 1;
    }
    EXPECT_EQ(r.groups[0].attempts, 3);
    EXPECT_EQ(r.notes[0], "group \"flaky\" attempt 1 of 3 failed at \"bad\" (the agent answered -1); running the "
                          "group again in 0.40 s");
}

TEST_F(StationTest, OnlyAndSkipSelectStepsAndTheTeardownAlwaysRuns) {
    // An empty only selects the whole plan, and skip wins over only: with a and b/read chosen and
    // a/bad skipped, 101 and 103 are left. There "after bad" does run, since nothing failed before
    // it. With b/open skipped, 5 fails, so 101 is not asked and 103 still is.
    struct Case {
        std::vector<std::string> only, skip;
        std::vector<std::string> ran;  // the raw commands asked, in order
        Verdict verdict;
    } cases[] = {
        {{"b"}, {}, {"102", "103"}, Verdict::Passed},
        {{"b/read"}, {}, {"103"}, Verdict::Passed},
        {{}, {"a"}, {"102", "103"}, Verdict::Passed},
        {{"a", "b/read"}, {"a/bad"}, {"101", "103"}, Verdict::Passed},
        {{}, {"b/open"}, {"5", "103"}, Verdict::Failed},
        {{}, {"a", "b"}, {}, Verdict::Failed},  // a run that ran no step is no pass
    };
    for (const auto& c : cases) {
        // A new link for each row, so its list of requests holds that row's run alone.
        ScriptedTransport link;
        link.setScript([](const fake::Request& r, int) { return answers(r); });
        RunOptions o;
        o.only = c.only;
        o.skip = c.skip;
        RunResult r = runPlan(plan(kTwoGroups), link, o);
        std::vector<std::string> ran;
        // Leaves out command 0, so that the list holds the raw steps only; the teardown is checked
        // by its verdict instead.
        for (const auto& q : link.requests())
            if (q.cmd != 0) ran.push_back(std::to_string(q.cmd));
        SCOPED_TRACE(testing::PrintToString(c.only) + " / " + testing::PrintToString(c.skip));
        EXPECT_EQ(ran, c.ran);
        EXPECT_EQ(r.teardown.at(0).verdict, Verdict::Passed);
        EXPECT_EQ(r.verdict, c.verdict);
        if (c.ran.empty()) {
            EXPECT_EQ(r.exitCode, EXIT_FAILED);
            EXPECT_EQ(r.notes, (std::vector<std::string>{"no step of the plan ran (--only and --skip left none)"}));
        }
    }
    Plan p = plan(kTwoGroups);
    std::string why;
    EXPECT_TRUE(checkSelectors(p, {"a", "b/read"}, "--only", &why)) << why;
    // Group b exists but has no step "reed", and that is enough to refuse the selector. The
    // message names the option it came from and lists the groups there are.
    EXPECT_FALSE(checkSelectors(p, {"b/reed"}, "--skip", &why));
    EXPECT_EQ(why, "--skip b/reed: the plan has no group or step of that name (write GROUP or GROUP/STEP; its "
                   "groups: a, b)");
}

TEST(PlanInclude, AVariantIncludesAPlanAndOverridesItsLimits) {
    TempDir tmp("include");
    const std::string& dir = tmp.path();
    std::filesystem::create_directories(dir + "/variants");
    std::ofstream(dir + "/base.toml") << R"(
name = "base"
[[group]]
name = "bus"
  [[group.step]]
  name = "id register"
  command = "i2c read"
  args = [2, 0x48, 0]
  limits = { value = { equals = 0x5A }, result = { equals = 2 } }
[[group]]
name = "wifi"
  [[group.step]]
  name = "lab access point"
  command = "wifi find"
  args = ["001122334455"]
  limits = { present = { equals = true }, level = { min = -70 } }
[[teardown]]
name = "wifi close"
command = "wifi close"
)";
    // The include path is relative to the including file: from variants/ the ".." leads back to
    // base.toml. The variant changes limits by GROUP/STEP and adds a group whose step needs one
    // from the included plan.
    std::ofstream(dir + "/variants/lite.toml") << R"(
include = "../base.toml"
name = "lite"
[limits."wifi/lab access point"]
level = { min = -60 }
[limits."bus/id register"]
value = { in_range = [0x50, 0x5F] }
[[group]]
name = "extra"
  [[group.step]]
  name = "version"
  command = "version"
  needs = "wifi/lab access point"
)";
    std::ofstream(dir + "/loop.toml") << "include = \"loop.toml\"\n";
    Plan p;
    std::string why;
    ASSERT_TRUE(loadPlan(dir + "/variants/lite.toml", &p, &why)) << why;
    EXPECT_EQ(p.name, "lite");
    // The two included groups come first, in their own order, and the variant's "extra" follows.
    ASSERT_EQ(p.groups.size(), 3u);
    // An override replaces the limit of the one measurement it names: value turns from equal to
    // 0x5A into a range, while result = 2 stays as the base plan has it. In the same way level
    // moves from -70 to -60 below and present is kept.
    EXPECT_EQ(describeLimits(p.groups[0].steps[0].limits), "result = 2, value in 0x50..0x5F");
    EXPECT_EQ(describeLimits(p.groups[1].steps[0].limits), "present = true, level >= -60");
    EXPECT_EQ(p.groups[2].steps[0].needs, "wifi/lab access point");
    // The variant has no teardown of its own; this one comes from the included plan.
    ASSERT_EQ(p.teardown.size(), 1u);
    EXPECT_FALSE(loadPlan(dir + "/loop.toml", &p, &why));
    EXPECT_EQ(why, dir + "/loop.toml:1:11: \"include\": " + dir + "/loop.toml includes itself (through the plans it includes)");
}

TEST_F(StationTest, MeasurementsShowTheirUnitsAndThePlansForm) {
    // i2c read answers register 0x5B; wifi find answers one access point at -75 dBm.
    connect([](const fake::Request& r, int) {
        if (r.cmd == 17) return fake::Answer{2, {0x00, 0x5B}};
        // Result 10 is the number of data bytes: six of address, then the level as four bytes, low
        // byte first. B5 FF FF FF is 0xFFFFFFB5, which as a signed number is 181 - 256 = -75.
        if (r.cmd == 16) return fake::Answer{10, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xB5, 0xFF, 0xFF, 0xFF}};
        return answers(r);
    });
    RunResult r = run(plan(R"(
[[group]]
name = "g"
  [[group.step]]
  name = "id"
  command = "i2c read"
  args = [2, 0x48, 0]
  limits = { value = { equals = 0x5A } }
  [[group.step]]
  name = "ap"
  command = "wifi find"
  args = ["001122334455"]
  limits = { level = { min = -70 } }
)"));
    // The plan wrote its limit as 0x5A, so the measured value is shown in hexadecimal too; the
    // level's limit is decimal, and so is its value.
    EXPECT_EQ(stepOf(r, "g", "id")->reason, "value = 0x5B, expected = 0x5A");
    EXPECT_EQ(stepOf(r, "g", "ap")->reason, "level = -75 dBm, expected at least -70");
    std::string table = summaryTable(r);
    EXPECT_NE(table.find("value=0x5B"), std::string::npos) << table;
    EXPECT_NE(table.find("value = 0x5A"), std::string::npos) << table;
    EXPECT_NE(table.find("level=-75 dBm"), std::string::npos) << table;
    nlohmann::json j = toJson(r);
    EXPECT_EQ(j["groups"][0]["steps"][1]["units"], (nlohmann::json{{"level", "dBm"}}));
    // JSON has no hexadecimal numbers, so the report carries the limit in the plan's form as a
    // text.
    EXPECT_EQ(j["groups"][0]["steps"][0]["limits"][0]["as_written"], "value = 0x5A");
}
