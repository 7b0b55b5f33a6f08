// The station history: runs appended and summarised (last runs, first-pass yield, the steps
// that fail most), texts that look like SQL kept as texts, and a locked or damaged database.
#include "station/results/history.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <sstream>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "station/plan/plan.h"
#include "station/plan/runner.h"
#include "station/results/report.h"
#include "tests/support/temp_dir.h"

using namespace station;

namespace {

// Runs are built in memory, written through recordRun or recordRuns to a database in a temporary
// folder, and read back through queryHistory, historyTable, unsentRuns or plain SQLite calls. The
// fixture gives each test its own folder and fixes the clock of its queries at kNow, so windows
// and orders do not depend on the real time. Runs are placed by their distance from kNow, and the
// lists are compared newest first. Where a lock, a trigger or an old schema is needed, a test
// opens a SQLite connection of its own to the same file and has to end it in the right order
// around the library's calls.
constexpr long long kNow = 1800000000;  // the end of every window here

// Both steps are filled in by hand and nothing is evaluated: wifiPasses decides "wifi open" and
// with it the run, while "level" passes either way. A failing run therefore has exactly one
// failing step, which the failure counts below rely on. Windows and orders follow from
// startedEpoch; the started text is the same for every run.
RunResult aRun(const std::string& plan, const std::string& identity, long long started, bool wifiPasses) {
    RunResult r;
    r.runId = newRunId();
    r.plan = plan;
    // Runs of one plan share their content unless a test overwrites the hash. For "factory" this
    // gives "content-of-factory", which the table cuts to its first 12 characters, "content-of-f".
    r.planHash = "content-of-" + plan;
    r.station = "line-3";
    r.identity = identity;
    r.identitySource = "--serial";
    r.handset = "handset";
    r.stationHost = "line-3";
    r.started = "2027-01-15T08:00:00+0000";
    r.startedEpoch = started;
    r.seconds = 6.5;
    GroupResult g;
    g.name = "wifi";
    StepResult open;
    open.group = "wifi";
    open.name = "wifi open";
    open.verdict = wifiPasses ? Verdict::Passed : Verdict::Failed;
    open.reason = wifiPasses ? "" : "WiFi open failed";
    StepResult level;
    level.group = "wifi";
    level.name = "level";
    level.verdict = Verdict::Passed;
    level.answered = true;
    // One number and one text, so that both kinds reach the measurements table. Only level gets a
    // unit below, which leaves bssid with an empty one.
    level.value = {{"level", -45}, {"bssid", "00:11:22:33:44:55"}};
    level.limits = {Limit{"level", "min", -70, 0, 0, false, "dBm"}};
    level.units = {{"level", "dBm"}};  // as the plan reader fills it from the verb's fields
    g.steps = {open, level};
    r.groups = {g};
    r.verdict = wifiPasses ? Verdict::Passed : Verdict::Failed;
    return r;
}

class History : public ::testing::Test {
protected:

    // ASSERT_TRUE returns from this helper only: after a failed write the calling test goes on and
    // its later counts fail too, so the first message is the one to read. Two runs of one handset
    // name the same results folder.
    void record(const RunResult& r) {
        std::string why;
        ASSERT_TRUE(recordRun(db_, r, dir_ + "/results-" + r.identity, &why)) << why;
    }
    // The query is taken by value because its clock is overwritten here; a now set by the caller
    // has no effect. EXPECT is used since an ASSERT cannot stand in a function that returns a
    // value, so a failed query still hands back h.
    nlohmann::json query(HistoryQuery q = {}) {
        q.now = kNow;
        nlohmann::json h;
        std::string why;
        EXPECT_TRUE(queryHistory(db_, q, &h, &why)) << why;
        return h;
    }

    // These three must stay in this order: members are initialised as declared, and each path is
    // built from the one before it. Nothing here creates the database file, so a test starts
    // without one.
    TempDir tmp_{"history"};
    std::string dir_ = tmp_.path();
    std::string db_ = dir_ + "/" + HISTORY_FILE;
};

}  // namespace

