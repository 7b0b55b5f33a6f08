// The JSON and JUnit reports of a run, read back and checked as a whole.
#include "station/results/report.h"

#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <sstream>

#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "station/base/exit_codes.h"
#include "station/results/history.h"
#include "station/results/write_record.h"
#include "tests/station/station_fixture.h"
#include "tests/station/xml_reader.h"
#include "tests/support/temp_dir.h"
#include "tests/station/plan_files.h"

using namespace station;

namespace {

// Runs plans against a fake agent, turns the results into JUnit XML, JSON, a summary text and a
// history row, and reads each of them back to compare with what the run did. The demo plan loaded
// here and the fixture's scripted answers give several tests the same run, whose names and values
// hold quotes, angle brackets and ampersands, so the escaping is tested along with the content.
// Helpers check the XML against a schema and flatten a suite's properties for lookup by name.
// Files go to temporary directories; one test writes from a forked child, and another has threads
// compete for one folder name.
const std::string kPlan = planText("report_demo.toml");

}  // namespace

// Adds one canned run to the station fixture. Tests that change the result work on the copy they
// get back.
class Reports : public StationTest {
protected:
    // The script is installed before the plan starts, because the first request of the run already
    // needs its answer.
    RunResult runDemo() {
        connect([](const fake::Request& r, int) {
            // Only the exact payload {0} gets the version text. Other requests of command 0 get 0,
            // and every other command gets -1, the answer the failure messages below quote.
            if (r.cmd == 0 && r.payload == std::vector<uint8_t>{0}) return fake::versionAnswer("Virelkan \"<v1>\" & co");
            return fake::Answer{r.cmd == 0 ? 0 : -1, {}};
        });
        return run(plan(kPlan));
    }
};

// What xmllint says of the document against the strict JUnit schema; "" when it is valid.
std::string schemaProblems(const std::string& xml) {
    // A missing tool comes back as a problem text, so a test that expects "" fails with the
    // install hint instead of passing unchecked.
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0)
        return "xmllint is missing; install it with: apt-get install libxml2-utils";
    TempDir tmp("junit");
    const std::string& dir = tmp.path();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before xmllint opens it.
    std::ofstream(dir + "/junit.xml") << xml;
    // Standard output is redirected first and standard error then joined to it, so messages from
    // both land in the one file; --noout keeps the document itself out of it.
    std::string cmd = "xmllint --noout --schema " + std::string(VIRELKAN_SOURCE_DIR) +
                      "/tests/station/data/junit_strict.xsd " + dir + "/junit.xml >" + dir + "/out 2>&1";
    int status = std::system(cmd.c_str());
    std::ifstream in(dir + "/out");
    std::stringstream ss;
    ss << in.rdbuf();
    // The exit status decides, not the text: xmllint prints a line for a valid document too, so
    // the output alone cannot tell the two apart.
    return status == 0 ? std::string() : ss.str();
}

// Flattens the first properties element into a map. The suite must have one, since the first is
// taken without a test; a name that occurs twice keeps its last value.
std::map<std::string, std::string> properties(const Element& suite) {
    std::map<std::string, std::string> out;
    for (const Element* p : suite.all("properties")[0]->all("property")) out[p->attrs.at("name")] = p->attrs.at("value");
    return out;
}

