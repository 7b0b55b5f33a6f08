// The line database against a real PostgreSQL server that this program starts: a run lands
// with every field, many stations side by side, a server that goes away, wrong logins, texts
// that look like SQL, the newer schema, the same summary as the local history, a shift on the
// line sending its handsets' runs, and the line's read-only board.
#include "station/results/line_db.h"

#include <filesystem>
#include <fstream>
#include "station/base/regex.h"
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "station/base/exit_codes.h"
#include "station/handsets/agent_process.h"
#include "station/results/history.h"
#include "station/results/report.h"
#include "station/results/run_tables.h"
#include "tests/linedb/pg_server.h"
#include "tests/support/adb_client.h"
#include "tests/support/file_text.h"
#include "tests/support/sqlite_rows.h"
#include "tests/support/wait_for.h"
#include "vhandset/profile.h"

using namespace station;
namespace fs = std::filesystem;

namespace {

constexpr long long kNow = 1800000000;  // 2027-01-15 08:00 UTC

pgtest::Server* gServer = nullptr;

RunResult aRun(const std::string& station, const std::string& identity, long long started, bool passes) {
    RunResult r;
    r.runId = newRunId();
    r.plan = "factory";
    r.planFile = "plans/factory.toml";
    r.planHash = "6f1c0ffee";
    r.planVersion = "3";
    r.station = station;
    r.stationHost = "pc-" + station;
    r.stationVersion = "v0.9";
    r.identity = identity;
    r.identitySource = "ro.serialno";
    r.handset = "handset";
    r.started = "2027-01-15T08:00:00+0000";
    r.startedEpoch = started;
    r.seconds = 6.25;
    r.verdict = passes ? Verdict::Passed : Verdict::Failed;
    r.exitCode = passes ? 0 : 1;
    GroupResult g;
    g.name = "wifi";
    StepResult open;
    open.group = "wifi";
    open.name = "wifi open";
    open.command = "wifi open";
    open.verdict = passes ? Verdict::Passed : Verdict::Failed;
    open.reason = passes ? "" : "WiFi open failed";
    open.startedMs = started * 1000 + 125;
    open.seconds = 0.5;
    open.tries = 1;
    StepResult level = open;
    level.name = "level";
    level.verdict = Verdict::Passed;
    level.reason = "";
    level.answered = true;
    level.result = 12;
    level.value = {{"level", -45}, {"bssid", "00:11:22:33:44:55"}};
    level.limits = {Limit{"level", "min", -70, 0, 0, false, "dBm"}, Limit{"level", "max", -50, 0, 0, false, "dBm"}};
    level.limitPassed = {true, true};
    level.units = {{"level", "dBm"}};
    level.question = "Is the LED green?";
    level.answer = true;
    level.answeredBy = "the operator";
    g.steps = {open, level};
    r.groups = {g};
    return r;
}

class LineDb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Nothing of the person's own: no server, password or database of theirs is looked at.
        for (const char* v : {"PGHOST", "PGPORT", "PGUSER", "PGPASSWORD", "PGDATABASE", "PGSERVICE", "PGPASSFILE", LINE_DB_ENV})
            ::unsetenv(v);
        gServer = new pgtest::Server;
        std::string why;
        bool skip = false;
        if (!gServer->start(&why, &skip)) {
            skipWhy_ = skip ? why : "";
            failWhy_ = skip ? "" : why;
        }
        ::setenv("HOME", gServer->dir().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete gServer;
        gServer = nullptr;
    }

    void SetUp() override {
        if (!skipWhy_.empty()) GTEST_SKIP() << skipWhy_;
        ASSERT_TRUE(failWhy_.empty()) << failWhy_;
        // A database of each case's own on the shared server.
        db_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : db_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ASSERT_TRUE(gServer->createDatabase(db_)) << db_;
        dir_ = gServer->dir() + "/case-" + db_;
        fs::create_directories(dir_);
        history_ = dir_ + "/" + HISTORY_FILE;
    }

    std::string url(const std::string& password = pgtest::kPassword) const { return gServer->url(db_, password); }
    // How the station names this case's database: no password.
    std::string shown() const { return "postgresql://virelkan@/" + db_ + "?host=" + gServer->dir(); }