// With the default window SN3's run, 10 days old, drops out. SN1's earliest run left in it failed
// and SN2's passed, so factory has 2 handsets, 1 passed first time and a yield of 0.5; SN1's later
// pass changes nothing.
TEST_F(History, YieldCountsEachHandsetsFirstRunInTheWindow) {
    record(aRun("factory", "SN1", kNow - 3600, false));  // failed, then passed on a rerun
    record(aRun("factory", "SN1", kNow - 1800, true));
    record(aRun("factory", "SN2", kNow - 1700, true));
    record(aRun("factory", "SN3", kNow - 10 * 86400, false));  // outside the 7-day window
    record(aRun("lite", "SN4", kNow - 100, false));
    nlohmann::json h = query();
    ASSERT_EQ(h["plans"].size(), 2u);
    const auto& factory = h["plans"][0];
    EXPECT_EQ(factory["plan"], "factory");
    EXPECT_EQ(factory["handsets"], 2);
    EXPECT_EQ(factory["passed_first_time"], 1);
    EXPECT_DOUBLE_EQ(factory["first_pass_yield"].get<double>(), 0.5);
    // Failures are set against runs, not handsets: SN1 ran twice and SN2 once inside the window,
    // hence 3. The level step never failed and is not listed.
    EXPECT_EQ(factory["failing_steps"], nlohmann::json::parse(R"([{"group":"wifi","step":"wifi open","failures":1,"runs":3}])"));
    std::vector<std::string> last;
    for (const auto& r : h["last_runs"]) last.push_back(r["identity"].get<std::string>() + ":" + r["verdict"].get<std::string>());
    EXPECT_EQ(last, (std::vector<std::string>{"SN4:failed", "SN2:passed", "SN1:passed", "SN1:failed"}));
    // A longer window and one plan.
    HistoryQuery q;
    // Thirty days take in SN3's run, so the handsets rise from 2 to 3. The limit of 2 shortens
    // only the list of last runs; the yield still covers all four factory runs.
    q.days = 30;
    q.plan = "factory";
    q.last = 2;
    h = query(q);
    EXPECT_EQ(h["plans"].size(), 1u);
    EXPECT_EQ(h["plans"][0]["handsets"], 3);
    EXPECT_EQ(h["last_runs"].size(), 2u);
    // Queried afresh because h now holds the 30-day window, whose three handsets would not give
    // the 50.0% expected here.
    std::string table = historyTable(query());
    EXPECT_NE(table.find("factory  content-of-f  2         1                  50.0%"), std::string::npos) << table;
    EXPECT_NE(table.find("wifi / wifi open  1         3"), std::string::npos) << table;
}