TEST_F(Reports, JUnitHasTheStrictStructureAndCounts) {
    RunResult r = runDemo();
    std::string xml = toJUnit(r);
    EXPECT_EQ(schemaProblems(xml), "");
    Element root;
    std::string why;
    // Stops the test on a parse error, since everything below walks this tree.
    ASSERT_TRUE(XmlReader(xml).read(&root, &why)) << why << "\n" << xml;
    EXPECT_EQ(root.name, "testsuites");
    auto suites = root.all("testsuite");
    // Two groups and the teardown give three suites; the indexes below depend on it.
    ASSERT_EQ(suites.size(), 3u);
    EXPECT_EQ(suites[0]->attrs.at("name"), "fake / a & b");
    EXPECT_EQ(suites[0]->attrs.at("package"), "report demo");
    EXPECT_EQ(suites[0]->attrs.at("hostname"), stationHostName());
    EXPECT_EQ(suites[2]->attrs.at("name"), "fake / teardown");
    // In the first suite the step that is not required counts as a failure as well: three tests,
    // two failures. The skipped count is text because it is compared with an attribute and a
    // property as they stand.
    struct Want {
        int tests, failures, errors;
        std::string skipped;
    } wants[] = {{3, 2, 0, "0"}, {2, 1, 0, "1"}, {1, 0, 0, "0"}};
    // The test and failure counts are checked against the expected number and against the elements
    // really present, so a wrong counter and a lost test case both show.
    for (size_t i = 0; i < 3; ++i) {
        const Element* s = suites[i];
        int f = 0;
        // Adds 0 or 1 for a test case, however many failure elements it holds.
        for (const Element* c : s->all("testcase")) f += !c->all("failure").empty();
        EXPECT_EQ(s->attrs.at("tests"), std::to_string(wants[i].tests)) << i;
        EXPECT_EQ(s->attrs.at("tests"), std::to_string(s->all("testcase").size())) << i;
        EXPECT_EQ(s->attrs.at("failures"), std::to_string(wants[i].failures)) << i;
        EXPECT_EQ(f, wants[i].failures) << i;
        EXPECT_EQ(s->attrs.at("errors"), "0") << i;
        EXPECT_EQ(properties(*s).at("skipped"), wants[i].skipped) << i;
        EXPECT_EQ(s->attrs.at("skipped"), wants[i].skipped) << i;
    }
    // Every step is a test case: a skipped one says so, with its reason, as CI servers count it.
    const Element* skipped = suites[1]->all("testcase")[1];
    EXPECT_EQ(skipped->attrs.at("name"), "skipped");
    ASSERT_EQ(skipped->all("skipped").size(), 1u);
    EXPECT_EQ(skipped->all("skipped")[0]->attrs.at("message"), "not run: step \"fails too\" failed");
    // The step that did not run is named with its reason; the one that is not required is a
    // failure of its own type, not a pass.
    EXPECT_EQ(properties(*suites[1]).at("skipped: skipped"), "not run: step \"fails too\" failed");
    EXPECT_EQ(properties(*suites[0]).at("identity"), "fake");
    ASSERT_EQ(suites[0]->all("testcase").size(), 3u);
    const Element* failing = suites[0]->all("testcase")[1];
    EXPECT_EQ(failing->attrs.at("name"), "fails");
    // The same two parts, "fake" and "a & b", are joined by a dot here and by " / " in the suite's
    // name.
    EXPECT_EQ(failing->attrs.at("classname"), "fake.a & b");
    ASSERT_EQ(failing->all("failure").size(), 1u);
    EXPECT_EQ(failing->all("failure")[0]->attrs.at("message"), "the agent answered -1");
    EXPECT_EQ(failing->all("failure")[0]->attrs.at("type"), "verdict");
    const Element* optional = suites[0]->all("testcase")[2];
    ASSERT_EQ(optional->all("failure").size(), 1u);
    EXPECT_EQ(optional->all("failure")[0]->attrs.at("type"), "non-required");
    EXPECT_EQ(optional->all("failure")[0]->attrs.at("message"), "not required: the agent answered -1");
    // The reader has undone the XML entities, so < and & are plain again, but the backslashes
    // before the quotes remain: they belong to the report's own quoting of a measured text.
    EXPECT_NE(suites[0]->all("system-out")[0]->text.find("measured: text=\"Virelkan \\\"<v1>\\\" & co\""), std::string::npos)
        << suites[0]->all("system-out")[0]->text;
}

