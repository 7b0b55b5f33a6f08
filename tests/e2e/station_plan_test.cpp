// The real virelkan-station and virelkan binaries: the factory plan on a good and on a broken
// handset, several handsets at once, and the CLI's exit codes for a missing agent and a wrong hello.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "vhandset/profile.h"
#include "station/handsets/agent_process.h"
#include "station/base/exit_codes.h"
#include "station/base/regex.h"
#include "station/plan/plan.h"
#include "station/results/report.h"
#include "station/plan/runner.h"
#include "station/console/terminal.h"
#include "tests/station/fake_agent.h"
#include "tests/support/agent_process.h"
#include "tests/support/file_text.h"
#include "tests/support/loopback_port.h"
#include "tests/support/wait_for.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// What one station process left behind. A real exit status is 0 to 255 and a death by signal is
// 128 plus the signal number, so the default code of -1 marks a run that station() gave up before
// forking.
struct Ran {
    int code = -1;
    std::string out;
    double seconds = 0;
};

class StationE2E : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id and test name keep the sockets of test processes running at the same time
        // apart. station() hands the value to its child in the environment, and tests that play a
        // peer or start a second station build their own names from it.
        scope_ = "e2e" + std::to_string(::getpid()) + "-" + info->name();
        std::replace(scope_.begin(), scope_.end(), '/', '-');  // a case of a parameterised test
    }

    // Runs the station with its output in a file; fresh handsets go under our directory.
    // interruptAfterMs > 0: send sig (Ctrl-C by default) that long after the start.
    // closedOut: its standard output is a pipe whose reader has gone (run ... | head -1).
    Ran station(const std::vector<std::string>& args, int interruptAfterMs = 0, int sig = SIGINT, bool closedOut = false) {
        // The number in the file name gives each run its own output, even when two threads of one
        // test call station() together; the counter is atomic for that reason.
        std::string outPath = dir_ + "/station-" + std::to_string(runs_++) + ".out";
        std::vector<std::string> argv = {testBinary("virelkan-station")};
        argv.insert(argv.end(), args.begin(), args.end());
        // execv wants a null-terminated array of mutable pointers. They point into the strings of
        // argv, so argv must be complete before this loop and stay untouched until the fork;
        // growing it later could move the strings.
        std::vector<char*> cargv;
        for (auto& a : argv) cargv.push_back(&a[0]);
        cargv.push_back(nullptr);
        int pipeFds[2] = {-1, -1};
        if (closedOut && ::pipe(pipeFds) != 0) return Ran();
        // The reading end is closed before the fork, so neither process holds a reader. The
        // child's first write to its standard output therefore already meets a broken pipe, with
        // no race against a reader that is still closing.
        if (closedOut) ::close(pipeFds[0]);
        auto t0 = std::chrono::steady_clock::now();
        pid_t pid = ::fork();
        // Standard error goes to the file in both modes, so with closedOut the returned text still
        // holds the error output while standard output is lost in the pipe.
        if (pid == 0) {
            int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(closedOut ? pipeFds[1] : fd, 1);
            ::dup2(fd, 2);
            ::setenv("TMPDIR", dir_.c_str(), 1);
            // Relative paths, such as the default results folder, now land in the test's own
            // directory. Exit codes 126 and 127 mark a failed chdir and a failed exec, and _exit
            // leaves without running the test program's exit handlers or flushing its buffers a
            // second time.
            if (::chdir(dir_.c_str()) != 0) ::_exit(126);
            ::setenv("VIRELKAN_SOCKET_SCOPE", scope_.c_str(), 1);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        // The parent's copy of the writing end has no use here. Closing it changes nothing for the
        // child, because a broken pipe depends on readers, not on other writers.
        if (closedOut) ::close(pipeFds[1]);
        int status = 0;
        // The sleep is not cut short when the child ends early, so the measured time is at least
        // this long. An early exit is harmless to the signal: until waitpid collects it, the
        // process stays a zombie and its id cannot pass to another process.
        if (interruptAfterMs > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(interruptAfterMs));
            ::kill(pid, sig);
        }
        ::waitpid(pid, &status, 0);
        // The time covers the whole life of the process, including start-up and the wait before a
        // signal, so limits on it in the tests need room for both.
        Ran r;
        r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        // Follows the shell's convention: a station killed outright by SIGHUP gives 129 and one
        // killed by SIGINT gives 130. The station's help lists 130 as its own interrupted code
        // too, so after Ctrl-C the code alone does not prove an orderly end; the tests also look
        // at the reports.
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = fileText(outPath);
        return r;
    }

    std::string plan() const { return std::string(VIRELKAN_SOURCE_DIR) + "/plans/factory.toml"; }

    // Takes the folder of a single handset; a run of several has summary.json at the top and one
    // such folder for each handset. Text that is not JSON makes the parser throw, which the test
    // framework reports as a failure of the test.
    nlohmann::json results(const std::string& d) { return nlohmann::json::parse(fileText(d + "/results.json")); }

    // Runs a plan whose step polls for a minute and sends sig while it does.
    void runInterrupted(int sig);

    std::string scope_;
    TempDir tmp_{"station-e2e", TempDir::KeepOnFailure};
    // Members are initialised in the order they are declared, so this must stay below tmp_, whose
    // path it copies.
    std::string dir_ = tmp_.path();
    std::atomic<int> runs_{0};
};

// Handsets with one part broken, and the step of the factory plan that must catch each.
struct BrokenPart {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores, and must differ from row to row.
    const char* name;
    const char* file;     // relative to the handset root
    const char* content;  // replaces the file
    const char* group;
    const char* step;
    // Searched for inside the reported reason, while group and step must match the plan's names
    // exactly. Renaming a step in the factory plan means changing the row here.
    const char* reason;   // part of the failure reason
};
// The content replaces the whole file, so a row also has to state the values that stay healthy.
// The first row, for example, sets GPIO 5 to 0 and still lists 12, 33, 64 and 96; the plan should
// then stumble over GPIO 5 with "level = 0, expected 1" and over nothing else.
const BrokenPart kBroken[] = {
    {"gpio_5_stuck_low", "virtual/gpio", "5 0\n12 0\n33 1\n64 0\n96 1\n", "bus and keypad",
     "GPIO 5 reads high", "level = 0, expected 1"},
    {"no_sim_in_slot_0", "virtual/modem/CHNPTYW13", "reply\n+EUICC: 2\r\nOK\r\n", "storage and SIM",
     "SIM 0 present", "absent"},
    {"fm_receiver_fails_to_tune", "virtual/fm", "station 87500 1000\ntune_error 5\n",
     "FM radio", "FM plays 87.5 MHz on the headset", "FM radio not playing 87500 kHz"},
    {"no_proximity_sensor", "virtual/sensors", "1 0 ok accel\n2 1 ok mag\n3 2 ok orient\n5 3 ok light\n",
     "sensors", "proximity sensor", "proximity (type 8) failed"},
};
// The test framework finds this by argument-dependent lookup, so it has to stay in the namespace
// of BrokenPart. Without it a failing case would be described by the raw bytes of the struct,
// which are mostly pointers.
void PrintTo(const BrokenPart& broken, std::ostream* os) { *os << broken.name; }