    // psql's rows, one string each.
    std::vector<std::string> rows(const std::string& sql) const {
        pgtest::Ran r = gServer->psql(db_, sql);
        EXPECT_EQ(r.code, 0) << r.out;
        std::vector<std::string> out;
        std::string line;
        for (std::istringstream in(r.out); std::getline(in, line);) out.push_back(line);
        return out;
    }

    // Keeps the runs locally and sends them, as a station run does.
    bool runAndSend(const std::vector<RunResult>& runs, const std::string& history, std::vector<std::string>* errors,
                    const std::string& to = "") {
        std::vector<std::string> dirs(runs.size(), dir_);
        HistorySink local(fs::path(history).parent_path().string());
        RunBatch batch{runs, dirs, dir_};
        EXPECT_TRUE(local.write(batch, errors));
        LineDbSink line(to.empty() ? url() : to, history);
        return line.write(batch, errors);
    }

    static std::string skipWhy_, failWhy_;
    std::string db_, dir_, history_;
};

std::string LineDb::skipWhy_, LineDb::failWhy_;

std::string slurpAll(const std::string& dir) {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file() || e.path().extension() == ".sqlite") continue;
        std::ifstream in(e.path());
        all += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return all;
}

}  // namespace

// Every column of every table is on the server as it is in the local history.
TEST_F(LineDb, ARunLandsWithEveryField) {
    std::vector<std::string> errors;
    ASSERT_TRUE(runAndSend({aRun("line-1", "SN1", kNow, false)}, history_, &errors)) << errors.at(0);
    for (const RunTable& t : runTables()) {
        std::string cols = columnList(t);
        std::string order = std::string(t.name) == "runs" ? "" : " ORDER BY position, " + cols;
        std::vector<std::string> local = sqliteRows(history_, "SELECT " + cols + " FROM " + t.name + order);
        std::string sql = "SELECT " + cols + " FROM " + t.name + order;
        EXPECT_EQ(rows(sql), local) << t.name;
        EXPECT_FALSE(local.empty()) << t.name;
    }
    EXPECT_EQ(sqliteRows(history_, "SELECT sent FROM runs"), std::vector<std::string>{"1"});
    EXPECT_EQ(rows("SELECT version FROM schema_version"), std::vector<std::string>{"1"});
    EXPECT_EQ(rows("SELECT passed, bound FROM limits ORDER BY kind"), (std::vector<std::string>{"1|-50", "1|-70"}));
    EXPECT_EQ(rows("SELECT name, answered_by, started_ms FROM steps WHERE name = 'level'"),
              std::vector<std::string>{"level|the operator|" + std::to_string(kNow * 1000 + 125)});
}

// Eight stations, sixteen handsets each, all sending at once: every run once, none lost.
TEST_F(LineDb, EightStationsOfSixteenHandsetsGiveExactly128Runs) {
    constexpr int kStations = 8, kHandsets = 16;
    std::vector<std::thread> stations;
    std::vector<std::vector<std::string>> errors(kStations);
    std::vector<int> ok(kStations, 0);
    for (int s = 0; s < kStations; ++s)
        stations.emplace_back([&, s] {
            std::string home = dir_ + "/station" + std::to_string(s);
            fs::create_directories(home);
            std::vector<RunResult> runs;
            for (int h = 0; h < kHandsets; ++h)
                runs.push_back(aRun("line-" + std::to_string(s), "S" + std::to_string(s) + "H" + std::to_string(h),
                                    kNow - 100 + h, h % 4 != 0));
            std::vector<std::string> dirs(runs.size(), home);
            RunBatch batch{runs, dirs, home};
            HistorySink local(home);
            LineDbSink line(url(), home + "/" + HISTORY_FILE);
            ok[s] = local.write(batch, &errors[s]) && line.write(batch, &errors[s]);
        });
    for (auto& t : stations) t.join();
    for (int s = 0; s < kStations; ++s) EXPECT_TRUE(ok[s]) << (errors[s].empty() ? "" : errors[s][0]);
    EXPECT_EQ(rows("SELECT COUNT(*), COUNT(DISTINCT run_id), COUNT(DISTINCT identity), COUNT(DISTINCT station) FROM runs"),
              std::vector<std::string>{"128|128|128|8"});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM steps"), std::vector<std::string>{"256"});
    // The line's yield: each station's handsets 1, 2, 3 of every four passed.
    HistoryQuery q;
    q.now = kNow;
    nlohmann::json h;
    std::string why;
    ASSERT_TRUE(queryLineDb(url(), q, &h, &why)) << why;
    ASSERT_EQ(h["plans"].size(), 1u);
    EXPECT_EQ(h["plans"][0]["handsets"], 128);
    EXPECT_EQ(h["plans"][0]["passed_first_time"], 96);
    EXPECT_EQ(h["plans"][0]["by_station_day"].size(), 8u);
}