TEST_F(StationTest, JUnitOfAFailingMultiHandsetRunIsOneValidFile) {
    // Two handsets: one passes after a retry, one fails for good; both in one file.
    const char* text = R"(
[[group]]
name = "flaky"
on_failure = "retry"
retries = 1
  [[group.step]]
  name = "read"
  command = "raw"
  args = [8]
  [[group.step]]
  name = "optional"
  command = "raw"
  args = [9]
  required = false
)";
    std::vector<RunResult> runs;
    // Counts down from 1 so that the passing handset comes first and gets suite id 0.
    for (int good = 1; good >= 0; --good) {
        // Link and counter are new for each handset, so the tries of the first do not carry over
        // to the second. The script holds the counter by reference, and both live until the run in
        // this pass has ended.
        ScriptedTransport link;
        int tries = 0;
        link.setScript([&](const fake::Request& r, int) {
            // For the good handset the first try makes the counter 1 and answers -1, the second
            // makes it 2 and answers 0. For the other one the test stops at good, so the answer
            // stays -1.
            if (r.cmd == 8) return fake::Answer{good && ++tries > 1 ? 0 : -1, {}};
            return fake::Answer{-1, {}};
        });
        RunOptions o;
        o.handset = good ? "handset1" : "handset2";
        o.identity = good ? "SN-0001" : "SN 0002 <b>";
        o.identitySource = "--serial";
        runs.push_back(runPlan(plan(text), link, o));
    }
    std::string xml = toJUnit(runs);
    EXPECT_EQ(schemaProblems(xml), "") << xml;
    Element root;
    std::string why;
    ASSERT_TRUE(XmlReader(xml).read(&root, &why)) << why;
    auto suites = root.all("testsuite");
    ASSERT_EQ(suites.size(), 2u);
    EXPECT_EQ(suites[0]->attrs.at("id"), "0");
    EXPECT_EQ(suites[1]->attrs.at("id"), "1");
    // The class name starts with the identity, not with the handset name "handset2".
    EXPECT_EQ(suites[1]->all("testcase")[0]->attrs.at("classname"), "SN 0002 <b>.flaky");
    EXPECT_EQ(properties(*suites[0]).at("attempts"), "2");
    // The failure of the first attempt is kept only as a property; the suite's failure count
    // covers the last attempt, in which read passed.
    EXPECT_EQ(properties(*suites[0]).at("attempt 1"), "failed at read: the agent answered -1");
    EXPECT_EQ(properties(*suites[1]).at("identity_source"), "--serial");
    EXPECT_EQ(suites[0]->attrs.at("failures"), "1");  // the optional step
    EXPECT_EQ(suites[1]->attrs.at("failures"), "1");  // read; the optional step never ran
    EXPECT_EQ(properties(*suites[1]).at("skipped: optional"), "not run: step \"read\" failed");
    // The schema is strict: what it rejects is rejected here too.
    std::string bad = xml;
    // 13 is the length of <system-err/>. The document must contain that empty element, or replace
    // throws on the position find returns.
    bad.replace(bad.find("<system-err/>"), 13, "<skipped/><system-err/>");
    EXPECT_NE(schemaProblems(bad), "");
}