// Only complete, uninterrupted runs count, each against the runs of its own plan content; the
// others are listed and counted apart.
TEST_F(History, YieldCountsOnlyCompleteUninterruptedRunsOfOnePlanContent) {
    // The rows stand oldest first, as ago is the number of seconds before kNow. The order matters:
    // the first counted run of a handset decides its yield.
    struct Case {
        const char* identity;
        const char* hash;
        const char* chosen;  // "" for the whole plan, else "only" or "k" (a selection of its steps)
        Verdict verdict;
        long long ago;
    };
    const Case runs[] = {
        {"SN1", "A", "", Verdict::Failed, 900},         // SN1 fails first, then passes: not first time
        {"SN1", "A", "", Verdict::Passed, 800},
        {"SN2", "A", "only", Verdict::Failed, 700},     // a partial run says nothing: its full run passes
        {"SN6", "A", "k", Verdict::Failed, 650},        // steps chosen with -k: listed, not counted
        {"SN2", "A", "", Verdict::Passed, 600},
        {"SN3", "A", "", Verdict::Interrupted, 500},    // Ctrl-C, then a full run that fails
        {"SN3", "A", "", Verdict::Failed, 400},
        {"SN5", "A", "", Verdict::Error, 350},          // never reached its agent
        {"SN4", "B", "", Verdict::Passed, 300},         // another content of the plan: its own yield
        {"SN1", "B", "", Verdict::Passed, 200},
    };
    for (const Case& c : runs) {
        // Interrupted and Error runs also come out with a failed "wifi open" step, since aRun
        // knows only pass or fail; their own verdict is set two lines down. Those failed steps
        // must stay out of the failing steps of content A.
        RunResult r = aRun("factory", c.identity, kNow - c.ago, c.verdict == Verdict::Passed);
        r.planHash = c.hash;
        r.verdict = c.verdict;
        // Compared as std::string because == on two char pointers would compare addresses. Either
        // list being filled makes the run a partial one.
        if (c.chosen == std::string("only")) r.only = {"wifi"};
        if (c.chosen == std::string("k")) r.keywords = {"wifi open"};
        record(r);
    }
    nlohmann::json h = query();
    std::vector<std::string> yields;
    for (const auto& p : h["plans"])
        yields.push_back(p["plan_hash"].get<std::string>() + " " + std::to_string(p["passed_first_time"].get<long long>()) +
                         "/" + std::to_string(p["handsets"].get<long long>()));
    // Content A has full runs of SN1 (failed, then passed), SN2 (passed) and SN3 (failed): three
    // handsets, of which SN2 alone passed first time. Content B has SN4 and SN1, both passed;
    // SN1's failure under A does not count against B.
    EXPECT_EQ(yields, (std::vector<std::string>{"A 1/3", "B 2/2"}));
    // The failing steps of content A: the two counted failures among its four counted runs.
    EXPECT_EQ(h["plans"][0]["failing_steps"],
              nlohmann::json::parse(R"([{"group":"wifi","step":"wifi open","failures":2,"runs":4}])"));
    // Together with the four counted runs of A and the two of B, these four account for all ten
    // rows.
    EXPECT_EQ(h["not_counted"], nlohmann::json::parse(R"([{"plan":"factory","partial":2,"interrupted":1,"error":1}])"));
    std::vector<std::string> listed;
    for (const auto& r : h["last_runs"])
        if (!r["counted"].get<bool>()) listed.push_back(r["identity"].get<std::string>() + ": " + r["not_counted"].get<std::string>());
    // Newest first again, at 350, 500, 650 and 700 seconds before kNow. A partial run also names
    // what was chosen, so that the reader can tell why it was left out.
    EXPECT_EQ(listed, (std::vector<std::string>{"SN5: never reached its agent", "SN3: interrupted",
                                                "SN6: partial (k wifi open)", "SN2: partial (only wifi)"}));
    std::string table = historyTable(h);
    EXPECT_NE(table.find("no: partial (only wifi)"), std::string::npos) << table;
    EXPECT_NE(table.find("factory  2     partial: --only / --skip / -k"), std::string::npos) << table;
    EXPECT_NE(table.find("factory  B        line-3   2027-01-15  2         2                  100.0%"), std::string::npos)
        << table;
    // A plan the history does not know is an error that names the ones it knows.
    record(aRun("lite", "SN9", kNow - 100, true));
    HistoryQuery q;
    q.plan = "factroy";
    std::string why;
    EXPECT_FALSE(queryHistory(db_, q, &h, &why));
    EXPECT_EQ(why, "station history " + db_ + " has no runs of a plan \"factroy\"; its plans: factory, lite");
}

TEST_F(History, TextsThatLookLikeSqlStayTexts) {
    // Pasted into a statement, the quote would end the text and the rest would drop the runs
    // table. The string goes through both ways in: stored as a plan name and used as the filter of
    // a query.
    std::string nasty = "x'); DROP TABLE runs; --";
    record(aRun(nasty, "SN'1", kNow - 10, true));
    record(aRun("factory", "SN2", kNow - 5, true));
    HistoryQuery q;
    q.plan = nasty;
    nlohmann::json h = query(q);
    ASSERT_EQ(h["last_runs"].size(), 1u);
    EXPECT_EQ(h["last_runs"][0]["plan"], nasty);
    EXPECT_EQ(h["last_runs"][0]["identity"], "SN'1");
    // Without the filter both runs are still there, which shows that the table survived the write
    // and the filtered read.
    EXPECT_EQ(query()["last_runs"].size(), 2u);
    // Measurements are stored with their units, the texts as they are.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // Two runs with two fields each give four rows. ORDER BY field does not settle the order of
    // the two runs within a field, which is harmless because their rows are equal.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT field, value, unit FROM measurements ORDER BY field", -1, &s, nullptr),
              SQLITE_OK);
    std::vector<std::string> rows;
    // Each text is copied at once, as SQLite's pointers last only until the next step. A NULL
    // column could not be turned into a string here, so the missing unit of bssid has to be stored
    // as an empty text; it shows as the blank at the end of the expected row.
    while (sqlite3_step(s) == SQLITE_ROW)
        rows.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))) + "=" +
                       reinterpret_cast<const char*>(sqlite3_column_text(s, 1)) + " " +
                       reinterpret_cast<const char*>(sqlite3_column_text(s, 2)));
    // The statement has to go first: sqlite3_close refuses to close a connection that still has
    // one and leaves it open.
    sqlite3_finalize(s);
    sqlite3_close(db);
    EXPECT_EQ(rows, (std::vector<std::string>{"bssid=00:11:22:33:44:55 ", "bssid=00:11:22:33:44:55 ", "level=-45 dBm",
                                              "level=-45 dBm"}));
}

