// The station never crashes and never reports a failure as a pass: foreign bytes in reports,
// runs that never reached the agent, a link out of step, and signals.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

#include "station/base/exit_codes.h"
#include "station/base/text.h"
#include "station/base/interrupt.h"
#include "station/results/report.h"
#include "tests/station/station_fixture.h"
#include "tests/station/xml_reader.h"
#include "tests/support/temp_dir.h"
#include "tests/station/plan_files.h"

using namespace station;

namespace {

const std::string kOneVersionStep = planText("one_version_step.toml");

fake::Answer versionOr(const fake::Request& r, const std::string& text) {
    if (r.cmd == 0 && r.payload == std::vector<uint8_t>{0}) return fake::versionAnswer(text);
    return fake::Answer{0, {}};
}

std::string junitOk(const RunResult& r, Element* root) {
    std::string why;
    return XmlReader(toJUnit(r)).read(root, &why) ? std::string() : why;
}

}  // namespace

// Texts from the agent and from the command line that XML and JSON cannot carry as they are.
TEST_F(StationTest, ForeignBytesAreKeptVisibleInEveryReport) {
    struct Case {
        const char* what;
        std::string text;     // the agent's version text
        std::string escaped;   // how the JSON report keeps it
        std::string measured;  // how the JUnit report shows it
    } cases[] = {
        {"a byte that is not UTF-8", "Virelkan \xff v1", "Virelkan \\xff v1", "text=\"Virelkan \\\\xff v1\""},
        {"a cut UTF-8 sequence", "Virelkan \xc3", "Virelkan \\xc3", "text=\"Virelkan \\\\xc3\""},
        {"characters XML forbids", "Virelkan \x01 \xef\xbf\xbe \xef\xbf\xbf", "Virelkan \x01 \xef\xbf\xbe \xef\xbf\xbf",
         "text=\"Virelkan \\u0001 \\uFFFE \\uFFFF\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connect([&](const fake::Request& r, int) { return versionOr(r, c.text); });
        Plan p = plan(kOneVersionStep);
        p.file = "plans/fact\xf6ry.toml";  // a file name in Latin-1
        RunResult r = run(p);
        EXPECT_EQ(stepOf(r, "core", "agent version")->verdict, Verdict::Passed);

        nlohmann::json j;
        ASSERT_NO_THROW(j = nlohmann::json::parse(toJson(r).dump()));
        EXPECT_EQ(j["plan_file"], "plans/fact\\xf6ry.toml");
        EXPECT_EQ(j["groups"][0]["steps"][0]["value"]["text"], c.escaped);
        EXPECT_EQ(j["notes"].back(), "some texts held bytes that are not UTF-8; they are written as \\xNN");
        Element root;
        EXPECT_EQ(junitOk(r, &root), "");
        std::string out = root.all("testsuite")[0]->all("system-out")[0]->text;
        EXPECT_NE(out.find("measured: " + c.measured + "\n"), std::string::npos) << out;
    }
}

TEST_F(StationTest, AFailedLimitOnForeignTextSaysWhatItMeasured) {
    connect([](const fake::Request& r, int) { return versionOr(r, "Vir\xffkan"); });
    RunResult r = run(plan(kOneVersionStep));
    EXPECT_EQ(stepOf(r, "core", "agent version")->reason, "text = \"Vir\\\\xffkan\", expected to contain \"Virelkan\"");
    TempDir dir("foreign");
    std::string why;
    ASSERT_TRUE(writeReports(r, dir.path(), &why)) << why;
    std::ifstream in(dir.path() + "/results.json");
    nlohmann::json parsed;
    EXPECT_NO_THROW(parsed = nlohmann::json::parse(in));
}

// A value too wide for the summary's column is cut between characters, never inside one: the
// table stays UTF-8.
TEST_F(StationTest, TheSummaryCutsAWideValueBetweenCharacters) {
    std::string text = "Virelkan " + std::string(25, 'a') + "\xc3\xa9" + std::string(20, 'b');
    connect([&](const fake::Request& r, int) { return versionOr(r, text); });
    std::string table = summaryTable(run(plan(kOneVersionStep)));
    bool notUtf8 = false;
    utf8Escaped(table, &notUtf8);
    EXPECT_FALSE(notUtf8) << table;
    EXPECT_NE(table.find("text=\"Virelkan " + std::string(25, 'a') + "..."), std::string::npos) << table;
}

// However the agent was not reached, the run is an error for JSON, JUnit and the summary,
// never a row of skipped tests that a CI job reads as green.
TEST_F(StationTest, ARunThatNeverReachedTheAgentIsAnErrorEverywhere) {
    struct Case {
        const char* why;
        int code;
    } cases[] = {
        {"no agent connected to @eng_virelkan_sck.x within 10.0 s", EXIT_NO_AGENT},
        {"wrong hello from the peer: \"HelloThere\", expected \"ImVirelkan\"", EXIT_BAD_HELLO},
        {"the agent exited with status 1 before it connected", EXIT_NO_AGENT},
        {"interrupted while waiting for the agent", EXIT_INTERRUPTED},
    };
    Plan p = plan(kOneVersionStep + std::string(kTraceOffTeardown));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        RunOptions where;
        where.handset = "handset";
        RunResult r = unreachedRun(p, where, c.why, c.code);
        EXPECT_EQ(r.exitCode, c.code);
        nlohmann::json j = toJson(r);
        EXPECT_EQ(j["verdict"], "error");
        EXPECT_EQ(j["groups"][0]["steps"][0]["verdict"], "error");
        EXPECT_EQ(j["groups"][0]["steps"][0]["reason"], std::string("not run: ") + c.why);
        Element root;
        ASSERT_EQ(junitOk(r, &root), "");
        int tests = 0, errors = 0, failures = 0;
        for (const Element* suite : root.all("testsuite")) {
            tests += std::stoi(suite->attrs.at("tests"));
            errors += std::stoi(suite->attrs.at("errors"));
            failures += std::stoi(suite->attrs.at("failures"));
            EXPECT_EQ(suite->all("testcase").size(), 1u);
            EXPECT_EQ(suite->all("testcase")[0]->all("error").size(), 1u);
        }
        EXPECT_EQ(tests, 2);
        EXPECT_EQ(errors, 2);
        EXPECT_EQ(failures, 0);
        std::string table = summaryTable(r);
        EXPECT_NE(table.find("plan \"test\" on handset: ERROR"), std::string::npos) << table;
        EXPECT_NE(table.find("core / agent version: not run: "), std::string::npos) << table;
        RunResult passed;
        passed.verdict = Verdict::Passed;
        EXPECT_EQ(combinedJson({passed, r}, {})["verdict"], "error");
        // After Ctrl-C the whole run is interrupted, as each handset's is.
        RunResult stopped;
        stopped.verdict = Verdict::Interrupted;
        EXPECT_EQ(combinedJson({passed, stopped}, {})["verdict"], "interrupted");
        EXPECT_EQ(combinedJson({stopped, r}, {})["verdict"], "interrupted");
    }
}