// The server goes away before the run is sent: the run waits locally, unsent, and goes once
// when the server is back; a run whose "sent" mark was lost is stored once all the same.
TEST_F(LineDb, ARunWaitsWhileTheServerIsDownAndIsSentOnce) {
    std::vector<std::string> errors;
    ASSERT_TRUE(runAndSend({aRun("line-1", "SN1", kNow - 20, true)}, history_, &errors)) << errors.at(0);
    gServer->stop();
    errors.clear();
    bool sent = runAndSend({aRun("line-1", "SN2", kNow - 10, true)}, history_, &errors);
    std::string why;
    ASSERT_TRUE(gServer->startAgain(&why)) << why;
    EXPECT_FALSE(sent);
    ASSERT_EQ(errors.size(), 1u);
    const std::string head = "the line database " + shown() + " cannot be used: ",
                      tail = "; the station history keeps 1 run(s) unsent, sent with the next run or "
                             "`virelkan-station db sync`";
    EXPECT_EQ(errors[0].rfind(head, 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("Is the server running locally"), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].substr(errors[0].size() - std::min(errors[0].size(), tail.size())), tail) << errors[0];
    EXPECT_EQ(errors[0].find(pgtest::kPassword), std::string::npos);
    EXPECT_EQ(sqliteRows(history_, "SELECT identity, sent FROM runs ORDER BY id"), (std::vector<std::string>{"SN1|1", "SN2|0"}));
    EXPECT_EQ(rows("SELECT identity FROM runs"), std::vector<std::string>{"SN1"});

    SyncCount count;
    ASSERT_TRUE(syncLineDb(url(), history_, &count, &why)) << why;
    EXPECT_EQ(count.sent, 1u);
    EXPECT_EQ(count.left, 0u);
    ASSERT_TRUE(syncLineDb(url(), history_, &count, &why)) << why;
    EXPECT_EQ(count.sent, 0u);
    // The server took a run but the station never heard: sent again, it is kept once.
    sqliteRows(history_, "UPDATE runs SET sent = 0");
    ASSERT_TRUE(syncLineDb(url(), history_, &count, &why)) << why;
    EXPECT_EQ(count.sent, 0u);
    EXPECT_EQ(count.already, 2u);
    EXPECT_EQ(rows("SELECT identity FROM runs ORDER BY identity"), (std::vector<std::string>{"SN1", "SN2"}));
    EXPECT_EQ(rows("SELECT COUNT(*) FROM steps"), std::vector<std::string>{"4"});
}

TEST_F(LineDb, TextsThatLookLikeSqlStayTexts) {
    RunResult r = aRun("line'; DROP TABLE runs; --", "SN'1); DELETE FROM steps; --", kNow - 5, true);
    r.plan = "x'); DROP TABLE runs; --";
    r.groups[0].steps[1].value["bssid"] = "$1'||(SELECT version())||'";
    std::vector<std::string> errors;
    ASSERT_TRUE(runAndSend({r}, history_, &errors)) << errors.at(0);
    EXPECT_EQ(rows("SELECT plan, identity, station FROM runs"),
              std::vector<std::string>{r.plan + "|" + r.identity + "|" + r.station});
    EXPECT_EQ(rows("SELECT value FROM measurements WHERE field = 'bssid'"), std::vector<std::string>{"$1'||(SELECT version())||'"});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM steps"), std::vector<std::string>{"2"});
    HistoryQuery q;
    q.now = kNow;
    q.plan = r.plan;
    q.serial = r.identity;
    nlohmann::json h;
    std::string why;
    ASSERT_TRUE(queryLineDb(url(), q, &h, &why)) << why;
    ASSERT_EQ(h["last_runs"].size(), 1u);
    EXPECT_EQ(h["last_runs"][0]["identity"], r.identity);
}