// A measurement's unit is its verb's, whether or not the plan puts a limit on it: the JSON report
// and the history say the same.
TEST_F(History, TheHistoryAndTheJsonReportAgreeOnUnits) {
    Plan p;
    std::string why;
    ASSERT_TRUE(parsePlan(R"(
[[group]]
name = "wifi"
  [[group.step]]
  name = "find"
  command = "wifi find"
  args = ["001122334455"]
)",
                          "units.toml", &p, &why))
        << why;
    RunResult r = aRun("factory", "SN1", kNow, true);
    // The units come from here, out of the parsed step; the test sets none itself. The plan has no
    // limits, so a unit tied to a limit would be missing.
    StepResult found = blankResult("wifi", p.groups[0].steps[0]);
    found.verdict = Verdict::Passed;
    found.answered = true;
    found.value = {{"present", true}, {"level", -45}, {"bssid", "00:11:22:33:44:55"}};
    // Replaces both steps of aRun, whose level unit was written by hand and would make the
    // comparison meaningless.
    r.groups[0].steps = {found};
    record(r);
    nlohmann::json fromJson = toJson(r)["groups"][0]["steps"][0]["units"];
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // The rows of present and bssid have no unit and would add empty entries that the report does
    // not have. A NULL unit would be left out as well, since comparing it with '' is not true.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT field, unit FROM measurements WHERE unit <> ''", -1, &s, nullptr), SQLITE_OK);
    // Starts as an empty object, so that a result without rows compares as {} and not as null.
    nlohmann::json fromHistory = nlohmann::json::object();
    while (sqlite3_step(s) == SQLITE_ROW)
        fromHistory[reinterpret_cast<const char*>(sqlite3_column_text(s, 0))] =
            reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
    sqlite3_finalize(s);
    sqlite3_close(db);
    // The fixed value comes before the comparison: two empty results would otherwise agree with
    // each other and pass.
    EXPECT_EQ(fromJson, nlohmann::json({{"level", "dBm"}}));
    EXPECT_EQ(fromHistory, fromJson);
}

TEST_F(History, ALockedDatabaseIsSaidAndTheNextRunIsRecordedAgain) {
    record(aRun("factory", "SN1", kNow - 10, true));
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
    // An exclusive transaction takes its lock at once, without writing anything, and keeps it
    // until the COMMIT below.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::string why;
    EXPECT_FALSE(recordRun(db_, aRun("factory", "SN2", kNow - 5, true), dir_, &why));
    EXPECT_EQ(why, "the station history " + db_ + " is locked by another program (waited 3 s)");
    // The lock has to be released before the next record, which would otherwise run into the same
    // time-out.
    ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    record(aRun("factory", "SN3", kNow - 1, true));
    std::vector<std::string> last;
    nlohmann::json h = query();
    for (const auto& r : h["last_runs"]) last.push_back(r["identity"]);
    // SN2's run is not kept for later: after the failed call it is missing from the history, and
    // the caller has only the message to go by.
    EXPECT_EQ(last, (std::vector<std::string>{"SN3", "SN1"}));
}