// Bytes the agent sent without being asked fail the step that meets them; the link is dropped
// and taken up again, so the next step reads its own answer.
TEST_F(StationTest, BytesNobodyAskedForFailTheStepAndTheLinkIsTakenUpAgain) {
    connect([](const fake::Request& r, int index) {
        fake::Answer a = versionOr(r, "Virelkan v1");
        if (index == 0) a.unasked = std::vector<uint8_t>(8, 0);
        return a;
    });
    RunResult r = run(plan(R"(
[[group]]
name = "core"
  [[group.step]]
  name = "first"
  command = "version"
  [[group.step]]
  name = "second"
  command = "trace"
  args = ["on"]
  [[group.step]]
  name = "third"
  command = "version"
)"));
    EXPECT_EQ(stepOf(r, "core", "first")->verdict, Verdict::Passed);
    const StepResult* second = stepOf(r, "core", "second");
    EXPECT_EQ(second->verdict, Verdict::Failed);
    EXPECT_TRUE(second->linkLost);
    EXPECT_EQ(second->reason.rfind("protocol error", 0), 0u) << second->reason;
    EXPECT_EQ(stepOf(r, "core", "third")->verdict, Verdict::Passed);
    EXPECT_EQ(link_.connections(), 2);
    EXPECT_EQ(r.verdict, Verdict::Failed);
}

TEST_F(StationTest, AStepWithoutACommandFailsInsteadOfCrashing) {
    Plan p = plan(kOneVersionStep);
    p.groups[0].steps[0].entry = nullptr;  // as a plan put together in code might have it
    RunResult r = run(p);
    EXPECT_EQ(stepOf(r, "core", "agent version")->verdict, Verdict::Failed);
    EXPECT_EQ(stepOf(r, "core", "agent version")->reason, "the step names no known command");
    EXPECT_TRUE(requests().empty());
}

// A dropped ssh session must not kill the station before its teardown and reports.
TEST(Interrupts, SighupIsHandledLikeCtrlC) {
    installInterruptHandler();
    ::raise(SIGHUP);
    EXPECT_TRUE(interrupted(InterruptLevel::Steps));
    ::raise(SIGHUP);
    EXPECT_TRUE(interrupted(InterruptLevel::Everything));
}

// The line per handset at the end keeps its columns whatever the identities' lengths: a fresh
// handset's serial is longer than a label.
TEST(CombinedTable, ColumnsStayAlignedForIdentitiesOfAnyLength) {
    RunResult a, b;
    a.identity = "A1";
    a.verdict = Verdict::Passed;
    b.identity = "VH35A118B3D5CD-long";
    b.verdict = Verdict::Failed;
    std::string table = combinedTable({a, b}, {"out/A1", "out/VH35A118B3D5CD-long"});
    std::vector<std::string> lines = splitList(table, '\n');
    ASSERT_GE(lines.size(), 4u) << table;
    size_t at = lines[0].find("verdict");
    EXPECT_EQ(lines[2].find("PASSED"), at) << table;
    EXPECT_EQ(lines[3].find("FAILED"), at) << table;
    EXPECT_EQ(lines[2].find("out/A1"), lines[0].find("results")) << table;
}
