// The real station reaching the real agent over Debian's adb client and the virtual handset's adb
// daemon, as on a line: the factory plan, a broken handset's reason read through adb logcat, a
// handset unplugged mid-run, one that has not authorised the PC, and no adb client at all.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/wait.h>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>
#include "station/base/regex.h"
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "station/base/exit_codes.h"
#include "core/wire.h"
#include "station/handsets/agent_process.h"
#include "station/link/adb_link.h"
#include "tests/support/adb_client.h"
#include "tests/support/file_text.h"
#include "tests/support/wait_for.h"
#include "vhandset/profile.h"

namespace fs = std::filesystem;

namespace {

constexpr int kStationMs = 150000;
constexpr int kConnectMs = 10000;
constexpr const char* kSerialno = "VX0101";

// The handset's own serial in place of the one a fresh handset is given (ro. properties are set
// once, so an appended line would not count).
void setSerialno(const std::string& root, const std::string& serial) {
    std::string props;
    std::istringstream in(fileText(root + "/default.prop"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind("ro.serialno=", 0) != 0) props += line + "\n";
    std::ofstream(root + "/default.prop", std::ios::trunc) << props << "ro.serialno=" << serial << "\n";
}

std::vector<std::string> lines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l.substr(l.find(' ') + 1));
    return out;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

const char* kAdbBusPlan = R"(name = "bus detail"
[[group]]
name = "bus"
on_failure = "continue"
  [[group.step]]
  name = "GPIO 200 reads"
  command = "gpio get"
  args = [200]
  [[group.step]]
  name = "GPIO 5 reads"
  command = "gpio get"
  args = [5]
)";

// Four plain requests in a row: the handset is pulled out on the third.
const char* kFourStepPlan = R"(name = "four"
[[group]]
name = "core"
  [[group.step]]
  name = "trace on"
  command = "trace"
  args = ["on"]
  [[group.step]]
  name = "lcd full"
  command = "backlight"
  args = ["lcd", 255]
  [[group.step]]
  name = "lcd off"
  command = "backlight"
  args = ["lcd", 0]
  [[group.step]]
  name = "trace off"
  command = "trace"
  args = ["off"]
)";

class AdbStationE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        scope_ = "adbst" + std::to_string(::getpid()) + "-" + info->name();
        dir_ = (fs::temp_directory_path() / ("virelkan-" + scope_)).string();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        ::setenv("TMPDIR", dir_.c_str(), 1);
        std::string why;
        root_ = vhandset::makeFreshHandset(&why);
        ASSERT_FALSE(root_.empty()) << why;
        setSerialno(root_, kSerialno);
        server_ = std::make_unique<AdbServer>(dir_);
    }
    void TearDown() override {
        agent_.stop();
        server_.reset();
        adbd_.stop();
        if (HasFailure())
            std::fprintf(stderr, "kept %s\n", dir_.c_str());
        else
            fs::remove_all(dir_);
    }

    // The handset as its init would leave it: adbd up, the agent started, plugged into the PC.
    void plugIn(bool startAgent = true) {
        std::string why;
        ASSERT_TRUE(adbd_.start(root_, scope_, &why)) << why;
        if (startAgent) {
            ASSERT_TRUE(agent_.start(testBinary("virelkan"), root_, scope_, &why)) << why;
        }
        // A handset that asks for authorisation is listed all the same, as unauthorized.
        ProgramRun r = server_->adb({"connect", adbd_.serial()});
        ASSERT_TRUE(has(r.output, "connected to") || has(r.output, "failed to authenticate")) << r.output;
    }

    ProgramRun station(std::vector<std::string> args, std::vector<std::string> env = {}) {
        args.insert(args.begin(), testBinary("virelkan-station"));
        std::vector<std::string> all = server_->env();
        all.insert(all.end(), env.begin(), env.end());
        return runProgram(args, all, kStationMs);
    }
    std::string plan(const char* name, const char* text) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }
    nlohmann::json results() {
        return nlohmann::json::parse(fileText(dir_ + "/res/results.json"), nullptr, false);
    }
    // The history's row of the run: identity, adb serial, model, verdict.
    std::vector<std::string> historyRow() {
        sqlite3* db = nullptr;
        std::vector<std::string> row;
        if (sqlite3_open((dir_ + "/history.sqlite").c_str(), &db) != SQLITE_OK) return row;
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT identity, adb_serial, model, verdict FROM runs", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            for (int i = 0; i < 4; ++i) row.push_back(reinterpret_cast<const char*>(sqlite3_column_text(s, i)));
        sqlite3_finalize(s);
        sqlite3_close(db);
        return row;
    }
    std::vector<std::string> adbRecords() { return lines(root_ + "/virtual/records/adb"); }
    // How many live processes run the program at the handset path (a zombie runs nothing).
    int running(const std::string& handsetPath) {
        std::string program = fs::weakly_canonical(root_ + handsetPath).string();
        int n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            std::error_code gone;
            if (fs::read_symlink(e.path() / "exe", gone).string() == program) ++n;
        }
        return n;
    }

    std::string scope_, dir_, root_;
    std::unique_ptr<AdbServer> server_;
    VirtualAdbd adbd_;
    station::AgentProcess agent_;
};

