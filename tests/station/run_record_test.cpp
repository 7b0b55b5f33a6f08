// The record of a run: its id, station, plan content and version, selection, each step's start,
// each limit's verdict and who answered its question, carried alike by the JSON report, the
// JUnit properties and the history; and a fresh virtual handset's serial of its own.
#include <filesystem>
#include <fstream>
#include <set>
#include <unistd.h>

#include <gtest/gtest.h>

#include "station/base/sha256.h"
#include "station/base/regex.h"
#include "station/handsets/handsets.h"
#include "station/results/history.h"
#include "station/results/report.h"
#include "tests/station/station_fixture.h"
#include "tests/support/sqlite_rows.h"
#include "tests/support/temp_dir.h"
#include "vhandset/profile.h"

using namespace station;

namespace {

// Runs this small plan against a fake agent and checks that the JSON report, the JUnit properties
// and the history rows agree, with values from the result and its JSON serving as the reference
// for the other two. Another group of tests loads variants of a plan and compares their hashes, to
// pin down which changes count as a different plan. The rest checks that new virtual handsets get
// distinct serials and that the hash function gives known digests. A result recorded twice in one
// history gets a new run id in between.
const char* const kRecordPlan = R"(
name = "record"
version = "3"

[[group]]
name = "g"
  [[group.step]]
  name = "release"
  command = "version"
  limits = { release = { equals = "2.3.7" }, text = { contains = "nowhere" } }
  required = false
  [[group.step]]
  name = "pattern"
  command = "trace"
  args = ["off"]
  confirm = "Does the LCD show the test pattern?"
  auto = true

[[group]]
name = "left out"
  [[group.step]]
  name = "never"
  command = "trace"
  args = ["on"]
)";

// Searches the raw text instead of parsing it, so a name must be passed in its escaped form and
// the value comes back escaped too. The value ends at the next quote, which cannot stand unescaped
// inside the attribute. "(missing)" tells an absent property from an empty one.
std::string junitProperty(const std::string& xml, const std::string& name) {
    std::string key = "<property name=\"" + name + "\" value=\"";
    size_t at = xml.find(key);
    if (at == std::string::npos) return "(missing)";
    at += key.size();
    return xml.substr(at, xml.find('"', at) - at);
}

}  // namespace

