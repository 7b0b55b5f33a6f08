// The JSON and JUnit reports of a run, read back and checked as a whole.
#include "station/report.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "station/exit_codes.h"
#include "tests/station/station_fixture.h"
#include "tests/station/xml_reader.h"

using namespace station;

namespace {

const std::string kPlan = R"(
name = "report demo"
[[group]]
name = "a & b"
  [[group.step]]
  name = "passes"
  command = "version"
  limits = { text = { contains = "<v1>" } }
  [[group.step]]
  name = "fails"
  command = "raw"
  args = [5]
  [[group.step]]
  name = "optional"
  command = "raw"
  args = [5]
  required = false
[[group]]
name = "stopper"
on_failure = "stop"
  [[group.step]]
  name = "fails too"
  command = "raw"
  args = [6]
  [[group.step]]
  name = "skipped"
  command = "version"
)" + std::string(kTraceOffTeardown);

}  // namespace

class Reports : public StationTest {
protected:
    RunResult runDemo() {
        connect([](const fake::Request& r, int) {
            if (r.cmd == 0 && r.payload == std::vector<uint8_t>{0}) return fake::versionAnswer("Virelkan \"<v1>\" & co");
            return fake::Answer{r.cmd == 0 ? 0 : -1, {}};
        });
        return run(plan(kPlan));
    }
};

TEST_F(Reports, JUnitHasTheUsualStructureAndCounts) {
    RunResult r = runDemo();
    std::string xml = toJUnit(r);
    Element root;
    std::string why;
    ASSERT_TRUE(XmlReader(xml).read(&root, &why)) << why << "\n" << xml;
    EXPECT_EQ(root.name, "testsuites");
    EXPECT_EQ(root.attrs["name"], "report demo");
    auto suites = root.all("testsuite");
    ASSERT_EQ(suites.size(), 3u);
    EXPECT_EQ(suites[0]->attrs.at("name"), "a & b");
    EXPECT_EQ(suites[2]->attrs.at("name"), "teardown");
    int tests = 0, failures = 0, skipped = 0;
    for (const Element* s : suites) {
        int t = 0, f = 0, k = 0;
        for (const Element* c : s->all("testcase")) {
            ++t;
            f += !c->all("failure").empty();
            k += !c->all("skipped").empty();
            EXPECT_TRUE(c->attrs.count("name") && c->attrs.count("classname") && c->attrs.count("time"));
        }
        EXPECT_EQ(s->attrs.at("tests"), std::to_string(t));
        EXPECT_EQ(s->attrs.at("failures"), std::to_string(f));
        EXPECT_EQ(s->attrs.at("skipped"), std::to_string(k));
        EXPECT_EQ(s->attrs.at("errors"), "0");
        tests += t;
        failures += f;
        skipped += k;
    }
    EXPECT_EQ(tests, 6);
    EXPECT_EQ(failures, 2);  // the optional step's failure is not a test failure
    EXPECT_EQ(skipped, 1);
    EXPECT_EQ(root.attrs["tests"], "6");
    EXPECT_EQ(root.attrs["failures"], "2");
    EXPECT_EQ(root.attrs["skipped"], "1");
    const Element* failing = suites[0]->all("testcase")[1];
    EXPECT_EQ(failing->attrs.at("name"), "fails");
    EXPECT_EQ(failing->attrs.at("classname"), "report demo.a & b");
    EXPECT_EQ(failing->all("failure")[0]->attrs.at("message"), "the agent answered -1");
    const Element* passing = suites[0]->all("testcase")[0];
    EXPECT_NE(passing->all("system-out")[0]->text.find("measured: text=\"Virelkan \\\"<v1>\\\" & co\""), std::string::npos)
        << passing->all("system-out")[0]->text;
}

TEST_F(Reports, JsonAndFilesCarryEveryStep) {
    RunResult r = runDemo();
    std::string dir = std::filesystem::temp_directory_path() / ("virelkan-report-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::string why;
    ASSERT_TRUE(writeReports(r, dir + "/deep/er", &why)) << why;
    std::ifstream in(dir + "/deep/er/results.json");
    nlohmann::json j = nlohmann::json::parse(in);
    EXPECT_EQ(j["plan"], "report demo");
    EXPECT_EQ(j["verdict"], "failed");
    EXPECT_EQ(j["exit_code"], EXIT_FAILED);
    std::vector<std::string> got;
    for (const auto& g : j["groups"])
        for (const auto& s : g["steps"]) got.push_back(s["name"].get<std::string>() + ":" + s["verdict"].get<std::string>());
    for (const auto& s : j["teardown"]) got.push_back(s["name"].get<std::string>() + ":" + s["verdict"].get<std::string>());
    EXPECT_EQ(got, (std::vector<std::string>{"passes:passed", "fails:failed", "optional:failed", "fails too:failed",
                                             "skipped:skipped", "trace off:passed"}));
    const auto& passes = j["groups"][0]["steps"][0];
    EXPECT_EQ(passes["result"], 20);
    EXPECT_EQ(passes["value"]["text"], "Virelkan \"<v1>\" & co");
    EXPECT_EQ(passes["limits"], nlohmann::json::parse(R"([{"field":"text","kind":"contains","bound":"<v1>"}])"));
    EXPECT_EQ(j["groups"][0]["steps"][2]["required"], false);
    EXPECT_EQ(j["groups"][1]["steps"][1]["reason"], "not run: step \"fails too\" failed");
    EXPECT_TRUE(std::filesystem::exists(dir + "/deep/er/junit.xml"));
    std::ifstream sum(dir + "/deep/er/summary.txt");
    std::stringstream ss;
    ss << sum.rdbuf();
    EXPECT_NE(ss.str().find("a & b / fails: the agent answered -1"), std::string::npos) << ss.str();
    EXPECT_NE(ss.str().find("plan \"report demo\" on fake: FAILED"), std::string::npos) << ss.str();
    std::filesystem::remove_all(dir);
}