TEST_F(AdbStationE2E, FactoryPlanPassesOverAdb) {
    plugIn();
    ProgramRun r = station({"--adb", adbd_.serial(), "run", std::string(VIRELKAN_SOURCE_DIR) + "/plans/factory.toml",
                            "--results", dir_ + "/res", "--yes"});
    ASSERT_EQ(r.status, station::EXIT_OK) << r.output;
    nlohmann::json j = results();
    ASSERT_FALSE(j.is_discarded()) << r.output;
    EXPECT_EQ(j["verdict"], "passed");
    EXPECT_EQ(j["identity"], kSerialno);
    EXPECT_EQ(j["identity_source"], "ro.serialno");
    EXPECT_EQ(j["adb"], (nlohmann::json{{"serial", adbd_.serial()}, {"model", "Vexo_V1"}}));
    EXPECT_EQ(historyRow(), (std::vector<std::string>{kSerialno, adbd_.serial(), "Vexo_V1", "passed"}));
    EXPECT_TRUE(has(r.output, "plan \"factory\" on VX0101 (adb " + adbd_.serial() + ", Vexo_V1): PASSED")) << r.output;
    // The station's rule went with its run, and only through adb reverse.
    std::vector<std::string> rec = adbRecords();
    EXPECT_NE(std::find(rec.begin(), rec.end(), "reverse removed eng_virelkan_sck"), rec.end());
    EXPECT_FALSE(has(server_->adb({"-s", adbd_.serial(), "reverse", "--list"}).output, "eng_virelkan_sck"));
    // The agent its init started is not the station's to end.
    EXPECT_TRUE(agent_.running());
}

// --adb-server-port names the adb server the station uses, over ANDROID_ADB_SERVER_PORT: here
// that one is another server of the test's own, which knows no handset.
TEST_F(AdbStationE2E, TheAdbServerPortOptionWinsOverTheEnvironment) {
    plugIn();
    AdbServer other(dir_ + "/other");
    ProgramRun r = runProgram({testBinary("virelkan-station"), "--adb", adbd_.serial(), "--adb-server-port",
                               std::to_string(server_->port()), "version"},
                              other.env(), kStationMs);
    EXPECT_EQ(r.status, station::EXIT_OK) << r.output;
    EXPECT_TRUE(has(r.output, "Virelkan for android")) << r.output;
}

// The reason a virtual handset gives from its own log comes the same over adb, through adb logcat.
TEST_F(AdbStationE2E, ABrokenHandsetFailsWithTheAgentsOwnReason) {
    plugIn();
    ProgramRun r = station({"--adb", "any", "run", plan("bus.toml", kAdbBusPlan), "--results", dir_ + "/res"});
    EXPECT_EQ(r.status, station::EXIT_FAILED) << r.output;
    nlohmann::json j = results();
    ASSERT_FALSE(j.is_discarded()) << r.output;
    const auto& steps = j["groups"][0]["steps"];
    EXPECT_EQ(steps[0]["verdict"], "failed");
    EXPECT_EQ(steps[0]["reason"],
              "GPIO 200 does not exist on this handset (the test driver refused it: drvGIODir(): ioctl error: Invalid "
              "argument)");
    EXPECT_EQ(steps[1]["verdict"], "passed") << steps[1].dump();
}