TEST_F(StationTest, TheRunRecordIsTheSameInTheJsonTheJUnitAndTheHistory) {
    connect([](const fake::Request& r, int) {
        // The payload is tested for being empty before its first byte is read. Other requests get
        // 0, which lets the trace step pass.
        if (r.cmd == 0 && !r.payload.empty() && r.payload[0] == 0)
            return fake::versionAnswer("Virelkan Version: Virelkan for android 2.3.7, Jan  5 2025 10:11:12 v0.3.1");
        return fake::Answer{0, {}};
    });
    Plan p = plan(kRecordPlan);
    RunOptions o;
    o.handset = "fake";
    o.station = "line-7 station 2";
    o.skip = {"left out"};
    // Wall-clock milliseconds, the same scale as started_ms, taken before the run as a lower bound
    // for its first step.
    long long before = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()).count();
    RunResult r = runPlan(p, link_, o);
    // The run passes although the limit on "nowhere" fails, because the step that carries it is
    // not required.
    ASSERT_EQ(r.verdict, Verdict::Passed);

    nlohmann::json j = toJson(r);
    // The shape of a random UUID: the third part starts with 4, the fourth with 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(j["run_id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << j["run_id"];
    EXPECT_NE(newRunId(), r.runId);
    EXPECT_TRUE(std::regex_match(p.hash, std::regex("[0-9a-f]{64}"))) << p.hash;
    EXPECT_EQ(j["plan_hash"], p.hash);
    EXPECT_EQ(j["plan_version"], "3");
    EXPECT_EQ(j["station"]["name"], "line-7 station 2");
    // Leaving a group out makes the run incomplete, even though each selected step ran.
    EXPECT_EQ(j["selection"], nlohmann::json::parse(R"({"only":[],"skip":["left out"],"complete":false})"));
    const nlohmann::json& release = j["groups"][0]["steps"][0];
    const nlohmann::json& pattern = j["groups"][0]["steps"][1];
    EXPECT_GE(release["started_ms"].get<long long>(), before);
    EXPECT_GE(pattern["started_ms"].get<long long>(), release["started_ms"].get<long long>());
    EXPECT_EQ(j["groups"][1]["steps"][0]["started_ms"], nullptr);  // not selected: never began
    // The verdicts are compared as a list, so their number and order count: release holds, text
    // does not.
    std::vector<nlohmann::json> passed;
    for (const auto& l : release["limits"]) passed.push_back(l["passed"]);
    EXPECT_EQ(passed, (std::vector<nlohmann::json>{true, false}));
    EXPECT_EQ(pattern["confirm"]["answered_by"], "the plan's auto answer");

    std::string x = toJUnit(r);
    EXPECT_EQ(junitProperty(x, "run_id"), r.runId);
    EXPECT_EQ(junitProperty(x, "station"), "line-7 station 2");
    EXPECT_EQ(junitProperty(x, "plan_hash"), p.hash);
    EXPECT_EQ(junitProperty(x, "plan_version"), "3");
    // The JUnit property puts the selection into words, while the JSON keeps it as an object.
    EXPECT_EQ(junitProperty(x, "selection"), "skip left out");
    EXPECT_EQ(junitProperty(x, "started_ms: release"), std::to_string(release["started_ms"].get<long long>()));
    // The apostrophe appears as an entity because the helper does not decode what it finds.
    EXPECT_EQ(junitProperty(x, "answered_by: pattern"), "the plan&apos;s auto answer");
    EXPECT_EQ(junitProperty(x, "limit: release: release = &quot;2.3.7&quot;"), "passed");
    EXPECT_EQ(junitProperty(x, "limit: release: text contains &quot;nowhere&quot;"), "failed");

    TempDir tmp("record");
    const std::string& dir = tmp.path();
    std::string db = dir + "/" + HISTORY_FILE, why;
    ASSERT_TRUE(recordRun(db, r, dir, &why)) << why;
    // The row's columns are joined by bars. The stored selection has no "complete" key, since that
    // is a column of its own and is 0 here.
    EXPECT_EQ(sqliteRows(db, "SELECT run_id, station, plan_hash, plan_version, complete, selection, sent FROM runs"),
              std::vector<std::string>{r.runId + "|line-7 station 2|" + p.hash + R"(|3|0|{"only":[],"skip":["left out"]}|0)"});
    // A null and an empty text look alike in the joined row, so IS NULL is selected too: 1 for the
    // step without a question, 0 for the one the plan answered. The filter on the group keeps the
    // skipped step out.
    EXPECT_EQ(sqliteRows(db, "SELECT name, started_ms, answered_by IS NULL, answered_by FROM steps WHERE grp = 'g'"
                             " ORDER BY position"),
              (std::vector<std::string>{"release|" + std::to_string(release["started_ms"].get<long long>()) + "|1|",
                                        "pattern|" + std::to_string(pattern["started_ms"].get<long long>()) +
                                            "|0|the plan's auto answer"}));
    // The bounds are stored with their quotes, as in the JUnit limit names.
    EXPECT_EQ(sqliteRows(db, "SELECT field, kind, bound, passed FROM limits ORDER BY rowid"),
              (std::vector<std::string>{R"(release|equals|"2.3.7"|1)", R"(text|contains|"nowhere"|0)"}));

    // What each step measured, with the units, is in the JUnit properties as in the history's rows.
    r.groups[0].steps[0].units["build"] = "(a unit)";
    r.runId = newRunId();  // a run of its own in the history
    ASSERT_TRUE(recordRun(db, r, dir, &why)) << why;
    std::vector<std::string> fromJUnit;
    x = toJUnit(r);
    // The fields are listed in alphabetical order to match ORDER BY field in the query below. Only
    // build was given a unit, so the others end in an empty column.
    for (const std::string field : {"agent", "build", "release", "text"})
        fromJUnit.push_back(field + "|" + junitProperty(x, "measured: release: " + field) + "|" +
                            (field == "build" ? junitProperty(x, "unit: release: build") : ""));
    // The highest id is the second recording, the one with the unit; position 1 is the release
    // step, as positions count from 1.
    EXPECT_EQ(sqliteRows(db, "SELECT field, value, unit FROM measurements WHERE run_id = (SELECT MAX(id) FROM runs)"
                             " AND position = 1 ORDER BY field"),
              fromJUnit);
    EXPECT_EQ(junitProperty(x, "unit: release: release"), "(missing)");  // a field without a unit has none
}

// The hash names what runs: layout and comments do not change it, a limit override does, and
// a variant that only includes its plan is that plan.
TEST(PlanHash, FollowsTheContentAfterIncludesAndOverrides) {
    TempDir tmp("hash");
    const std::string& dir = tmp.path();
    // The stream is closed at the end of the statement, so a plan file is complete before it is
    // loaded.
    auto write = [&](const std::string& name, const std::string& text) { std::ofstream(dir + "/" + name) << text; };
    write("base.toml", kRecordPlan);
    write("relaid.toml", std::string("# the same plan, laid out otherwise\n") + kRecordPlan + "\n\n# end\n");
    write("same.toml", "include = \"base.toml\"\n");
    // The override names its step as group/step and changes just the bound, from 2.3.7 to 2.3.8.
    write("tighter.toml", "include = \"base.toml\"\n[limits.\"g/release\"]\nrelease = { equals = \"2.3.8\" }\n");
    auto hash = [&](const std::string& name) {
        Plan p;
        std::string why;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
        // return the hash.
        EXPECT_TRUE(loadPlan(dir + "/" + name, &p, &why)) << why;
        return p.hash;
    };
    std::string base = hash("base.toml");
    EXPECT_EQ(hash("relaid.toml"), base);
    EXPECT_EQ(hash("same.toml"), base);
    EXPECT_NE(hash("tighter.toml"), base);
}