TEST_F(Reports, JsonAndFilesCarryEveryStep) {
    RunResult r = runDemo();
    TempDir tmp("report");
    const std::string& dir = tmp.path();
    std::string why;
    // Neither "deep" nor "er" exists yet, so the writer has to create the parent folders as well.
    ASSERT_TRUE(writeReports(r, dir + "/deep/er", &why)) << why;
    std::ifstream in(dir + "/deep/er/results.json");
    nlohmann::json j = nlohmann::json::parse(in);
    EXPECT_EQ(j["plan"], "report demo");
    EXPECT_EQ(j["verdict"], "failed");
    EXPECT_EQ(j["exit_code"], EXIT_FAILED);
    // Name and verdict of each step are gathered in report order, so one comparison catches a
    // lost, extra or misplaced step. The teardown has an array of its own and is appended last.
    std::vector<std::string> got;
    for (const auto& g : j["groups"])
        for (const auto& s : g["steps"]) got.push_back(s["name"].get<std::string>() + ":" + s["verdict"].get<std::string>());
    for (const auto& s : j["teardown"]) got.push_back(s["name"].get<std::string>() + ":" + s["verdict"].get<std::string>());
    EXPECT_EQ(got, (std::vector<std::string>{"passes:passed", "fails:failed", "optional:failed", "fails too:failed",
                                             "skipped:skipped", "trace off:passed"}));
    const auto& passes = j["groups"][0]["steps"][0];
    // 20 is the length of the version text in bytes: 8 for the first word, 6 for the quoted part,
    // 3 for & co without its spaces, and 3 spaces.
    EXPECT_EQ(passes["result"], 20);
    EXPECT_EQ(passes["value"]["text"], "Virelkan \"<v1>\" & co");
    // Both sides are parsed JSON, so the order of the keys does not matter, but an extra key would
    // fail.
    EXPECT_EQ(passes["limits"], nlohmann::json::parse(R"([{"field":"text","kind":"contains","bound":"<v1>","as_written":"text contains \"<v1>\"","passed":true}])"));
    EXPECT_EQ(j["groups"][0]["steps"][2]["required"], false);
    EXPECT_EQ(j["groups"][1]["steps"][1]["reason"], "not run: step \"fails too\" failed");
    EXPECT_TRUE(std::filesystem::exists(dir + "/deep/er/junit.xml"));
    std::ifstream sum(dir + "/deep/er/summary.txt");
    std::stringstream ss;
    ss << sum.rdbuf();
    EXPECT_NE(ss.str().find("a & b / fails: the agent answered -1"), std::string::npos) << ss.str();
    EXPECT_NE(ss.str().find("plan \"report demo\" on fake: FAILED"), std::string::npos) << ss.str();
    // The file says first when, where, on what and which plan.
    EXPECT_EQ(ss.str().rfind("date:     " + r.started + "\nstation:  " + stationHostName() + " (virelkan-station " +
                                 r.stationVersion + ")\nhandset:  fake (label)\nplan:     report demo (test.toml)\n",
                             0),
              0u)
        << ss.str();
}

// summary.txt is a file: its columns are never cut, and limits carry their units.
TEST_F(StationTest, TheSummaryFileCutsNothingAndShowsUnits) {
    // The ten-digit bounds in the plan make the limits text too long for a terminal line.
    connect([](const fake::Request&, int) { return fake::Answer{1, {1}}; });
    RunResult r = runPlan(plan(R"(
[[group]]
name = "g"
  [[group.step]]
  name = "level"
  command = "gpio get"
  args = [5]
  limits = { level = { in_range = [0, 1000000000] }, result = { in_range = [1, 1000000000] } }
)"),
                          link_, RunOptions());
    // Only the first limit, level, gets a unit; the expected text shows that result stays without
    // one.
    r.groups[0].steps[0].limits[0].unit = "V";  // a unit on the field, as a measured voltage has
    std::string console = summaryTable(r), file = summaryTable(r, SummaryForm::File);
    // The two spaces at the end of the expected text prove that the column goes on to its last
    // digit.
    EXPECT_NE(file.find("level in 0..1000000000 V, result in 1..1000000000  "), std::string::npos) << file;
    EXPECT_NE(console.find("..."), std::string::npos) << console;  // a terminal line is cut
    EXPECT_EQ(file.find("..."), std::string::npos) << file;
}