// A reader in the middle of a long query never costs a run its history row.
TEST_F(History, ARunEndingWhileTheHistoryIsReadIsRecorded) {
    record(aRun("factory", "SN1", kNow - 10, true));
    sqlite3* reader = nullptr;
    // A read-only connection cannot create the file, so the run recorded above has to come first.
    ASSERT_EQ(sqlite3_open_v2(db_.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // A plain BEGIN takes no lock yet; the first step of the SELECT does. The statement is left
    // unfinished across recordRun, because finalizing it earlier would end the situation under
    // test. With SQLite's rollback journal such a reader holds up a writer's commit, while with a
    // write-ahead log it does not.
    ASSERT_EQ(sqlite3_exec(reader, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(reader, "SELECT identity FROM runs", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);  // reading, and not done
    std::string why;
    EXPECT_TRUE(recordRun(db_, aRun("factory", "SN2", kNow - 5, true), dir_, &why)) << why;
    sqlite3_finalize(s);
    sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(reader);
    std::vector<std::string> last;
    nlohmann::json h = query();
    for (const auto& r : h["last_runs"]) last.push_back(r["identity"]);
    EXPECT_EQ(last, (std::vector<std::string>{"SN2", "SN1"}));
}

// What is wrong with the history file is said with its name; a FIFO or a folder in its place is
// refused without waiting on it.
TEST_F(History, AHistoryFileThatIsNoneIsSaidWithItsName) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        // What each call is expected to say. An empty record text means that recordRun is not
        // tried for that case.
        std::string query, record;
    } cases[] = {
        {"empty", [](const std::string& f) { std::ofstream(f).close(); },
         "the station history " + db_ + " holds no runs (it is an empty file)", ""},
        {"fifo", [](const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0644), 0); },
         "the station history " + db_ + " is not a regular file", "the station history " + db_ + " is not a regular file"},
        {"folder", [](const std::string& f) { std::filesystem::create_directories(f); },
         "the station history " + db_ + " is a directory", "the station history " + db_ + " is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file of the case before has to go, whatever its kind, or mkfifo would fail on a name
        // already taken. remove_all also accepts that nothing is there, as in the first round.
        std::filesystem::remove_all(db_);
        c.make(db_);
        nlohmann::json h;
        std::string why;
        // Opening a FIFO to read it normally waits for a writer, and there is none, so the kind of
        // file has to be known before it is opened. If that order is lost, this test hangs instead
        // of failing.
        EXPECT_FALSE(queryHistory(db_, {}, &h, &why));
        EXPECT_EQ(why, c.query);
        if (c.record.empty()) continue;
        EXPECT_FALSE(recordRun(db_, aRun("factory", "SN1", kNow, true), dir_, &why));
        EXPECT_EQ(why, c.record);
    }
}

TEST_F(History, ADamagedDatabaseIsLeftAsItIs) {
    std::string junk(4096, 'x');
    // The stream is a temporary, so the junk is flushed and the file closed by the end of this
    // line, before recordRun opens it.
    std::ofstream(db_) << junk;
    std::string why;
    EXPECT_FALSE(recordRun(db_, aRun("factory", "SN1", kNow, true), dir_, &why));
    EXPECT_EQ(why, "the station history " + db_ +
                       " is damaged (file is not a database); it was left as it is: move it away and the next run "
                       "starts a new one");
    std::ifstream in(db_);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), junk);
    nlohmann::json h;
    // Another name is used, since db_ now holds the junk: a missing file has a message of its own,
    // apart from an empty or damaged one.
    EXPECT_FALSE(queryHistory(dir_ + "/none.sqlite", {}, &h, &why));
    EXPECT_EQ(why, "no station history at " + dir_ + "/none.sqlite yet: the first `run` with results there makes it");
}