// What decides a verdict is in the content: the keys a keypad step waits for, a question's time,
// the label scan and its pattern. A plan that sets none of them keeps the hash it had before them.
TEST(PlanHash, FollowsEveryKeyThatDecidesAVerdict) {
    // Kept apart because in TOML a key belongs to the table header above it: the scan keys must
    // come before the first group, while lines added after the group text become part of its step.
    const std::string head = "name = \"kpd\"\n", group = "[[group]]\nname = \"keypad\"\n  [[group.step]]\n  name = \"press\"\n"
                                                       "  command = \"kpd read\"\n";
    auto hash = [](const std::string& text) {
        Plan p;
        std::string why;
        EXPECT_TRUE(parsePlan(text, "kpd.toml", &p, &why)) << why << "\n" << text;
        return p.hash;
    };
    const std::string plain = head + group, keys = head + group + "  keys = [\"POWER\"]\n";
    // The two scan variants differ only in the pattern's first letter, so the pattern itself must
    // be part of the hash and not just the presence of a scan.
    const std::string variants[] = {
        head + group + "  keys = [\"POWER\", \"VOLUMEUP\"]\n",
        head + group + "  confirm = \"Did it click?\"\n  confirm_timeout_ms = 5000\n",
        "scan = \"serial\"\nserial_pattern = \"A[0-9]+\"\n" + head + group,
        "scan = \"serial\"\nserial_pattern = \"B[0-9]+\"\n" + head + group,
    };
    std::set<std::string> seen = {hash(plain), hash(keys)};
    EXPECT_EQ(seen.size(), 2u);
    // insert reports false for a hash already in the set, so each variant is compared with all the
    // hashes before it.
    for (const auto& v : variants) EXPECT_TRUE(seen.insert(hash(v)).second) << v;
    // The second variant adds both a question and its time. Comparing it with the question alone
    // shows that the time changes the hash by itself.
    EXPECT_NE(hash(head + group + "  confirm = \"Did it click?\"\n"), hash(variants[1]));
    // The content of a plan without them is what it was: no key of theirs, so its hash stays.
    Plan p;
    std::string why;
    ASSERT_TRUE(parsePlan(plain, "kpd.toml", &p, &why)) << why;
    // An unset key must be absent from the content, not written with a default, since a written
    // default would change the hash of every plan that does not use it.
    for (const char* key : {"keys", "confirm_timeout_ms", "scan"}) EXPECT_EQ(planContent(p).find(key), std::string::npos) << key;
}

// Steps chosen with -k make a partial run, in every record, as --only and --skip do.
TEST_F(StationTest, AChoiceOfStepsWithKIsAPartialRunInEveryRecord) {
    connect([](const fake::Request&, int) { return fake::Answer{0, {}}; });
    Plan p = plan(kRecordPlan);
    RunOptions o;
    o.handset = "fake";
    o.keywords = {"pattern"};
    RunResult r = runPlan(p, link_, o);
    // The "k" entry appears only when keywords were given; the selection of a run with just a skip
    // has none.
    EXPECT_EQ(toJson(r)["selection"], nlohmann::json::parse(R"({"only":[],"skip":[],"k":["pattern"],"complete":false})"));
    EXPECT_EQ(junitProperty(toJUnit(r), "selection"), "k pattern");
    TempDir dir("record-k");
    std::string db = dir.path() + "/" + HISTORY_FILE, why;
    ASSERT_TRUE(recordRun(db, r, dir.path(), &why)) << why;
    // The stored text has its keys in alphabetical order, so "k" comes first.
    EXPECT_EQ(sqliteRows(db, "SELECT complete, selection FROM runs"),
              std::vector<std::string>{R"(0|{"k":["pattern"],"only":[],"skip":[]})"});
}

TEST(FreshHandset, GetsASerialNumberOfItsOwn) {
    std::string why;
    std::string a = vhandset::makeFreshHandset(&why), b = vhandset::makeFreshHandset(&why);
    // An empty path stands for a failure, with the reason in the text both calls share.
    ASSERT_FALSE(a.empty() || b.empty()) << why;
    std::string sa = serialOfRoot(a), sb = serialOfRoot(b);
    EXPECT_TRUE(std::regex_match(sa, std::regex("VH[0-9A-F]{12}"))) << sa;
    EXPECT_NE(sa, sb);
    // The test did not choose where these folders are, so it removes them itself.
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
}

TEST(PlanHash, IsSha256) {
    struct Case {
        std::string text, hex;
    };
    // The padding needs at least 9 bytes in a 64-byte block. At 56 bytes the sum is 65, so a
    // second block is needed; a million bytes fill 15625 blocks exactly, so the padding gets a
    // block to itself.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",  // 56 bytes: the length takes a block
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    // The message shows at most 60 characters, which keeps the million letters out of a failure
    // report.
    for (const Case& c : cases) EXPECT_EQ(sha256Hex(c.text), c.hex) << c.text.substr(0, 60);
}