// The line's summary is the local history's, by plan content, station and day, with the
// partial and interrupted runs listed apart.
TEST_F(LineDb, TheSummaryIsTheLocalHistorysOne) {
    struct Case {
        const char* station;
        const char* identity;
        const char* hash;
        bool partial;
        Verdict verdict;
        long long ago;
    };
    const Case cases[] = {
        {"line-1", "SN1", "A", false, Verdict::Failed, 90000},  // the day before
        {"line-1", "SN1", "A", false, Verdict::Passed, 800},
        {"line-2", "SN2", "A", true, Verdict::Failed, 700},
        {"line-2", "SN2", "A", false, Verdict::Passed, 600},
        {"line-2", "SN3", "A", false, Verdict::Interrupted, 500},
        {"line-1", "SN3", "A", false, Verdict::Failed, 400},
        {"line-1", "SN5", "A", false, Verdict::Error, 350},
        {"line-2", "SN4", "B", false, Verdict::Passed, 300},
    };
    std::vector<RunResult> runs;
    for (const Case& c : cases) {
        RunResult r = aRun(c.station, c.identity, kNow - c.ago, c.verdict == Verdict::Passed);
        r.planHash = c.hash;
        r.verdict = c.verdict;
        if (c.partial) r.skip = {"wifi/level"};
        runs.push_back(r);
    }
    std::vector<std::string> errors;
    ASSERT_TRUE(runAndSend(runs, history_, &errors)) << errors.at(0);
    for (std::string serial : {"", "SN3"}) {
        HistoryQuery q;
        q.now = kNow;
        q.serial = serial;
        nlohmann::json local, line;
        std::string why;
        ASSERT_TRUE(queryHistory(history_, q, &local, &why)) << why;
        ASSERT_TRUE(queryLineDb(url(), q, &line, &why)) << why;
        EXPECT_EQ(line["database"], "line database " + shown());
        local.erase("database");
        line.erase("database");
        EXPECT_EQ(line, local) << line.dump(1);
    }
    HistoryQuery q;
    q.now = kNow;
    nlohmann::json h;
    std::string why;
    ASSERT_TRUE(queryLineDb(url(), q, &h, &why)) << why;
    std::vector<std::string> days;
    for (const auto& d : h["plans"][0]["by_station_day"])
        days.push_back(d["station"].get<std::string>() + " " + d["day"].get<std::string>() + " " +
                       std::to_string(d["passed_first_time"].get<long long>()) + "/" +
                       std::to_string(d["handsets"].get<long long>()));
    EXPECT_EQ(days, (std::vector<std::string>{"line-1 2027-01-14 0/1", "line-1 2027-01-15 0/1", "line-2 2027-01-15 1/1"}));
    q.plan = "factroy";
    EXPECT_FALSE(queryLineDb(url(), q, &h, &why));
    EXPECT_EQ(why, "line database " + shown() + " has no runs of a plan \"factroy\"; its plans: factory");
}

// A server at a newer schema than this station knows is left alone; the runs wait locally.
TEST_F(LineDb, AnOlderStationRefusesANewerSchema) {
    std::vector<std::string> errors;
    ASSERT_TRUE(runAndSend({aRun("line-1", "SN1", kNow, true)}, history_, &errors)) << errors.at(0);
    rows("UPDATE schema_version SET version = 99");
    errors.clear();
    EXPECT_FALSE(runAndSend({aRun("line-1", "SN2", kNow, true)}, history_, &errors));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "the line database " + shown() +
                             " has schema version 99, newer than this station's (1): update this station; until then its"
                             " runs wait in its local history; the station history keeps 1 run(s) unsent, sent with the"
                             " next run or `virelkan-station db sync`");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM runs"), std::vector<std::string>{"1"});
}