// Each broken handset is a whole factory run of its own, so the runs go side by side.
class BrokenHandsetE2E : public StationE2E, public ::testing::WithParamInterface<BrokenPart> {};

}  // namespace

// The plan's own file supplies the expected number of JUnit cases, so adding an ordinary step does
// not break this test. The checks that use positions in the groups array do depend on the order of
// the plan.
TEST_F(StationE2E, FactoryPlanPassesOnTheDefaultHandset) {
    Ran r = station({"run", plan(), "--results", dir_ + "/res"});
    EXPECT_EQ(r.code, station::EXIT_OK) << r.out;
    nlohmann::json j = results(dir_ + "/res");
    EXPECT_EQ(j["verdict"], "passed");
    EXPECT_EQ(j["groups"][0]["name"], "core");
    // Going through the steps singly names the one at fault in the failure output, which the
    // overall verdict cannot do.
    for (const auto& s : j["groups"][0]["steps"]) EXPECT_EQ(s["verdict"], "passed") << s.dump();
    station::Plan factory;
    std::string why;
    ASSERT_TRUE(station::loadPlan(plan(), &factory, &why)) << why;
    // Teardown steps are reported as JUnit cases too, so they count. With 3 teardown steps and
    // groups of 4 and 5 steps, 12 cases would be expected.
    size_t steps = factory.teardown.size();
    for (const auto& g : factory.groups) steps += g.steps.size();
    std::string junit = fileText(dir_ + "/res/junit.xml");
    size_t cases = 0;
    // Counts opening tags: each search starts one character past the last hit, so no tag is
    // counted twice, and the closing tags do not match because of their slash.
    for (size_t at = junit.find("<testcase "); at != std::string::npos; at = junit.find("<testcase ", at + 1)) ++cases;
    EXPECT_EQ(cases, steps) << junit;
    EXPECT_EQ(junit.find("<failure"), std::string::npos) << junit;
    EXPECT_EQ(junit.find("<error"), std::string::npos) << junit;
    // Progress lines, the summary and where everything is, with no terminal codes in a file.
    EXPECT_NE(r.out.find("[core] agent version: passed"), std::string::npos) << r.out;
    // A fresh handset answers with a serial number of its own.
    EXPECT_NE(r.out.find("plan \"factory\" on VH"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("results in " + dir_ + "/res"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("virtual handset at " + dir_ + "/virelkan-handset-"), std::string::npos) << r.out;
    // An escape character or a carriage return would mean the station took the file for a
    // terminal, with colours or a progress line that rewrites itself.
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    // Unattended: the default handset's virtual operator answers, the prompt is a plain line,
    // and the run ends with the banner.
    const auto& lcd = j["groups"][3]["steps"][2];
    // The step is picked by position, the third step of the fourth group, so moving it in the plan
    // breaks this check. The whole object is compared: an extra or missing key fails just as a
    // wrong answer does.
    EXPECT_EQ(lcd["confirm"], (nlohmann::json{{"question", "Does the LCD show the test pattern?"},
                                             {"answer", "yes"},
                                             {"answered_by", "the virtual operator"}}))
        << lcd.dump();
    EXPECT_NE(r.out.find("[bus and keypad] key pressed: >>> Press VOLUME UP <<<"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(station::verdictBanner(station::Banner::Pass, false)), std::string::npos) << r.out;
}

// The agent is a long-running program, so an argument it failed to act on could leave it running.
// Each command therefore has a time limit and its temporary directory set to ours, where a handset
// made by mistake would show up.
TEST_F(StationE2E, BothProgramsAnswerHelpAndVersionAndExit) {
    struct Case {
        std::string program, arg;
        int code;
        std::string out;  // the start of what it prints
    } cases[] = {
        {"virelkan", "--help", 0, "usage: virelkan [--help | --version]"},
        {"virelkan", "--version", 0, "virelkan v0."},
        {"virelkan", "--frobnicate", 2, "virelkan: unknown argument \"--frobnicate\""},
        {"virelkan-station", "--version", 0, "virelkan-station v0."},
    };
    for (const auto& c : cases) {
        std::string out = dir_ + "/out";
        // A program that hangs is stopped after 10 seconds and the timeout command then returns
        // 124, which matches none of the expected codes. Both output streams go to one file, as
        // error messages are compared too.
        std::string cmd = "TMPDIR=" + dir_ + " timeout 10 " + testBinary(c.program.c_str()) + " " + c.arg + " >" + out + " 2>&1";
        int status = std::system(cmd.c_str());
        EXPECT_EQ(WEXITSTATUS(status), c.code) << c.program << " " << c.arg;
        // A search backwards from position 0 can match only at the start, so this means "begins
        // with". The rest of the version number is left open.
        EXPECT_EQ(fileText(out).rfind(c.out, 0), 0u) << fileText(out);
    }
    // No handset was made for any of them.
    for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "out");
}

TEST_P(BrokenHandsetE2E, FactoryPlanFailsAtTheRightStep) {
    const BrokenPart& broken = GetParam();
    std::string root = dir_ + "/broken";
    std::string results = root + "-results";
    std::string why;
    ASSERT_TRUE(vhandset::extractDefaultProfile(root, &why)) << why;
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the station starts. A stream creates no directories: the row must name a file in a folder
    // that the default profile already has.
    std::ofstream(root + "/" + broken.file) << broken.content;
    Ran r = station({"run", plan(), "--root", root, "--results", results});
    EXPECT_EQ(r.code, station::EXIT_FAILED) << r.out;
    // The local string of the same name hides the member function, hence the explicit this.
    nlohmann::json j = this->results(results);
    EXPECT_EQ(j["verdict"], "failed");
    std::vector<std::string> failed;
    for (const auto& g : j["groups"])
        for (const auto& s : g["steps"])
            if (s["verdict"] == "failed") {
                failed.push_back(g["name"].get<std::string>() + "/" + s["name"].get<std::string>());
                EXPECT_NE(s["reason"].get<std::string>().find(broken.reason), std::string::npos) << s.dump();
            }
    // Comparing the full list demands exactly one failed step and the right one. A fault that also
    // upset a later step, or was caught earlier than planned, would fail here.
    EXPECT_EQ(failed, std::vector<std::string>{std::string(broken.group) + "/" + broken.step});
    // The console has to name the culprit as well, so an operator need not open the report; this
    // form with " / " is the one for people, not the one for --only.
    EXPECT_NE(r.out.find(std::string(broken.group) + " / " + broken.step + ": "), std::string::npos) << r.out;
    for (const auto& t : j["teardown"]) EXPECT_EQ(t["verdict"], "passed");  // the teardown runs after the failure
}

INSTANTIATE_TEST_SUITE_P(OnePartBroken, BrokenHandsetE2E, ::testing::ValuesIn(kBroken),
                         [](const ::testing::TestParamInfo<BrokenPart>& info) { return std::string(info.param.name); });

// Without a lights module the agent still answers 0 for the backlights (its log says why): the
// operator, who sees the LCD stay dark, fails the step.
TEST_F(StationE2E, NoLightsModuleIsCaughtByTheOperatorAtTheBacklightStep) {
    std::string root = dir_ + "/no-lights", why;
    ASSERT_TRUE(vhandset::extractDefaultProfile(root, &why)) << why;
    // Removed from the extracted copy after the profile is complete, so the missing module is the
    // one difference in the hardware.
    fs::remove(root + "/system/lib/hw/lights.vx68.so");
    // Makes the virtual operator turn down the full backlight and agree to the rest. The refusal
    // has to be scripted, since the agent's result alone would let the step pass.
    std::ofstream(root + "/virtual/operator") << "no LCD backlight at full\nyes\n";
    Ran r = station({"run", plan(), "--root", root, "--only", "indicators", "--results", dir_ + "/res"});
    EXPECT_EQ(r.code, station::EXIT_FAILED) << r.out;
    nlohmann::json j = results(dir_ + "/res");
    std::vector<std::string> failed;
    for (const auto& g : j["groups"])
        for (const auto& s : g["steps"])
            if (s["verdict"] == "failed") failed.push_back(g["name"].get<std::string>() + "/" + s["name"].get<std::string>());
    EXPECT_EQ(failed, std::vector<std::string>{"indicators/LCD backlight full"}) << r.out;
    // Ties the operator's refusal to its cause: the agent's own log must show that it looked for
    // the lights module and did not get it.
    EXPECT_NE(fileText(root + "/dev/log/main").find("lightOpen(): hw_get_module('lights') error: -2"), std::string::npos);
}

// Starts from the combined summary and follows its results paths to the two separate reports, so
// it checks both that the links are right and that the runs shared nothing.
TEST_F(StationE2E, TwoHandsetsSideBySide) {
    Ran r = station({"run", plan(), "--handsets", "2", "--results", dir_ + "/res"});
    EXPECT_EQ(r.code, station::EXIT_OK) << r.out;
    nlohmann::json all = nlohmann::json::parse(fileText(dir_ + "/res/summary.json"));
    EXPECT_EQ(all["verdict"], "passed");
    ASSERT_EQ(all["handsets"].size(), 2u);
    // Each handset's folder is named by its own serial, and each had its own agent on its own root.
    std::vector<nlohmann::json> each;
    // The loop also checks that a report's folder and its progress lines carry the same serial;
    // with several handsets the lines need that prefix, because the runs print into one output.
    for (const auto& h : all["handsets"]) {
        nlohmann::json j = results(h["results"].get<std::string>());
        EXPECT_EQ(j["verdict"], "passed") << h;
        EXPECT_EQ(j["identity_source"], "ro.serialno");
        EXPECT_EQ(h["results"], dir_ + "/res/" + j["identity"].get<std::string>());
        EXPECT_NE(r.out.find("[" + j["identity"].get<std::string>() + "] [core] agent version: passed"), std::string::npos)
            << r.out;
        each.push_back(j);
    }
    // The summary must list handsets by number, whichever of them finished first. The checks below
    // compare the two entries by position.
    EXPECT_EQ(each[0]["handset"], "handset1");
    EXPECT_EQ(each[1]["handset"], "handset2");
    EXPECT_NE(each[0]["identity"], each[1]["identity"]);
    EXPECT_NE(each[0]["handset_root"], each[1]["handset_root"]);
    // A shared scope would give both agents the same socket name, and an agent could then end up
    // at the other handset's station.
    EXPECT_NE(each[0]["socket_scope"], each[1]["socket_scope"]);
}

// The separator is accepted both stuck to a word ("version,") and as a word of its own. The two
// trace replies must follow each other directly in the output, in the order of the verbs.
TEST_F(StationE2E, VerbsInOneConnection) {
    Ran r = station({"version,", "trace", "on", ",", "trace", "off"});
    EXPECT_EQ(r.code, station::EXIT_OK) << r.out;
    EXPECT_NE(r.out.find("Virelkan Version: Virelkan for android 2.3.7"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("trace on\ntrace off\n"), std::string::npos) << r.out;
}

// A verb's fresh handset goes when the verbs passed, and stays, named, when one did not.
TEST_F(StationE2E, AVerbsFreshHandsetGoesWhenItPassed) {
    // Fresh handsets are made under TMPDIR, which station() points at our directory, so listing it
    // by name prefix shows what a run left behind.
    auto handsets = [&]() {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename().string().rfind("virelkan-handset-", 0) == 0) out.push_back(e.path().string());
        return out;
    };
    Ran passed = station({"version"});
    EXPECT_EQ(passed.code, station::EXIT_OK) << passed.out;
    EXPECT_EQ(handsets(), std::vector<std::string>{}) << passed.out;

    // The first verb passes and the second is refused, so this also shows that one failure among
    // several verbs is enough to keep the handset.
    Ran failed = station({"version", ",", "gpio", "get", "200"});
    EXPECT_EQ(failed.code, station::EXIT_FAILED) << failed.out;
    std::vector<std::string> kept = handsets();
    ASSERT_EQ(kept.size(), 1u) << failed.out;
    EXPECT_NE(failed.out.find("handset: the virtual handset at " + kept[0] + " is kept (not every verb passed)"),
              std::string::npos)
        << failed.out;
    // The agent's start on a fresh handset says nothing of its own that looks like a fault.
    EXPECT_EQ(fileText(kept[0] + "/agent-output.log"), "");
    // Clears the kept handset away so that the count after the next run starts from zero;
    // otherwise 2 would be found instead of 1.
    fs::remove_all(kept[0]);

    Ran keep = station({"--keep-handsets", "version"});
    EXPECT_EQ(keep.code, station::EXIT_OK) << keep.out;
    EXPECT_EQ(handsets().size(), 1u) << keep.out;
    EXPECT_NE(keep.out.find("is kept (--keep-handsets)"), std::string::npos) << keep.out;
}

// A handset made with `handset new` is complete: the factory plan passes on it as on a fresh one.
TEST_F(StationE2E, HandsetNewMakesAHandsetTheFactoryPlanPassesOn) {
    std::string root = dir_ + "/mine";
    Ran made = station({"handset", "new", root});
    ASSERT_EQ(made.code, station::EXIT_OK) << made.out;
    EXPECT_EQ(made.out.rfind("a virtual handset at " + root + ": the default profile and ", 0), 0u) << made.out;
    // Paths are made relative so that two trees can be compared, and sorted because the binary
    // search below needs an ordered list.
    auto files = [](const fs::path& dir) {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::string> modules = files(std::string(VIRELKAN_BUILD_DIR) + "/modules");
    std::vector<std::string> all = files(root), missing;
    for (const auto& m : modules)
        if (!std::binary_search(all.begin(), all.end(), m)) missing.push_back(m);
    // Without this check an empty modules folder would leave nothing to miss, and the comparison
    // after it would pass while proving nothing.
    EXPECT_FALSE(modules.empty());
    EXPECT_EQ(missing, std::vector<std::string>{});
    Ran r = station({"run", plan(), "--root", root, "--results", dir_ + "/res"});
    EXPECT_EQ(r.code, station::EXIT_OK) << r.out;

    // The root now holds a handset, so a second attempt must be refused as a usage error instead
    // of overwriting it. The empty modules folder below is a different kind of failure, with its
    // own exit code.
    EXPECT_EQ(station({"handset", "new", root}).code, station::EXIT_USAGE);
    fs::create_directories(dir_ + "/no-modules");
    Ran none = station({"handset", "new", dir_ + "/other", "--modules", dir_ + "/no-modules"});
    EXPECT_EQ(none.code, station::EXIT_START);
    EXPECT_NE(none.out.find("no hardware modules in " + dir_ + "/no-modules"), std::string::npos) << none.out;
}

TEST_F(StationE2E, ExitCodesForUsageAndPlanErrors) {
    Ran bad = station({"trace", "maybe"});
    EXPECT_EQ(bad.code, station::EXIT_USAGE) << bad.out;
    EXPECT_NE(bad.out.find("trace: STATE must be one of: on, off (got \"maybe\")"), std::string::npos) << bad.out;
    EXPECT_EQ(station({"--frobnicate"}).code, station::EXIT_USAGE);
    // The expected position 5:13 comes from this text: "command" stands on the fifth line, after
    // two spaces, and "command = " takes columns 3 to 12, so the opening quote of "nope" is column
    // 13. Changing the indentation or the line breaks moves it.
    std::ofstream(dir_ + "/bad.toml") << "[[group]]\nname = \"g\"\n  [[group.step]]\n  name = \"s\"\n  command = \"nope\"\n";
    Ran plan = station({"run", dir_ + "/bad.toml"});
    EXPECT_EQ(plan.code, station::EXIT_PLAN) << plan.out;
    EXPECT_NE(plan.out.find(dir_ + "/bad.toml:5:13: unknown command \"nope\"; valid commands: version"), std::string::npos)
        << plan.out;
    Ran help = station({"--help"});
    EXPECT_EQ(help.code, station::EXIT_OK);
    // These samples cover a plain verb, one with a choice, one with optional arguments and the
    // exit code table; the rest of the help text may change freely.
    for (const char* want : {"version", "trace on|off", "raw CMD [HEX...]", "130  interrupted"})
        EXPECT_NE(help.out.find(want), std::string::npos) << want;
}

TEST_F(StationE2E, NoAgentWithinTheTimeOut) {
    Ran r = station({"--wait", "--timeout", "0.5", "version"});
    EXPECT_EQ(r.code, station::EXIT_NO_AGENT) << r.out;
    EXPECT_NE(r.out.find("no agent connected to @eng_virelkan_sck." + scope_ + " within 0.5 s"), std::string::npos) << r.out;
    // The lower limit shows that the station really waited, with a little slack for timing. The
    // upper one leaves 2.5 s for starting and ending the process on a busy machine.
    EXPECT_GE(r.seconds, 0.45);
    EXPECT_LT(r.seconds, 3.0);
}

TEST_F(StationE2E, WrongHello) {
    // The fake peer listens on, or connects to, the same name the station derives from its scope,
    // shown with a leading @ in messages. It differs from a real agent in its greeting; its answer
    // to requests does not matter, since the station must stop at the hello.
    fake::Agent peer("eng_virelkan_sck." + scope_, [](const fake::Request&, int) { return fake::Answer{}; }, "HelloThere");
    Ran r = station({"--wait", "--timeout", "5", "version"});
    EXPECT_EQ(r.code, station::EXIT_BAD_HELLO) << r.out;
    EXPECT_NE(r.out.find("wrong hello from the peer: \"HelloThere\", expected \"ImVirelkan\""), std::string::npos) << r.out;
}

TEST_F(StationE2E, AgentThatCannotStart) {
    // This program exits with status 1 at once. The limit of 3 s against a time-out of 5 s shows
    // that the station notices the exit and does not wait the time out.
    Ran r = station({"--agent", "/bin/false", "--timeout", "5", "version"});
    EXPECT_EQ(r.code, station::EXIT_NO_AGENT) << r.out;
    EXPECT_NE(r.out.find("the agent exited with status 1 before it connected"), std::string::npos) << r.out;
    EXPECT_LT(r.seconds, 3.0);
}

// A plan run that never reached its agent is an error in JUnit, never a row of skipped tests.
TEST_F(StationE2E, ARunWithoutAnAgentIsAnErrorForCi) {
    Ran r = station({"run", plan(), "--agent", "/bin/false", "--timeout", "5", "--results", dir_ + "/res"});
    EXPECT_EQ(r.code, station::EXIT_NO_AGENT) << r.out;
    std::string junit = fileText(dir_ + "/res/junit.xml");
    EXPECT_EQ(junit.find("skipped=\"1"), std::string::npos) << junit;
    // No element may claim zero errors, neither the whole report nor a suite inside it, because a
    // CI server may read either count.
    EXPECT_EQ(junit.find("errors=\"0\""), std::string::npos) << junit;
    EXPECT_NE(junit.find("type=\"not-run\""), std::string::npos) << junit;
    EXPECT_EQ(results(dir_ + "/res")["verdict"], "error");
}

// A payload too large for a frame is the user's mistake, found before an agent is started.
TEST_F(StationE2E, ARawPayloadTooLargeIsAUsageError) {
    std::vector<std::string> args = {"raw", "1"};
    // One byte more than the 2040 allowed: the two words of the verb are not counted, only the
    // 2041 copies after them.
    args.insert(args.end(), 2041, "00");
    Ran r = station(args);
    EXPECT_EQ(r.code, station::EXIT_USAGE) << r.out;
    EXPECT_NE(r.out.find("raw: at most 2040 HEX (got 2041): that is what one frame carries"), std::string::npos) << r.out;
    // The size has to be checked while the arguments are read. Starting an agent first would cost
    // time and leave a handset behind for a plain typing mistake.
    EXPECT_EQ(r.out.find("started the agent"), std::string::npos) << r.out;
}

TEST_F(StationE2E, CtrlCRunsTheTeardownOnTheStartedAgent) {
    runInterrupted(SIGINT);
}

// A dropped ssh session ends the run like Ctrl-C: teardown, reports, the agent ended.
TEST_F(StationE2E, HangUpRunsTheTeardownOnTheStartedAgent) {
    runInterrupted(SIGHUP);
}

// The signal arrives in the middle of a step, the hardest moment for an orderly end. The checks go
// from the outside in: exit code and time, console, reports, and last the handset's own records.
void StationE2E::runInterrupted(int sig) {
    // The step asks every 100 ms for a result it does not get and would go on for 60 s, so within
    // this test's time limit only the signal can end it. The teardown command needs a live agent,
    // which makes its verdict proof that the agent was still served.
    std::ofstream(dir_ + "/wait.toml") << R"(
[[group]]
name = "g"
  [[group.step]]
  name = "never answers 0"
  command = "raw"
  args = [31]
  expect_result = 0
  poll_ms = 100
  timeout_ms = 60000
[[teardown]]
name = "trace off"
command = "trace"
args = ["off"]
)";
    // The agent needs about 2 s to connect; the step is polling well before 4 s.
    Ran r = station({"run", dir_ + "/wait.toml", "--results", dir_ + "/res"}, 4000, sig);
    EXPECT_EQ(r.code, station::EXIT_INTERRUPTED) << r.out;
    // The first 4 s are the wait before the signal, so about 6 s remain for teardown, reports and
    // shut-down. A station that ignored the signal would need more than 60 s.
    EXPECT_LT(r.seconds, 10.0);
    // Not a failed handset: the banner says so.
    EXPECT_NE(r.out.find(station::verdictBanner(station::Banner::Interrupted, false)), std::string::npos) << r.out;
    // The Pass, Fail and Interrupted banners must differ, and an interrupted run must not look
    // like a verdict on the handset.
    EXPECT_EQ(r.out.find(station::verdictBanner(station::Banner::Fail, false)), std::string::npos) << r.out;
    nlohmann::json j = results(dir_ + "/res");
    EXPECT_EQ(j["verdict"], "interrupted");
    EXPECT_EQ(j["groups"][0]["steps"][0]["verdict"], "interrupted");
    // The teardown ran after the interruption and its command succeeded, so the signal cannot have
    // taken the agent down before the station was done with it.
    EXPECT_EQ(j["teardown"][0]["verdict"], "passed") << j["teardown"].dump();
    // The agent was ended through its own shut-down: the handset is free again.
    EXPECT_NE(fileText(j["handset_root"].get<std::string>() + "/virtual/records/wakelock").find("release wl_virelkan"),
              std::string::npos);
}

// The same for verbs: a hang-up while a scan polls ends the agent through its shut-down.
TEST_F(StationE2E, HangUpDuringVerbsEndsTheAgentCleanly) {
    // An own root serves two purposes here: its Wi-Fi behaviour can be set before the start, and
    // the test knows where to find the records afterwards.
    std::string root = dir_ + "/slow-wifi";
    std::string why;
    ASSERT_TRUE(vhandset::extractDefaultProfile(root, &why)) << why;
    // Keeps the scan coming back empty, so the second verb is still polling when the hang-up
    // arrives after 4 s.
    std::ofstream(root + "/virtual/wifi_control") << "empty_scans 1000\n";
    Ran r = station({"--root", root, "wifi", "open", ",", "wifi", "scan"}, 4000, SIGHUP);
    EXPECT_EQ(r.code, station::EXIT_INTERRUPTED) << r.out;
    EXPECT_LT(r.seconds, 10.0);
    EXPECT_NE(fileText(root + "/virtual/records/wakelock").find("release wl_virelkan"), std::string::npos) << r.out;
}

TEST_F(StationE2E, OnlyAndSkipNameStepsOfThePlan) {
    Ran bad = station({"run", plan(), "--only", "bus and keypad/no such step", "--results", dir_ + "/bad"});
    EXPECT_EQ(bad.code, station::EXIT_USAGE) << bad.out;
    EXPECT_NE(bad.out.find("--only bus and keypad/no such step: the plan has no group or step of that name"),
              std::string::npos)
        << bad.out;
    // A wrong name must be found before anything is written; a leftover empty folder would look
    // like a run that had lost its reports.
    EXPECT_FALSE(fs::exists(dir_ + "/bad"));
    Ran r = station({"run", plan(), "--only", "core", "--skip", "core/trace on", "--results", dir_ + "/res"});
    EXPECT_EQ(r.code, station::EXIT_OK) << r.out;
    nlohmann::json j = results(dir_ + "/res");
    std::vector<std::string> ran;
    for (const auto& g : j["groups"])
        for (const auto& s : g["steps"])
            if (s["verdict"] == "passed") ran.push_back(g["name"].get<std::string>() + "/" + s["name"].get<std::string>());
    // --only admits the whole core group and --skip then takes one step out of it, so the narrower
    // name wins. Steps left out still appear in the report, which is why the list is built from
    // the passed ones.
    EXPECT_EQ(ran, (std::vector<std::string>{"core/agent version", "core/trace off"}));
    station::Plan factory;
    std::string why;
    ASSERT_TRUE(station::loadPlan(plan(), &factory, &why)) << why;
    // Neither option touches the teardown: all its steps run, however little of the plan was
    // chosen.
    EXPECT_EQ(j["teardown"].size(), factory.teardown.size());
    for (const auto& s : j["teardown"]) EXPECT_EQ(s["verdict"], "passed") << s.dump();
    // Beside the banner: how little of the plan this pass covers.
    size_t steps = factory.teardown.size();
    for (const auto& g : factory.groups) steps += g.steps.size();
    // The teardown counts on both sides. With 3 teardown steps in a plan of 40, the two steps
    // chosen here would give "PASSED 5 of 40 steps selected".
    std::string selected = "PASSED " + std::to_string(2 + factory.teardown.size()) + " of " + std::to_string(steps) +
                           " steps selected";
    EXPECT_NE(r.out.find(selected), std::string::npos) << r.out;
}

// --list shows what -k picks and sends nothing; --rerun-failed of a run that passed runs nothing.
TEST_F(StationE2E, ListAndRerunFailedStartNoAgent) {
    // The words are given in capitals although the plan writes them small, so this also checks
    // that -k ignores case.
    Ran listed = station({"run", plan(), "--list", "-k", "AGENT VERSION"});
    EXPECT_EQ(listed.code, station::EXIT_OK) << listed.out;
    EXPECT_NE(listed.out.find("  run   [core] agent version: version"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("  skip  [core] trace on: trace on"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("steps would run; nothing is sent"), std::string::npos) << listed.out;
    EXPECT_EQ(station({"run", plan(), "-k", "no such step"}).code, station::EXIT_USAGE);
    fs::create_directories(dir_ + "/earlier");
    // An earlier report cut down to what --rerun-failed needs: names and verdicts. With no failed
    // step in it the selection is empty, which is a success here, whereas a -k that matches
    // nothing is a usage error.
    std::ofstream(dir_ + "/earlier/results.json")
        << R"({"groups": [{"name": "core", "steps": [{"name": "agent version", "verdict": "passed"}]}]})";
    Ran rerun = station({"run", plan(), "--rerun-failed", dir_ + "/earlier"});
    EXPECT_EQ(rerun.code, station::EXIT_OK) << rerun.out;
    EXPECT_NE(rerun.out.find("nothing to run again"), std::string::npos) << rerun.out;
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_NE(e.path().filename().string().rfind("virelkan-handset-", 0), 0u) << e.path();
}

TEST_F(StationE2E, TheIdentityIsTheSerialGivenElseTheHandsetsOwnElseTheLabel) {
    std::string root = dir_ + "/serial-handset";
    std::string why;
    ASSERT_TRUE(vhandset::extractDefaultProfile(root, &why)) << why;
    std::string unnamed = dir_ + "/unnamed-handset";  // a handset root with no serial number
    ASSERT_TRUE(vhandset::extractDefaultProfile(unnamed, &why)) << why;
    // Opened for appending, so the profile's other properties stay. The second root gets no such
    // line and must fall back to the label.
    std::ofstream(root + "/default.prop", std::ios::app) << "ro.serialno=VX0042\n";
    struct Case {
        std::vector<std::string> args;
        std::string identity, source;  // identity "": a fresh handset's own serial
    } cases[] = {
        {{"--serial", "SN 7/1"}, "SN 7/1", "--serial"},
        {{"--root", root}, "VX0042", "ro.serialno"},
        {{"--root", unnamed}, "handset", "label"},
        {{}, "", "ro.serialno"},
    };
    // Taken by reference and not const, because the case of the fresh handset gets its identity
    // from the output while the loop runs.
    for (auto& c : cases) {
        SCOPED_TRACE(c.identity);
        std::vector<std::string> args = {"run", plan(), "--only", "core"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Ran r = station(args);
        EXPECT_EQ(r.code, station::EXIT_OK) << r.out;
        if (c.identity.empty()) {
            size_t at = r.out.find("plan \"factory\" on VH");
            ASSERT_NE(at, std::string::npos) << r.out;
            // The text up to and including "on " is 18 characters long, so the serial starts
            // there; 14 characters are VH and the 12 after it. A serial of another length would
            // fail the comparison with the report below.
            c.identity = r.out.substr(at + 18, 14);
        }
        // The default results folder carries the identity in its name.
        std::string folder;
        for (const auto& e : fs::directory_iterator(dir_ + "/results")) {
            std::string name = e.path().filename().string();
            // The identity is compared in its file name form, since one like "SN 7/1" holds a
            // slash that no folder name can. Other entries of the results directory, such as the
            // history, do not match.
            if (name.find("-" + station::safeName(c.identity)) != std::string::npos) folder = e.path().string();
        }
        ASSERT_FALSE(folder.empty()) << r.out;
        nlohmann::json j = results(folder);
        EXPECT_EQ(j["identity"], c.identity);
        EXPECT_EQ(j["identity_source"], c.source);
        EXPECT_EQ(j["station"]["host"], station::stationHostName());
        EXPECT_EQ(j["station"]["version"].get<std::string>().rfind("v0.", 0), 0u);
        EXPECT_NE(fileText(folder + "/junit.xml").find("<property name=\"identity\" value=\"" + c.identity + "\"/>"),
                  std::string::npos);
        EXPECT_NE(r.out.find("plan \"factory\" on " + c.identity + ": PASSED"), std::string::npos) << r.out;
        // Moves the folder out of the way so that a later case cannot find it by mistake. The
        // address difference is the index of the case, so the new names are done-0 to done-3.
        fs::rename(folder, dir_ + "/done-" + std::to_string(&c - cases));
    }
    Ran bad = station({"run", plan(), "--handsets", "2", "--serials", "a"});
    EXPECT_EQ(bad.code, station::EXIT_USAGE);
    EXPECT_NE(bad.out.find("1 serial for 2 handsets: give one per handset"), std::string::npos) << bad.out;
}

// The same serial and nearly the same start time push both runs towards one folder name. The
// scopes differ so that the two agents do not meet on one socket, which would spoil the test for
// another reason.
TEST_F(StationE2E, TwoStationsInOneDirectoryInTheSameSecondKeepBothResults) {
    std::string small = dir_ + "/small.toml";
    std::ofstream(small) << "[[group]]\nname = \"core\"\n  [[group.step]]\n  name = \"version\"\n  command = \"version\"\n";
    Ran a, b;
    // Each thread writes its own Ran, and both are read only after the joins, so no lock is
    // needed.
    std::thread first([&] { a = station({"run", small, "--serial", "SAME", "--scope", scope_ + "-a"}); });
    std::thread second([&] { b = station({"run", small, "--serial", "SAME", "--scope", scope_ + "-b"}); });
    first.join();
    second.join();
    EXPECT_EQ(a.code, station::EXIT_OK) << a.out;
    EXPECT_EQ(b.code, station::EXIT_OK) << b.out;
    std::vector<std::string> folders;
    for (const auto& e : fs::directory_iterator(dir_ + "/results")) {
        if (!e.is_directory()) continue;  // the station history
        folders.push_back(e.path().filename().string());
        EXPECT_EQ(results(e.path().string())["verdict"], "passed") << e.path();
    }
    EXPECT_EQ(folders.size(), 2u);
    // Both runs are in the history too: the second station waited for the first one's write.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/results/history.sqlite").c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // Counting distinct folders catches two faults at once: a run missing from the history, and
    // two runs recorded under the same folder. Either would give 1 instead of 2.
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(DISTINCT results_dir) FROM runs", -1, &s, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 2);
    sqlite3_finalize(s);
    sqlite3_close(db);
    // A folder given with --results is never written over.
    Ran again = station({"run", small, "--results", dir_ + "/results/" + folders[0]});
    EXPECT_EQ(again.code, station::EXIT_USAGE) << again.out;
    EXPECT_NE(again.out.find("already holds files; give a new or empty folder"), std::string::npos) << again.out;
}

// Two stations given one --results folder: the one that starts second is refused before its plan
// runs, so no report is written over; one through a dangling link is refused before its run too.
TEST_F(StationE2E, AResultsFolderIsReservedWhenTheRunStarts) {
    std::string small = dir_ + "/small.toml";
    std::ofstream(small) << "[[group]]\nname = \"core\"\n  [[group.step]]\n  name = \"version\"\n  command = \"version\"\n";
    Ran a, b;
    std::thread first([&] { a = station({"run", small, "--scope", scope_ + "-a", "--results", dir_ + "/same"}); });
    std::thread second([&] { b = station({"run", small, "--scope", scope_ + "-b", "--results", dir_ + "/same"}); });
    first.join();
    second.join();
    // Which station comes first is left to chance, so the refused one is found by its exit code.
    // Should both pass, this picks the second, and the check for a usage error then fails as it
    // should.
    const Ran& refused = a.code == station::EXIT_OK ? b : a;
    EXPECT_EQ(std::min(a.code, b.code), station::EXIT_OK) << a.out << b.out;
    EXPECT_EQ(refused.code, station::EXIT_USAGE) << refused.out;
    EXPECT_NE(refused.out.find("--results " + dir_ + "/same is taken by another run"), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find("started the agent"), std::string::npos) << refused.out;  // refused before it ran
    // The folder must hold the winner's complete report, untouched by the refused run.
    EXPECT_EQ(results(dir_ + "/same")["verdict"], "passed");

    // The link's target does not exist, so creating files through it would fail, and the station
    // has to notice that before the plan runs and not when it writes the reports.
    ASSERT_EQ(::symlink((dir_ + "/nowhere").c_str(), (dir_ + "/dangling").c_str()), 0);
    Ran dangling = station({"run", small, "--results", dir_ + "/dangling"});
    EXPECT_EQ(dangling.code, station::EXIT_USAGE) << dangling.out;
    EXPECT_NE(dangling.out.find("--results " + dir_ + "/dangling is a link to " + dir_ + "/nowhere, which does not exist"),
              std::string::npos)
        << dangling.out;
    EXPECT_EQ(dangling.out.find("started the agent"), std::string::npos) << dangling.out;

    // A run that stops before its plan (here its board cannot listen) gives the folder up again.
    Ran noBoard;
    {
        // Holds the port until the end of this block, so the station cannot listen on the same
        // one. It got as far as reserving the folder, and the next run with that folder shows that
        // the reservation was dropped.
        TcpListener busy;
        ASSERT_GT(busy.port, 0);
        noBoard = station({"run", small, "--results", dir_ + "/again", "--board", "127.0.0.1:" + std::to_string(busy.port)});
    }
    EXPECT_EQ(noBoard.code, station::EXIT_START) << noBoard.out;
    Ran after = station({"run", small, "--results", dir_ + "/again"});
    EXPECT_EQ(after.code, station::EXIT_OK) << after.out;
}

// Output into a pipe nobody reads any more (run ... | head -1) ends neither the run nor its
// reports, its history or its handset's agent.
TEST_F(StationE2E, AClosedOutputPipeEndsNothing) {
    std::string small = dir_ + "/small.toml";
    std::ofstream(small) << "[[group]]\nname = \"core\"\n  [[group.step]]\n  name = \"version\"\n  command = \"version\"\n";
    // With a wait of 0 no signal is sent, so the SIGINT here is just a placeholder to reach the
    // last argument.
    Ran r = station({"run", small, "--results", dir_ + "/res"}, 0, SIGINT, true);
    EXPECT_EQ(r.code, station::EXIT_OK) << r.out;
    for (const char* f : {"results.json", "junit.xml", "summary.txt"}) EXPECT_TRUE(fs::exists(dir_ + "/res/" + f)) << f;
    EXPECT_TRUE(fs::exists(dir_ + "/history.sqlite") || fs::exists(dir_ + "/results/history.sqlite"));
    EXPECT_EQ(results(dir_ + "/res")["verdict"], "passed");
}

TEST_F(StationE2E, TheHistoryKeepsEveryRunAndALockedOneLosesNoReports) {
    std::string small = dir_ + "/small.toml";
    // The second step is refused by the agent but marked as not required, so the run passes while
    // the history still has a failing step to count.
    std::ofstream(small) << "name = \"small\"\n[[group]]\nname = \"core\"\n  [[group.step]]\n  name = \"version\"\n"
                            "  command = \"version\"\n  [[group.step]]\n  name = \"raw 5\"\n  command = \"raw\"\n"
                            "  args = [5]\n  required = false\n";
    Ran first = station({"run", small, "--serial", "SN1"});
    EXPECT_EQ(first.code, station::EXIT_OK) << first.out;
    // Another program holds the database: the run still passes and writes every report.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ + "/results/history.sqlite").c_str(), &other), SQLITE_OK);
    // Takes the lock at once, before any write, and keeps it until the rollback. The station must
    // come to its own decision to give up, because the lock is released only after it has ended.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    Ran locked = station({"run", small, "--serial", "SN2", "--results", dir_ + "/results/second"});
    // Has to come before the third run, which would otherwise find the history locked too.
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(locked.code, station::EXIT_OK) << locked.out;
    EXPECT_NE(locked.out.find("the run is not in the station history: the station history " + dir_ +
                              "/results/history.sqlite is locked by another program (waited 3 s); its reports are in " +
                              dir_ + "/results/second"),
              std::string::npos)
        << locked.out;
    for (const char* f : {"results.json", "junit.xml", "summary.txt"})
        EXPECT_TRUE(fs::exists(dir_ + "/results/second/" + f)) << f;
    Ran third = station({"run", small, "--serial", "SN3"});
    EXPECT_EQ(third.code, station::EXIT_OK) << third.out;

    Ran table = station({"history"});
    EXPECT_EQ(table.code, station::EXIT_OK) << table.out;
    // Two runs, not three: the one made under the lock is absent from the table. The plan is
    // identified by 12 hexadecimal digits whose value is left open.
    EXPECT_TRUE(std::regex_search(table.out, std::regex("small  [0-9a-f]{12}  2         2                  100.0%")))
        << table.out;
    EXPECT_NE(table.out.find("core / raw 5  2         2"), std::string::npos) << table.out;
    Ran json = station({"history", "plan", "small", "--json"});
    EXPECT_EQ(json.code, station::EXIT_OK) << json.out;
    nlohmann::json h = nlohmann::json::parse(json.out);
    std::vector<std::string> ids;
    for (const auto& r : h["last_runs"]) ids.push_back(r["identity"]);
    // Newest first, with SN2 missing because that run could not be recorded.
    EXPECT_EQ(ids, (std::vector<std::string>{"SN3", "SN1"}));
}

TEST_F(StationE2E, SixtyFourHandsetsPassAndTheirHandsetsAreRemoved) {
    Ran r = station({"run", plan(), "--handsets", "64", "--results", dir_ + "/res"});
    // The output of 64 handsets is very long, so a failure prints only its last 4000 characters,
    // where the summary stands; shorter output is printed whole.
    EXPECT_EQ(r.code, station::EXIT_OK) << r.out.substr(r.out.size() > 4000 ? r.out.size() - 4000 : 0);
    nlohmann::json all = nlohmann::json::parse(fileText(dir_ + "/res/summary.json"));
    EXPECT_EQ(all["verdict"], "passed");
    ASSERT_EQ(all["handsets"].size(), 64u);
    for (const auto& h : all["handsets"]) EXPECT_EQ(h["verdict"], "passed") << h.dump();
    // One JUnit file for all of them, in the strict schema.
    std::string junit = dir_ + "/res/junit.xml";
    EXPECT_FALSE(fs::exists(dir_ + "/res/handset1/junit.xml"));
    // The schema check runs an external program, so xmllint has to be installed: if it is missing,
    // the shell's non-zero status fails the test.
    std::string cmd = "xmllint --noout --schema " + std::string(VIRELKAN_SOURCE_DIR) +
                      "/tests/station/data/junit_strict.xsd " + junit + " >" + dir_ + "/xmllint.out 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << fileText(dir_ + "/xmllint.out");
    std::set<std::string> serials;
    for (const auto& h : all["handsets"]) serials.insert(h["identity"].get<std::string>());
    // A set drops duplicates, so 64 entries mean that no two fresh handsets were given the same
    // serial.
    EXPECT_EQ(serials.size(), 64u);
    // The sample is the serial that sorts last. The serial in front of the group name keeps the
    // same step on different handsets apart in a CI report.
    EXPECT_NE(fileText(junit).find("classname=\"" + *serials.rbegin() + ".core\""), std::string::npos);
    for (const auto& e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().rfind("virelkan-handset-", 0), std::string::npos) << e.path();
}

TEST_F(StationE2E, HandsetsThatDidNotPassAreKeptAndNamed) {
    std::string failing = dir_ + "/failing.toml";
    // The agent refuses this command, and a step is required unless the plan says otherwise, so
    // both handsets fail in the same way.
    std::ofstream(failing) << "[[group]]\nname = \"core\"\n  [[group.step]]\n  name = \"refused\"\n  command = \"raw\"\n"
                              "  args = [5]\n";
    Ran r = station({"run", failing, "--handsets", "2", "--serials", "A1,B2", "--results", dir_ + "/res"});
    EXPECT_EQ(r.code, station::EXIT_FAILED) << r.out;
    EXPECT_NE(r.out.find("virtual handsets kept: handset1 (A1), handset2 (B2)"), std::string::npos) << r.out;
    int handsets = 0;
    for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().filename().string().rfind("virelkan-handset-", 0) == 0) ++handsets;
    EXPECT_EQ(handsets, 2);
    // The results folder is named by the serial given on the command line, and the report in it
    // leads to the kept handset and the agent's output there.
    nlohmann::json a = results(dir_ + "/res/A1");
    EXPECT_TRUE(fs::exists(a["handset_root"].get<std::string>() + "/agent-output.log"));
    // The opposite case: this run passes, so the handset would normally go, and only the option
    // keeps it.
    Ran kept = station({"run", plan(), "--only", "core", "--keep-handsets", "--results", dir_ + "/kept"});
    EXPECT_EQ(kept.code, station::EXIT_OK) << kept.out;
    EXPECT_NE(kept.out.find("(kept: --keep-handsets)"), std::string::npos) << kept.out;
    EXPECT_TRUE(fs::exists(results(dir_ + "/kept")["handset_root"].get<std::string>()));
}

TEST_F(StationE2E, AgentsAreEndedSideBySideEachByItsOwnShutDown) {
    constexpr int kAgents = 8;
    // Called twice on the same list of roots. Its length numbers the directories and scopes, so
    // the first agent gets h0 and the eight after it h1 to h8, with no name used twice.
    auto startAll = [&](int n, std::vector<std::unique_ptr<station::AgentProcess>>* agents, std::vector<std::string>* roots) {
        size_t first = roots->size();
        for (int i = 0; i < n; ++i) {
            std::string why, root = dir_ + "/h" + std::to_string(roots->size());
            ASSERT_TRUE(vhandset::extractDefaultProfile(root, &why)) << why;
            auto a = std::make_unique<station::AgentProcess>();
            ASSERT_TRUE(a->start(testBinary("virelkan"), root, scope_ + "-" + std::to_string(roots->size()), &why)) << why;
            agents->push_back(std::move(a));
            roots->push_back(root);
        }
        // Each has taken its handset over before it is ended: its signal handlers are in place
        // once its test driver is loaded.
        for (size_t i = first; i < roots->size(); ++i) {
            const std::string& root = (*roots)[i];
            ASSERT_TRUE(waitFor([&] { return fileText(root + "/proc/modules").find("virelkan") != std::string::npos; }, 20000))
                << root;
        }
    };
    // Passes plain pointers on, while the vector keeps ownership, so the processes can still be
    // asked for their state after the stop.
    auto timedStop = [](std::vector<std::unique_ptr<station::AgentProcess>>& agents) {
        std::vector<station::AgentProcess*> raw;
        for (auto& a : agents) raw.push_back(a.get());
        auto t0 = std::chrono::steady_clock::now();
        station::stopAgents(raw);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    };
    std::vector<std::unique_ptr<station::AgentProcess>> one, many;
    std::vector<std::string> roots;
    startAll(1, &one, &roots);
    double single = timedStop(one);
    startAll(kAgents, &many, &roots);
    double side = timedStop(many);
    // The time for one agent is the measure. At 0.5 s for one, the limit is 2.5 s, while eight
    // stopped in turn would need about 4 s; the extra second absorbs noise when a single stop is
    // very quick.
    EXPECT_LT(side, 3 * single + 1.0) << "one agent: " << single << " s, " << kAgents << " agents: " << side << " s";
    for (const auto& root : roots) {
        // Ended by its own shut-down: the driver is unloaded and the wake lock released.
        EXPECT_EQ(fileText(root + "/proc/modules").find("virelkan"), std::string::npos) << root;
        EXPECT_NE(fileText(root + "/virtual/records/wakelock").find("release wl_virelkan"), std::string::npos) << root;
    }
    // A negative process id means the object no longer holds a process, so its child has been
    // dealt with and not merely signalled.
    for (auto& a : many) EXPECT_LT(a->pid(), 0);
}

namespace {

// Keyboard coverage on a virtual handset whose operator presses VOLUMEUP then VOLUMEDOWN: a step
// that lists both passes once each was seen; one that lists POWER too fails, naming what is missing.
TEST_F(StationE2E, AKeysStepPassesOnceEveryListedKeyWasPressed) {
    std::string root = dir_ + "/keys", why;
    ASSERT_TRUE(vhandset::extractDefaultProfile(root, &why)) << why;
    // In Linux key codes 115 is VOLUMEUP and 114 is VOLUMEDOWN, in the order the test expects to
    // read them. The operator does not press POWER, which the last step relies on.
    std::ofstream(root + "/virtual/keypad_script") << "event1 300 115\nevent1 900 114\n";
    std::string planFile = dir_ + "/keys.toml";
    // The second step has ample time for both presses. The third is meant to run out of time, so
    // its limit is short, and the teardown closes the keypad after that failure.
    std::ofstream(planFile) << R"(name = "keys"
[[group]]
name = "keypad"
on_failure = "continue"
  [[group.step]]
  name = "open"
  command = "kpd open"
  expect_result = 0
  [[group.step]]
  name = "volume keys"
  command = "kpd read"
  keys = ["VOLUMEUP", "VOLUMEDOWN"]
  timeout_ms = 8000
  [[group.step]]
  name = "and power"
  command = "kpd read"
  keys = ["POWER", "VOLUMEDOWN"]
  timeout_ms = 1000
[[teardown]]
name = "close"
command = "kpd close"
)";
    Ran r = station({"run", planFile, "--root", root, "--results", dir_ + "/res"});
    EXPECT_EQ(r.code, station::EXIT_FAILED) << r.out;
    nlohmann::json steps = results(dir_ + "/res")["groups"][0]["steps"];
    ASSERT_EQ(steps.size(), 3u);
    EXPECT_EQ(steps[1]["verdict"], "passed") << steps[1].dump();
    EXPECT_EQ(steps[1]["value"]["keys_pressed"], nlohmann::json({"VOLUMEUP", "VOLUMEDOWN"}));
    // An empty text means that nothing is missing; the third step shows the other case, where the
    // name of the missing key stands here.
    EXPECT_EQ(steps[1]["value"]["keys_missing"], "");
    EXPECT_EQ(steps[2]["verdict"], "failed");
    EXPECT_EQ(steps[2]["value"]["keys_pressed"], nlohmann::json({"VOLUMEDOWN"}));  // still shown from before
    EXPECT_EQ(steps[2]["value"]["keys_missing"], "POWER");
    // Only the beginning is compared, because the time that follows differs from run to run.
    EXPECT_EQ(steps[2]["reason"].get<std::string>().rfind("keys still to press: POWER (still failing after", 0), 0u)
        << steps[2]["reason"];
}

}  // namespace