TEST_F(AdbStationE2E, UnpluggedMidRunFailsTheStepAndRunsNoMore) {
    std::ofstream(root_ + "/virtual/adb") << "unplug_after_requests 3\n";
    plugIn();
    // With a teardown, so that the unplugged handset's teardown is seen not to pass either.
    std::string text = std::string(kFourStepPlan) + "[[teardown]]\nname = \"trace off\"\ncommand = \"trace\"\nargs = [\"off\"]\n";
    ProgramRun r = station({"--adb", adbd_.serial(), "run", plan("four.toml", text.c_str()), "--results", dir_ + "/res"});
    EXPECT_EQ(r.status, station::EXIT_LINK_LOST) << r.output;
    nlohmann::json j = results();
    ASSERT_FALSE(j.is_discarded()) << r.output;
    EXPECT_EQ(j["verdict"], "failed");
    const auto& steps = j["groups"][0]["steps"];
    ASSERT_EQ(steps.size(), 4u);
    EXPECT_EQ(steps[0]["verdict"], "passed");
    EXPECT_EQ(steps[1]["verdict"], "passed");
    EXPECT_EQ(steps[2]["verdict"], "failed");
    EXPECT_EQ(steps[2]["reason"], "handset " + adbd_.serial() + " disconnected");
    EXPECT_NE(steps[3]["verdict"], "passed") << steps[3].dump();
    EXPECT_EQ(steps[3]["tries"], 0) << steps[3].dump();
    ASSERT_EQ(j["teardown"].size(), 1u) << j.dump();
    EXPECT_NE(j["teardown"][0]["verdict"], "passed") << j["teardown"].dump();
    EXPECT_EQ(historyRow(), (std::vector<std::string>{kSerialno, adbd_.serial(), "Vexo_V1", "failed"}));
    EXPECT_TRUE(has(r.output, "handset " + adbd_.serial() + " disconnected")) << r.output;
}

// No agent on the handset: the station pushes one and starts it, as a bring-up engineer would,
// and ends it with the run as it ends a virtual handset's agent: its own shut-down first.
TEST_F(AdbStationE2E, InstallPushesTheAgentStartsItAndEndsIt) {
    plugIn(false);
    for (const char* verb : {"version", "run"}) {
        SCOPED_TRACE(verb);
        std::vector<std::string> args = {"--adb", adbd_.serial(), "--install", testBinary("virelkan")};
        if (std::string(verb) == "run")
            args.insert(args.end(), {"run", plan("four.toml", kFourStepPlan), "--results", dir_ + "/res"});
        else
            args.push_back("version");
        ProgramRun r = station(args);
        EXPECT_EQ(r.status, station::EXIT_OK) << r.output;
        EXPECT_TRUE(has(r.output, "started /data/local/tmp/virelkan")) << r.output;
        EXPECT_TRUE(fs::exists(root_ + "/data/local/tmp/virelkan"));
        EXPECT_EQ(running("/data/local/tmp/virelkan"), 0) << r.output;
        fs::remove_all(dir_ + "/res");
    }
    std::vector<std::string> rec = adbRecords(), started, signalled;
    for (const auto& l : rec) {
        if (l.rfind("started ", 0) == 0) started.push_back(l);
        if (l.rfind("signal ", 0) == 0) signalled.push_back(l.substr(0, l.rfind(' ')));  // the pid differs
    }
    EXPECT_EQ(started, std::vector<std::string>(2, "started /data/local/tmp/virelkan >/dev/null 2>&1"))
        << testing::PrintToString(rec);
    // Each agent had its own shut-down (SIGHUP) and, once that was done, SIGTERM.
    EXPECT_EQ(signalled, (std::vector<std::string>{"signal HUP to", "signal TERM to", "signal HUP to", "signal TERM to"}))
        << testing::PrintToString(rec);
}