// The station itself: a wrong password or a missing database is said, without the password,
// and the run's reports and history row are written all the same; a good URL sends the run,
// `history --db` reads the line, `db sync` sends what waited.
TEST_F(LineDb, TheStationSaysWhatWentWrongAndKeepsItsReports) {
    std::string bin = std::getenv("VIRELKAN_TEST_BIN") ? std::getenv("VIRELKAN_TEST_BIN") : VIRELKAN_BUILD_DIR;
    std::string plan = dir_ + "/small.toml";
    std::ofstream(plan) << "name = \"small\"\n[[group]]\nname = \"core\"\n  [[group.step]]\n  name = \"agent version\"\n"
                           "  command = \"version\"\n";
    auto station = [&](std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        args.insert(args.begin(), bin + "/virelkan-station");
        std::vector<std::string> e = env;
        e.push_back("HOME=" + dir_);
        e.push_back("TMPDIR=" + dir_);
        return pgtest::runProgram(args, e);
    };
    struct Case {
        const char* name;
        std::string url;
        std::string said;
    } cases[] = {
        {"wrong password", url("not-the-password"), "password authentication failed for user \"virelkan\""},
        {"missing database", gServer->url("nosuchdb"), "database \"nosuchdb\" does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string results = dir_ + "/results/" + std::string(c.name == cases[0].name ? "a" : "b");
        pgtest::Ran r = station({"run", plan, "--yes", "--results", results, "--db", c.url});
        EXPECT_EQ(r.code, 0) << r.out;  // the handset passed; the database is the station's business
        EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("the station history keeps"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find(pgtest::kPassword), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("not-the-password"), std::string::npos) << r.out;
        for (const char* f : {"results.json", "junit.xml", "summary.txt"}) EXPECT_TRUE(fs::exists(results + "/" + f)) << f;
        std::string reports = slurpAll(results);
        EXPECT_EQ(reports.find("not-the-password"), std::string::npos);
        EXPECT_EQ(reports.find(pgtest::kPassword), std::string::npos);
    }
    std::string local = dir_ + "/results/" + HISTORY_FILE;
    EXPECT_EQ(sqliteRows(local, "SELECT COUNT(*) FROM runs WHERE sent = 0"), std::vector<std::string>{"2"});
    // The right URL, from the environment: this run and the two that waited go.
    pgtest::Ran good = station({"run", plan, "--yes", "--station", "line-9", "--results", dir_ + "/results/c"},
                               {std::string(LINE_DB_ENV) + "=" + url()});
    EXPECT_EQ(good.code, 0) << good.out;
    EXPECT_NE(good.out.find("sent to the line database " + shown() + " (3 run(s))"), std::string::npos)
        << good.out;
    EXPECT_EQ(rows("SELECT station, plan FROM runs WHERE station = 'line-9'"), std::vector<std::string>{"line-9|small"});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM runs"), std::vector<std::string>{"3"});
    // The next run finds the schema made: the server's notices of it are not the operator's business.
    pgtest::Ran again = station({"run", plan, "--yes", "--station", "line-9", "--results", dir_ + "/results/d", "--db", url()});
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_NE(again.out.find("sent to the line database " + shown() + " (1 run(s))"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("NOTICE"), std::string::npos) << again.out;
    pgtest::Ran sync = station({"db", "sync", "--results", dir_ + "/results", "--db", url()});
    EXPECT_EQ(sync.code, 0) << sync.out;
    EXPECT_NE(sync.out.find("0 run(s) sent to " + shown() + ", 0 there already, 0 still unsent"),
              std::string::npos)
        << sync.out;
    pgtest::Ran history = station({"history", "--db", url()});
    EXPECT_EQ(history.code, 0) << history.out;
    EXPECT_NE(history.out.find("line database " + shown() + ", the last 7 days"), std::string::npos)
        << history.out;
    EXPECT_TRUE(std::regex_search(history.out, std::regex("small  [0-9a-f]{12}  4         4                  100.0%")))
        << history.out;
    EXPECT_EQ(history.out.find(pgtest::kPassword), std::string::npos);
    // A URL libpq cannot read is refused before any handset is tested, without repeating it.
    pgtest::Ran unreadable = station({"run", plan, "--yes", "--db", "postgresql://virelkan:hunter2@host/db?bogus=1"});
    EXPECT_EQ(unreadable.code, 2) << unreadable.out;
    EXPECT_NE(unreadable.out.find("the line database URL is not one PostgreSQL reads"), std::string::npos) << unreadable.out;
    EXPECT_EQ(unreadable.out.find("hunter2"), std::string::npos) << unreadable.out;
    EXPECT_EQ(unreadable.out.find("started the agent"), std::string::npos) << unreadable.out;
    pgtest::Ran unset = station({"db", "sync", "--results", dir_ + "/results"});
    EXPECT_EQ(unset.code, 2) << unset.out;
    EXPECT_NE(unset.out.find("db sync needs the line database: --db postgresql://USER@HOST/DATABASE or VIRELKAN_DB"),
              std::string::npos)
        << unset.out;
}

namespace {

// The station in the background, its output in a file, ended with Ctrl-C (SIGINT).
class Background {
public:
    Background(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out)
        : out_(out) {
        std::vector<std::string> all = environmentWith(env);
        std::vector<std::string> words = args;
        pid_ = ::fork();
        if (pid_ == 0) {
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int none = ::open("/dev/null", O_RDONLY);
            ::dup2(none, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::vector<char*> argv, envp;
            for (auto& w : words) argv.push_back(&w[0]);
            argv.push_back(nullptr);
            for (auto& e : all) envp.push_back(&e[0]);
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Background() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string output() const { return fileText(out_); }
    // Ctrl-C, then its exit code (-1 when it did not end within ms).
    int interrupt(int ms) {
        ::kill(pid_, SIGINT);
        int status = -1;
        if (!waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, ms, 50)) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    std::string out_;
};

std::string stationProgram() { return testBinary("virelkan-station"); }

}  // namespace

// A shift on the line with the line database: each handset's run is on the server as a run's
// is, under the station's name, and marked sent in the local history.
TEST_F(LineDb, LineModeSendsEachHandsetsRun) {
    AdbServer adb(dir_);
    std::string why;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    std::string root = vhandset::makeFreshHandset(&why);
    ASSERT_FALSE(root.empty()) << why;
    std::string scope = "linedb" + std::to_string(::getpid());
    station::AgentProcess agent;
    VirtualAdbd adbd;
    ASSERT_TRUE(adbd.start(root, scope, &why)) << why;
    ASSERT_TRUE(agent.start(testBinary("virelkan"), root, scope, &why)) << why;
    adb.adb({"start-server"});
    ProgramRun connected = adb.adb({"connect", adbd.serial()});
    ASSERT_NE(connected.output.find("connected to"), std::string::npos) << connected.output;
    std::string plan = dir_ + "/small.toml";
    std::ofstream(plan) << "name = \"small\"\n[[group]]\nname = \"core\"\n  [[group.step]]\n  name = \"agent version\"\n"
                           "  command = \"version\"\n";
    std::string results = dir_ + "/line";
    std::vector<std::string> env = adb.env();
    env.push_back("TMPDIR=" + dir_);
    Background line({stationProgram(), "line", plan, "--adb", "any", "--results", results, "--station", "line-7", "--db",
                     url()},
                    env, dir_ + "/line.out");
    ASSERT_TRUE(waitFor([&] { return line.output().find("unplug it for the next one") != std::string::npos; }, 60000, 50))
        << line.output();
    EXPECT_EQ(line.interrupt(30000), EXIT_OK) << line.output();
    agent.stop();
    adbd.stop();
    std::string serialno = sqliteRows(results + "/" + HISTORY_FILE, "SELECT identity FROM runs").at(0);
    EXPECT_EQ(rows("SELECT station, identity, adb_serial, verdict FROM runs"),
              std::vector<std::string>{"line-7|" + serialno + "|" + adbd.serial() + "|passed"});
    EXPECT_EQ(rows("SELECT COUNT(*) FROM steps"), std::vector<std::string>{"1"});
    EXPECT_EQ(sqliteRows(results + "/" + HISTORY_FILE, "SELECT sent FROM runs"), std::vector<std::string>{"1"});
    EXPECT_EQ(line.output().find(pgtest::kPassword), std::string::npos) << line.output();
}

// A reader of the line database writes nothing: not the schema of an empty database, not the
// migration of an older one; it says what it found.
TEST_F(LineDb, ReadersNeverMakeOrMigrateTheSchema) {
    HistoryQuery q;
    nlohmann::json h;
    std::string why;
    EXPECT_FALSE(queryLineDb(url(), q, &h, &why));
    EXPECT_EQ(why, "the line database " + shown() + " holds no runs yet (no station has sent one to it)");
    EXPECT_EQ(rows("SELECT COUNT(*) FROM pg_tables WHERE schemaname = 'public'"), std::vector<std::string>{"0"});
    std::vector<std::string> errors;
    ASSERT_TRUE(runAndSend({aRun("line-1", "SN1", kNow, true)}, history_, &errors)) << errors.at(0);
    rows("UPDATE schema_version SET version = 0");
    EXPECT_FALSE(queryLineDb(url(), q, &h, &why));
    EXPECT_EQ(why, "the line database " + shown() +
                       " has schema version 0, this station reads 1: a station of this version brings it up to date"
                       " when it next sends");
    EXPECT_EQ(rows("SELECT version FROM schema_version"), std::vector<std::string>{"0"});
}

// board --db: the page's yield panel for every station of the line, from the line database, read
// only; it has no slots and refuses every answer, token or not.
TEST_F(LineDb, TheLineBoardShowsEveryStationAndAnswersNothing) {
    long long now = static_cast<long long>(std::time(nullptr));
    std::vector<std::string> errors;
    ASSERT_TRUE(runAndSend({aRun("line-1", "SN1", now - 300, true), aRun("line-1", "SN2", now - 200, false),
                            aRun("line-2", "SN3", now - 100, true)},
                           history_, &errors))
        << errors.at(0);
    Background board({stationProgram(), "board", "127.0.0.1:0", "--db", url()}, {"TMPDIR=" + dir_}, dir_ + "/board.out");
    std::smatch m;
    std::string out;
    std::regex address("board: http://127\\.0\\.0\\.1:([0-9]+)/ \\(read only\\)");
    ASSERT_TRUE(waitFor([&] { return std::regex_search(out = board.output(), m, address); }, 30000, 50)) << board.output();
    httplib::Client web("127.0.0.1", std::stoi(m[1]));
    auto got = web.Get("/api/state");
    ASSERT_TRUE(got && got->status == 200);
    nlohmann::json s = nlohmann::json::parse(got->body);
    EXPECT_EQ(s["read_only"], true);
    EXPECT_EQ(s["slots"], nlohmann::json::array());
    const nlohmann::json& y = s["yield"];
    EXPECT_EQ(y["title"], "the line, the last 7 days");
    ASSERT_EQ(y["plans"].size(), 1u) << y.dump();
    EXPECT_EQ(y["plans"][0]["handsets"], 3);
    EXPECT_EQ(y["plans"][0]["passed_first_time"], 2);
    std::vector<std::string> stations;
    for (const auto& d : y["plans"][0]["by_station_day"]) stations.push_back(d["station"].get<std::string>() + " " +
                                                                             std::to_string(d["handsets"].get<int>()));
    EXPECT_EQ(stations, (std::vector<std::string>{"line-1 2", "line-2 1"}));
    ASSERT_EQ(y["plans"][0]["failing_steps"].size(), 1u);
    EXPECT_EQ(y["plans"][0]["failing_steps"][0]["step"], "wifi open");
    std::vector<std::string> last;
    for (const auto& r : y["last_runs"]) last.push_back(r["identity"]);
    EXPECT_EQ(last, (std::vector<std::string>{"SN3", "SN2", "SN1"}));
    nlohmann::json yes = {{"slot", 0}, {"question", 1}, {"answer", "yes"}};
    for (const std::string& token : {std::string(), std::string(32, '0')}) {
        httplib::Headers hd;
        if (!token.empty()) hd.emplace("X-Board-Token", token);
        auto r = web.Post("/api/answer", hd, yes.dump(), "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 403);
        EXPECT_NE(r->body.find("answers no questions"), std::string::npos) << r->body;
    }
    auto page = web.Get("/");
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_EQ(board.interrupt(30000), EXIT_OK) << board.output();
    EXPECT_EQ(board.output().find(pgtest::kPassword), std::string::npos) << board.output();
    // Without a database there is nothing to show.
    pgtest::Ran none = pgtest::runProgram({stationProgram(), "board"}, {"HOME=" + dir_});
    EXPECT_EQ(none.code, EXIT_USAGE) << none.out;
    EXPECT_NE(none.out.find("board shows the line's results from its database"), std::string::npos) << none.out;
}