TEST_F(History, TheHandsetsOfOneRunAreRecordedTogetherOrNotAtAll) {
    record(aRun("factory", "SN1", kNow - 10, true));
    // The database refuses one handset's run half way through the station run.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
    // RAISE(ABORT) undoes just the refused insert and leaves the transaction open with SN2's rows
    // in it. Taking those back is up to recordRuns, which is what the test looks at.
    ASSERT_EQ(sqlite3_exec(other,
                           "CREATE TRIGGER refuse BEFORE INSERT ON runs WHEN NEW.identity = 'SN3' "
                           "BEGIN SELECT RAISE(ABORT, 'refused here'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // The refused handset stands in the middle, so one run is written before it and one would
    // follow. Runs and folders belong together by index.
    std::vector<RunResult> runs = {aRun("factory", "SN2", kNow - 5, true), aRun("factory", "SN3", kNow - 5, false),
                                   aRun("factory", "SN4", kNow - 5, true)};
    std::vector<std::string> dirs = {dir_ + "/a", dir_ + "/b", dir_ + "/c"};
    std::string why;
    EXPECT_FALSE(recordRuns(db_, runs, dirs, &why));
    EXPECT_EQ(why, "the station history " + db_ + ": refused here");
    auto identities = [&] {
        std::vector<std::string> ids;
        nlohmann::json h = query();
        for (const auto& r : h["last_runs"]) ids.push_back(r["identity"]);
        return ids;
    };
    // SN2 was inserted before the refusal and is gone again; SN1 came from an earlier call and
    // stays.
    EXPECT_EQ(identities(), (std::vector<std::string>{"SN1"}));
    ASSERT_EQ(sqlite3_exec(other, "DROP TRIGGER refuse", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(other);
    ASSERT_TRUE(recordRuns(db_, runs, dirs, &why)) << why;
    // The three runs started in the same second, so the time does not order them: the one recorded
    // last is listed first.
    EXPECT_EQ(identities(), (std::vector<std::string>{"SN4", "SN3", "SN2", "SN1"}));
}

// A history written by an older station gets the newer columns; its runs stay, listed but not
// counted (they carry no plan hash), and new runs are recorded beside them.
TEST_F(History, AnOlderStationsHistoryIsKeptAndExtended) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
    // The runs table as it was without a plan hash or a run id. OLD1's epoch lies 1000 seconds
    // before kNow, inside the default window, so it is its missing hash and not its age that keeps
    // it out of the yield.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE runs (id INTEGER PRIMARY KEY, plan TEXT NOT NULL, plan_file TEXT, identity TEXT NOT"
                           " NULL, identity_source TEXT, handset TEXT, station_host TEXT, station_version TEXT, started TEXT,"
                           " started_epoch INTEGER NOT NULL, seconds REAL, verdict TEXT NOT NULL, exit_code INTEGER,"
                           " results_dir TEXT);"
                           "CREATE TABLE steps (run_id INTEGER NOT NULL REFERENCES runs(id), position INTEGER NOT NULL,"
                           " grp TEXT NOT NULL, name TEXT NOT NULL, command TEXT, required INTEGER, verdict TEXT NOT NULL,"
                           " reason TEXT, seconds REAL, tries INTEGER, attempt INTEGER, result INTEGER);"
                           "CREATE TABLE measurements (run_id INTEGER NOT NULL REFERENCES runs(id), position INTEGER NOT"
                           " NULL, field TEXT NOT NULL, value TEXT, unit TEXT);"
                           "INSERT INTO runs (plan, identity, started_epoch, verdict) VALUES ('factory', 'OLD1', 1799999000,"
                           " 'passed');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // This write is the first call to meet the old tables and has to extend them before its own
    // row fits; the queries below read the result.
    record(aRun("factory", "SN1", kNow - 10, true));
    nlohmann::json h = query();
    ASSERT_EQ(h["last_runs"].size(), 2u);
    EXPECT_EQ(h["last_runs"][1]["identity"], "OLD1");
    EXPECT_EQ(h["last_runs"][1]["not_counted"], "no plan hash (an older station's run)");
    // SN1 alone: OLD1 passed, yet without a plan hash it cannot be put with the runs of any
    // content.
    EXPECT_EQ(h["plans"][0]["handsets"], 1);
    EXPECT_EQ(h["not_counted"], nlohmann::json::parse(R"([{"plan":"factory","no_plan_hash":1}])"));
    std::vector<LocalRun> unsent;
    std::string why;
    ASSERT_TRUE(unsentRuns(db_, 10, &unsent, &why)) << why;
    ASSERT_EQ(unsent.size(), 1u);  // the older run has no id to be sent by
    // The first cell of the first row of the first table is the run id. It is compared with the
    // newest listed run, which is SN1's.
    EXPECT_EQ(unsent[0].tables[0][0][0], h["last_runs"][0]["run_id"].get<std::string>());
}