// adb forgets its reverse rules when a transport drops: on a handset still there after a drop, the
// link sets its rule again and takes the agent's next connection. First the rules go while the
// handset stays listed (and its agent is started again); then the handset's transport really
// drops and comes back.
TEST_F(AdbStationE2E, TheLinkSetsItsRuleAgainWhenAdbForgotIt) {
    plugIn();
    for (const auto& e : server_->env())  // the link's adb client
        ::setenv(e.substr(0, e.find('=')).c_str(), e.substr(e.find('=') + 1).c_str(), 1);
    station::AdbLink link(station::AdbClient(server_->port()), adbd_.serial());
    std::string why;
    station::Reply reply;
    ASSERT_TRUE(link.open(&why)) << why;
    ASSERT_TRUE(link.accept(kConnectMs, &why)) << why;
    ASSERT_TRUE(link.transact(CMD_CORE, {0}, kConnectMs, &reply, &why)) << why;
    auto ruleSet = [&] {
        return has(server_->adb({"-s", adbd_.serial(), "reverse", "--list"}).output,
                   "localabstract:eng_virelkan_sck tcp:" + std::to_string(link.port()));
    };

    ASSERT_EQ(server_->adb({"-s", adbd_.serial(), "reverse", "--remove-all"}).status, 0);
    agent_.stop();  // its connection goes with it; the agent that comes next must be let through
    EXPECT_FALSE(link.transact(CMD_CORE, {0}, kConnectMs, &reply, &why));
    EXPECT_EQ(link.lastError(), station::LinkError::Lost) << why;
    ASSERT_TRUE(agent_.start(testBinary("virelkan"), root_, scope_, &why)) << why;
    ASSERT_TRUE(link.reconnect(kConnectMs, &why)) << why;
    EXPECT_TRUE(link.transact(CMD_CORE, {0}, kConnectMs, &reply, &why)) << why;
    EXPECT_TRUE(ruleSet());

    auto listed = [&] { return has(server_->adb({"devices"}).output, adbd_.serial() + "\tdevice"); };
    std::ofstream(root_ + "/virtual/adb") << "plugged no\n";
    ASSERT_TRUE(waitFor([&] { return !listed(); }, 30000, 100));
    std::ofstream(root_ + "/virtual/adb") << "plugged yes\n";
    // adb connects again to a handset it was told to connect to; asked again in case it gave up.
    ASSERT_TRUE(waitFor([&] { return listed() || (server_->adb({"connect", adbd_.serial()}), false); }, 30000, 500));
    EXPECT_FALSE(ruleSet());
    EXPECT_FALSE(link.transact(CMD_CORE, {0}, kConnectMs, &reply, &why));
    ASSERT_TRUE(link.reconnect(kConnectMs, &why)) << why;
    EXPECT_TRUE(link.transact(CMD_CORE, {0}, kConnectMs, &reply, &why)) << why;
    EXPECT_EQ(reply.result, 73);
    EXPECT_TRUE(ruleSet());
}

TEST_F(AdbStationE2E, AHandsetThatHasNotAuthorisedThePcIsSaidSo) {
    std::ofstream(root_ + "/virtual/adb") << "auth required\n";
    plugIn(false);
    ProgramRun r = station({"--adb", adbd_.serial(), "trace", "on"});
    EXPECT_EQ(r.status, station::EXIT_NO_AGENT) << r.output;
    EXPECT_TRUE(has(r.output, "handset " + adbd_.serial() + " has not authorised this PC")) << r.output;
}

TEST_F(AdbStationE2E, NoAdbClientSaysHowToInstallIt) {
    ProgramRun r = station({"--adb", "any", "trace", "on"}, {"PATH=" + dir_ + "/no-programs-here"});
    EXPECT_EQ(r.status, station::EXIT_START) << r.output;
    EXPECT_TRUE(has(r.output, "apt-get install adb")) << r.output;
}

TEST_F(AdbStationE2E, AnyWithNoHandsetWaitsAndSaysNoneIsAttached) {
    ProgramRun r = station({"--adb", "any", "--timeout", "1", "trace", "on"});
    EXPECT_EQ(r.status, station::EXIT_NO_AGENT) << r.output;
    EXPECT_TRUE(has(r.output, "no handset attached within 1.0 s")) << r.output;
}

}  // namespace

namespace {

// A shift: three handsets plugged in one after another, each tested once, in its own results.
class LineE2E : public AdbStationE2E {
protected:
    struct Bench {
        std::string root, scope, serialno;
        VirtualAdbd adbd;
        station::AgentProcess agent;
    };

    void TearDown() override {
        if (station_ > 0) {
            ::kill(station_, SIGKILL);
            ::waitpid(station_, nullptr, 0);
        }
        for (auto& b : benches_) {
            b->agent.stop();
            b->adbd.stop();
        }
        AdbStationE2E::TearDown();
    }