// On a full disk the verdict files go first: a picture that no longer fits costs no report, and
// the history row says whether the run's report was written.
TEST_F(Reports, TheVerdictFilesGoFirstAndTheHistorySaysWhetherTheyWereWritten) {
    TempDir tmp("full");
    const std::string& dir = tmp.path();
    RunResult r = runDemo();
    r.identity = "SN1";
    // The picture is 1 MiB, four times what the child may write to a file.
    r.groups[0].steps[0].files.push_back(Artifact{"picture.png", std::string(1 << 20, 'p'), false});
    const struct {
        const char* name;
        std::string runDir;  // under a file: no report can be written there
        int reported;        // the history row's report_written
    } cases[] = {
        {"picture_too_large", dir + "/run", 1},
        {"no_folder", dir + "/a-file/run", 0},
    };
    // A plain file stands where the second case needs a folder, so creating the run's folder below
    // it must fail.
    std::ofstream(dir + "/a-file") << "x";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // In a child whose files may grow to 256 KiB only, as on a disk that is nearly full.
        pid_t child = fork();
        // The limit is set in the child because a lowered hard limit would stay with the process
        // and hit the tests that follow. With SIGXFSZ ignored, a write past the limit returns an
        // error instead of killing the child, so the writer can react to it.
        if (child == 0) {
            struct rlimit limit = {256 * 1024, 256 * 1024};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            ::signal(SIGXFSZ, SIG_IGN);
            RunResult run = r;
            run.runId += std::string("-") + c.name;  // two runs, each recorded once
            RunBatch batch{{run}, {c.runDir}, c.runDir};
            std::vector<std::string> errors;
            std::vector<std::string> historyErrors;
            // The history goes to the shared parent directory, so it can be written even when the
            // run's own folder cannot.
            bool ok = writeRunRecord(batch, dir, &errors, &historyErrors);
            for (const auto& e : historyErrors) std::fprintf(stderr, "history: %s\n", e.c_str());
            // Both cases must fail and say why: 3 means the record claimed success, 4 a failure
            // without an error text, 0 the expected outcome. _exit runs no destructors or exit
            // handlers, so the child tears down nothing of the parent's.
            _exit(ok ? 3 : errors.empty() ? 4 : 0);
        }
        // Starts as a value that does not count as a normal exit, so a failed wait is not taken
        // for exit code 0.
        int status = -1;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (const char* f : {"results.json", "junit.xml", "summary.txt"})
            EXPECT_EQ(std::filesystem::exists(c.runDir + "/" + f), c.reported == 1) << f;
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((dir + "/history.sqlite").c_str(), &db), SQLITE_OK);
        sqlite3_stmt* q = nullptr;
        // Both cases write to this one database, so the row is picked by the results folder.
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT report_written FROM runs WHERE results_dir = ?", -1, &q, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(q, 1, c.runDir.c_str(), -1, SQLITE_TRANSIENT);
        ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
        EXPECT_EQ(sqlite3_column_int(q, 0), c.reported);
        sqlite3_finalize(q);
        sqlite3_close(db);
    }
}

TEST(ResultsFolders, StationsChoosingTheSameNameAtOnceEachGetTheirOwn) {
    TempDir tmp("fresh");
    const std::string& base = tmp.path();
    constexpr int kStations = 8;
    // Sized before the threads start, so each writes to a slot of its own without a lock and
    // nothing is moved meanwhile.
    std::vector<std::string> made(kStations);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on changing it while the threads run.
    for (int i = 0; i < kStations; ++i)
        threads.emplace_back([&, i] {
            std::string why;
            made[i] = makeFreshDir(base + "/results", "20261220-233000-SN1", &why);
        });
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(made.begin(), made.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kStations));
    EXPECT_EQ(distinct.count(base + "/results/20261220-233000-SN1"), 1u);
    // One caller gets the plain name and the others a number from 2 on, so eight callers end at
    // -8.
    EXPECT_EQ(distinct.count(base + "/results/20261220-233000-SN1-8"), 1u);
    // Each unsuitable byte becomes one underscore: the colon and the two bytes of the last letter
    // give the three at the end. In the next case the slash is replaced and a leading dot gets an
    // underscore before it.
    EXPECT_EQ(safeName("SN 7/1:\xc3\xa9"), "SN_7_1___");
    EXPECT_EQ(safeName("../up"), "_.._up");
}