    // A handset plugged in; ADB_SETTINGS go in its virtual/adb first (a fault it has from the start).
    Bench& plugInAnother(const std::string& adbSettings = "") {
        auto b = std::make_unique<Bench>();
        std::string why;
        b->root = vhandset::makeFreshHandset(&why);
        EXPECT_FALSE(b->root.empty()) << why;
        b->serialno = "VXLINE" + std::to_string(benches_.size() + 1);
        setSerialno(b->root, b->serialno);
        if (!adbSettings.empty()) std::ofstream(b->root + "/virtual/adb") << adbSettings;
        b->scope = scope_ + "-" + std::to_string(benches_.size() + 1);
        EXPECT_TRUE(b->adbd.start(b->root, b->scope, &why)) << why;
        EXPECT_TRUE(b->agent.start(testBinary("virelkan"), b->root, b->scope, &why)) << why;
        ProgramRun r = server_->adb({"connect", b->adbd.serial()});
        if (adbSettings.empty()) {
            EXPECT_TRUE(has(r.output, "connected to")) << r.output;
        }
        benches_.push_back(std::move(b));
        return *benches_.back();
    }

    // The station in the background, its output in a file.
    void startLine(const std::string& planPath, int stdinFd = -1, const std::vector<std::string>& more = {}) {
        server_->adb({"start-server"});  // one server, started before two clients could race to start it
        std::vector<std::string> env = environmentWith(server_->env());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string program = testBinary("virelkan-station"), results = dir_ + "/res", any = "any", line = "line",
                    adbOpt = "--adb", resOpt = "--results", plan = planPath;
        std::vector<std::string> words = {program, adbOpt, any, line, plan, resOpt, results};
        words.insert(words.end(), more.begin(), more.end());
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        std::string out = dir_ + "/line.out";
        station_ = ::fork();
        if (station_ == 0) {
            ::setpgid(0, 0);  // a group of its own, as a shell gives a job: Ctrl-C reaches the group
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            if (stdinFd >= 0) ::dup2(stdinFd, 0);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    std::string output() { return fileText(dir_ + "/line.out"); }
    // Ctrl-C at the station's terminal: SIGINT to its whole process group.
    void ctrlC() { ::kill(-station_, SIGINT); }
    // Waits for the station to end; its exit code, or -1 when it did not end in time.
    int ended(int ms) {
        int status = -1;
        if (!waitFor([&] { return ::waitpid(station_, &status, WNOHANG) == station_; }, ms, 50)) return -1;
        station_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The results folders under res/, by the identity their report gives.
    std::map<std::string, int> folders() {
        std::map<std::string, int> by;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_ + "/res", ec)) {
            if (!e.is_directory()) continue;
            nlohmann::json j = nlohmann::json::parse(fileText((e.path() / "results.json").string()), nullptr, false);
            if (!j.is_discarded()) ++by[j.value("identity", "")];
        }
        return by;
    }

    pid_t station_ = -1;
    std::vector<std::unique_ptr<Bench>> benches_;
};

TEST_F(LineE2E, ThreeHandsetsOneAfterAnotherAreEachTestedOnce) {
    startLine(plan("four.toml", kFourStepPlan));
    for (int k = 0; k < 3; ++k) {
        Bench& b = plugInAnother();
        ASSERT_TRUE(waitFor([&] { return folders().count(b.serialno) == 1; }, 60000, 100)) << output();
        // Still plugged in: it is not taken again. Then it goes, and its slot is free.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_EQ(folders()[b.serialno], 1) << output();
        std::ofstream(b.root + "/virtual/adb") << "plugged no\n";
        ASSERT_TRUE(waitFor([&] { return has(output(), b.adbd.serial() + " unplugged; the slot is free"); }, 30000, 100))
            << output();
    }
    ctrlC();
    EXPECT_EQ(ended(30000), station::EXIT_OK) << output();
    EXPECT_EQ(folders(), (std::map<std::string, int>{{"VXLINE1", 1}, {"VXLINE2", 1}, {"VXLINE3", 1}})) << output();
    std::string out = output();
    for (auto& b : benches_)
        EXPECT_TRUE(has(out, b->adbd.serial() + " (" + b->serialno + "): PASS")) << out;
    EXPECT_TRUE(has(out, "line: shift ended")) << out;
    // One history row each.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/res/history.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*), COUNT(DISTINCT identity) FROM runs", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 3);
    EXPECT_EQ(sqlite3_column_int(s, 1), 3);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

// A handset that has not authorised the PC gets no slot; the operator is told once what to do,
// and the shift goes on with the handsets that can be tested.
TEST_F(LineE2E, AHandsetThatHasNotAuthorisedThePcIsSaidOnceAndNotTested) {
    startLine(plan("four.toml", kFourStepPlan));
    Bench& locked = plugInAnother("auth required\n");
    std::string told = "line: handset " + locked.adbd.serial() + " has not authorised this PC: accept the";
    ASSERT_TRUE(waitFor([&] { return has(output(), told); }, 30000, 100)) << output();
    Bench& good = plugInAnother();
    ASSERT_TRUE(waitFor([&] { return folders().count(good.serialno) == 1; }, 60000, 100)) << output();
    ctrlC();
    EXPECT_EQ(ended(30000), station::EXIT_OK) << output();
    std::string out = output();
    EXPECT_EQ(out.find(told), out.rfind(told)) << out;  // said once, not at every look
    EXPECT_FALSE(has(out, locked.adbd.serial() + " plugged in")) << out;
    EXPECT_EQ(folders(), (std::map<std::string, int>{{good.serialno, 1}})) << out;
}

// A step that polls for a minute, then a teardown.
const char* kSlowPlan = R"(name = "slow"
[[group]]
name = "core"
  [[group.step]]
  name = "agent version"
  command = "version"
  [[group.step]]
  name = "slow poll"
  command = "version"
  poll_ms = 200
  timeout_ms = 60000
  [group.step.limits]
  text = { contains = "never in the version" }
[[teardown]]
name = "trace off"
command = "trace"
args = ["off"]
expect_result = 0
)";

// The first Ctrl-C lets the running handset go on; the second interrupts it, and its record
// says so: the step interrupted, the teardown run, the reports and the history row written.
TEST_F(LineE2E, ASecondCtrlCInterruptsTheRunningHandsets) {
    startLine(plan("slow.toml", kSlowPlan));
    Bench& b = plugInAnother();
    ASSERT_TRUE(waitFor([&] { return has(output(), "[core] agent version"); }, 60000, 50)) << output();
    ctrlC();
    ASSERT_TRUE(waitFor([&] { return has(output(), "the shift ends once the running handsets finish"); }, 10000, 50))
        << output();
    EXPECT_EQ(ended(1500), -1) << output();  // still testing the handset
    EXPECT_TRUE(folders().empty()) << output();
    auto second = std::chrono::steady_clock::now();
    ctrlC();
    EXPECT_EQ(ended(30000), station::EXIT_INTERRUPTED) << output();
    EXPECT_LT(std::chrono::steady_clock::now() - second, std::chrono::seconds(20)) << "the poll was not cut short";
    ASSERT_EQ(folders(), (std::map<std::string, int>{{b.serialno, 1}})) << output();
    nlohmann::json j;
    for (const auto& e : fs::directory_iterator(dir_ + "/res"))
        if (e.is_directory()) j = nlohmann::json::parse(fileText((e.path() / "results.json").string()));
    EXPECT_EQ(j["verdict"], "interrupted");
    const auto& steps = j["groups"][0]["steps"];
    ASSERT_EQ(steps.size(), 2u) << j.dump(1);
    EXPECT_EQ(steps[0]["verdict"], "passed");
    EXPECT_EQ(steps[1]["verdict"], "interrupted") << steps[1].dump();
    ASSERT_EQ(j["teardown"].size(), 1u);
    EXPECT_EQ(j["teardown"][0]["verdict"], "passed") << j["teardown"][0].dump();
    std::string out = output();
    EXPECT_TRUE(has(out, b.adbd.serial() + " (" + b.serialno + "): INTERRUPTED")) << out;
    EXPECT_TRUE(has(out, "line: shift ended")) << out;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/res/history.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT identity, verdict FROM runs", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), b.serialno);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 1)), "interrupted");
    sqlite3_finalize(s);
    sqlite3_close(db);
    // The station's rule on the handset went with it.
    EXPECT_FALSE(has(server_->adb({"-s", b.adbd.serial(), "reverse", "--list"}).output, "eng_virelkan_sck"));
}

// A handset unplugged in the middle of its run fails there, with its record written, while the
// handset beside it goes on with its own run.
TEST_F(LineE2E, AHandsetUnpluggedMidRunFailsAndTheOtherGoesOn) {
    startLine(plan("slow.toml", kSlowPlan));
    Bench& gone = plugInAnother();
    Bench& stays = plugInAnother();
    // Both are polling their slow step: their first step passed.
    for (Bench* b : {&gone, &stays})
        ASSERT_TRUE(waitFor([&] { return has(output(), b->adbd.serial() + "] [core] agent version: passed"); }, 60000, 50))
            << output();
    std::ofstream(gone.root + "/virtual/adb") << "plugged no\n";
    ASSERT_TRUE(waitFor([&] { return folders().count(gone.serialno) == 1; }, 30000, 100)) << output();
    nlohmann::json lost;
    for (const auto& e : fs::directory_iterator(dir_ + "/res"))
        if (e.is_directory()) lost = nlohmann::json::parse(fileText((e.path() / "results.json").string()));
    EXPECT_EQ(lost["identity"], gone.serialno);
    EXPECT_EQ(lost["verdict"], "failed");
    EXPECT_EQ(lost["groups"][0]["steps"][1]["reason"], "handset " + gone.adbd.serial() + " disconnected") << lost.dump(1);
    // The other is still at its slow step: no record yet, and it is interrupted only by Ctrl-C.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(folders().count(stays.serialno), 0u) << output();
    ctrlC();
    ASSERT_TRUE(waitFor([&] { return has(output(), "the shift ends once the running handsets finish"); }, 10000, 50))
        << output();
    ctrlC();
    EXPECT_EQ(ended(30000), station::EXIT_INTERRUPTED) << output();
    EXPECT_EQ(folders(), (std::map<std::string, int>{{gone.serialno, 1}, {stays.serialno, 1}})) << output();
    std::string out = output();
    EXPECT_TRUE(has(out, gone.adbd.serial() + " (" + gone.serialno + "): FAIL")) << out;
    EXPECT_TRUE(has(out, stays.adbd.serial() + " (" + stays.serialno + "): INTERRUPTED")) << out;
}

// The shift on the web board: a tile for the slot when the handset comes, its question answered
// there with the board's token only, PASS and the wait for the unplug, then the slot free.
TEST_F(LineE2E, TheBoardShowsTheSlotAndTakesItsAnswer) {
    int none = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // no terminal: the board alone is asked
    startLine(std::string(VIRELKAN_SOURCE_DIR) + "/tests/station/plans/lamp.toml", none, {"--board", "127.0.0.1:0"});
    ::close(none);
    std::smatch m;
    std::string out;
    std::regex address("board: http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]{32})");
    ASSERT_TRUE(waitFor([&] { return std::regex_search(out = output(), m, address); }, 30000, 50)) << output();
    httplib::Client web("127.0.0.1", std::stoi(m[1]));
    std::string token = m[2];
    auto state = [&] {
        auto r = web.Get("/api/state");
        return r && r->status == 200 ? nlohmann::json::parse(r->body) : nlohmann::json();
    };
    ASSERT_TRUE(waitFor([&] { return state()["slots"] == nlohmann::json::array(); }, 10000, 50)) << state().dump();
    Bench& b = plugInAnother();
    nlohmann::json tile;
    ASSERT_TRUE(waitFor([&] { return (tile = state()["slots"][0]).contains("question"); }, 60000, 50)) << output();
    EXPECT_EQ(tile["label"], "slot 1");
    EXPECT_EQ(tile["handset"], b.adbd.serial());
    EXPECT_EQ(tile["identity"], b.serialno);
    EXPECT_EQ(tile["steps"], 2);
    EXPECT_EQ(tile["done"], 1);
    EXPECT_EQ(tile["question"]["text"], "Is the lamp lit?");
    nlohmann::json yes = {{"slot", 0}, {"question", tile["question"]["id"]}, {"answer", "yes"}};
    EXPECT_EQ(web.Post("/api/answer", yes.dump(), "application/json")->status, 403);
    EXPECT_TRUE(state()["slots"][0].contains("question"));
    EXPECT_EQ(web.Post("/api/answer", {{"X-Board-Token", token}}, yes.dump(), "application/json")->status, 200);
    ASSERT_TRUE(waitFor([&] { return (tile = state()["slots"][0])["waiting"] != ""; }, 30000, 50)) << output();
    EXPECT_EQ(tile["verdict"], "passed");
    EXPECT_EQ(tile["waiting"], "unplug it for the next one");
    nlohmann::json panel = state()["yield"];
    ASSERT_EQ(panel["plans"].size(), 1u) << panel.dump();
    EXPECT_EQ(panel["plans"][0]["passed_first_time"], 1);
    nlohmann::json j;
    for (const auto& e : fs::directory_iterator(dir_ + "/res"))
        if (e.is_directory()) j = nlohmann::json::parse(fileText((e.path() / "results.json").string()));
    EXPECT_EQ(j["groups"][0]["steps"][1]["confirm"],
              (nlohmann::json{{"question", "Is the lamp lit?"}, {"answer", "yes"}, {"answered_by", "the operator on the board"}}));
    std::ofstream(b.root + "/virtual/adb") << "plugged no\n";
    ASSERT_TRUE(waitFor([&] { return state()["slots"][0]["free"] == true; }, 30000, 50)) << output();
    EXPECT_EQ(state()["slots"][0]["label"], "slot 1");
    ctrlC();
    EXPECT_EQ(ended(30000), station::EXIT_OK) << output();
}

// The run's options that choose what a handset's record says hold on the line too: -k picks the
// steps, --station names the station.
TEST_F(LineE2E, TheStepsChosenAndTheStationsNameHoldOnTheLine) {
    startLine(std::string(VIRELKAN_SOURCE_DIR) + "/tests/station/plans/lamp.toml", -1,
              {"-k", "agent version", "--station", "line-4"});
    Bench& b = plugInAnother();
    ASSERT_TRUE(waitFor([&] { return folders().count(b.serialno) == 1; }, 60000, 100)) << output();
    ctrlC();
    EXPECT_EQ(ended(30000), station::EXIT_OK) << output();
    nlohmann::json j;
    for (const auto& e : fs::directory_iterator(dir_ + "/res"))
        if (e.is_directory()) j = nlohmann::json::parse(fileText((e.path() / "results.json").string()));
    EXPECT_EQ(j["station"]["name"], "line-4") << j.dump(1);
    const auto& steps = j["groups"][0]["steps"];
    ASSERT_EQ(steps.size(), 2u) << j.dump(1);
    EXPECT_EQ(steps[0]["verdict"], "passed");
    EXPECT_EQ(steps[1]["verdict"], "skipped");
    EXPECT_EQ(steps[1]["reason"], "not run: not selected (--only, --skip, -k)");
}

// The plan asks for the label: a scan of the wrong form is asked again; the right one is the identity.
TEST_F(LineE2E, AScannedLabelOfTheWrongFormIsAskedAgain) {
    std::string text = std::string("scan = \"serial\"\nserial_pattern = \"LBL[0-9]{3}\"\n") + kFourStepPlan;
    int scanner[2];
    ASSERT_EQ(::pipe(scanner), 0);
    startLine(plan("scan.toml", text.c_str()), scanner[0]);
    ::close(scanner[0]);
    plugInAnother();
    ASSERT_TRUE(waitFor([&] { return has(output(), "scan the label of"); }, 30000, 50)) << output();
    ASSERT_EQ(::write(scanner[1], "VXLINE1\nLBL007\n", 15), 15);
    ASSERT_TRUE(waitFor([&] { return folders().count("LBL007") == 1; }, 60000, 100)) << output();
    ::close(scanner[1]);
    EXPECT_TRUE(has(output(), "the label \"VXLINE1\" is not a serial of the form LBL[0-9]{3}; scan it again")) << output();
    nlohmann::json j;
    for (const auto& e : fs::directory_iterator(dir_ + "/res"))
        if (e.is_directory()) j = nlohmann::json::parse(fileText((e.path() / "results.json").string()));
    EXPECT_EQ(j["identity_source"], "scan");
    EXPECT_EQ(j["verdict"], "passed");
}

}  // namespace
