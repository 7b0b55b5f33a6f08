// Starting and stopping framework services through init, and finding a process in procfs.
#include <algorithm>
#include <dirent.h>

#include "core/service_ctl.h"
#include "tests/support/agent_test.h"

namespace {

// Checks two things against the virtual handset: starting and stopping services through init, and
// looking up a process id by name. The service tests write a table that sets each service's state
// and how it responds, then compare the return value with the requests recorded for init and the
// time taken. The process tests build their own /proc entries and look at the id found and the
// errors logged.
class ServiceTest : public AgentTest {
protected:
    // One line per service: its name, its state, and how it reacts to requests, such as obeys,
    // refuses or lags 3.
    void services(const std::string& table) { ASSERT_TRUE(vhandset::writeFile("/virtual/services", table)); }
    // Returns the elapsed milliseconds and hands the function's own result out through the
    // pointer, so one call yields both.
    int64_t timed(int (*fn)(const char*), const char* name, int* result) {
        int64_t start = vhandset::monotonicMs();
        *result = fn(name);
        return vhandset::monotonicMs() - start;
    }
};

TEST_F(ServiceTest, AlreadyInTheWantedStateCostsOneRead) {
    services("netd stopped obeys\n");
    int r;
    // Under the 200 ms pause, so no pause was made.
    EXPECT_LT(timed(utilDisableService, "netd", &r), 150);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(vhandset::logTexts(), std::vector<std::string>{"utilDisableService(): svc 'netd' status = stopped"});
    EXPECT_TRUE(vhandset::records("init").empty());
}

TEST_F(ServiceTest, StartSeenRunningAtTheSecondRead) {
    services("media stopped obeys\n");
    int r;
    int64_t ms = timed(utilEnableService, "media", &r);
    EXPECT_EQ(r, 0);
    EXPECT_GE(ms, 200);
    // One 200 ms pause lies between the two reads; a second one would reach 400.
    EXPECT_LT(ms, 400);
    EXPECT_EQ(vhandset::records("init"), std::vector<std::string>{"ctl.start media"});
    EXPECT_EQ(vhandset::logTexts(), (std::vector<std::string>{"utilEnableService(): svc 'media' status = stopped",
                                                         "utilEnableService(): svc 'media' status = running"}));
}

TEST_F(ServiceTest, RefusingServiceGetsThreeRequestsThenFails) {
    services("zygote running refuses\n");
    int r;
    int64_t ms = timed(utilDisableService, "zygote", &r);
    EXPECT_EQ(r, -1);
    EXPECT_GE(ms, 600);  // -1 only after the third pause
    EXPECT_LT(ms, 900);
    auto reqs = vhandset::timedRecords("init");
    ASSERT_EQ(reqs.size(), 3u);
    for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].second, "ctl.stop zygote");
    for (size_t i = 1; i < reqs.size(); ++i) {
        // Each request is followed by its own 200 ms pause; 5 ms are allowed for rounding.
        EXPECT_GE(reqs[i].first - reqs[i - 1].first, 195);
        EXPECT_LT(reqs[i].first - reqs[i - 1].first, 350);
    }
}

TEST_F(ServiceTest, ServiceReachingTheStateDuringTheLastPauseStillFails) {
    services("netd running lags 3\n");
    // The state is not read again after the third pause, so a service that gets there during it
    // still counts as failed.
    EXPECT_EQ(utilDisableService("netd"), -1);
    EXPECT_EQ(vhandset::records("init").size(), 3u);
    EXPECT_EQ(utilDisableService("netd"), 0);  // it did stop: the next call sees it at once
}

TEST_F(ServiceTest, UnknownServiceFailsAtOnce) {
    int r;
    EXPECT_LT(timed(utilEnableService, "nosuchd", &r), 100);
    EXPECT_EQ(r, -1);
    EXPECT_TRUE(vhandset::records("init").empty());
    // An unknown service leaves no status line either, so the return value is the only sign.
    EXPECT_TRUE(vhandset::logTexts().empty());
}

class PidTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        // Clears the handset's own processes, so that only the entries a test makes can match.
        std::filesystem::remove_all(vhandset::hostPath("/proc"));
    }
    void process(const char* pid, const char* statusLine) {
        ASSERT_TRUE(vhandset::writeFile((std::string("/proc/") + pid + "/status").c_str(), statusLine));
    }
};

TEST_F(PidTest, SkipsNonNumericEntriesAndMatchesTheStatusLine) {
    process("1", "Name:\tinit\n");
    // This entry has the wanted name too, so it would match if non-numeric names were not skipped.
    process("self", "Name:\tsystem_server\n");
    process("842", "Name:\tsystem_server\nState:\tS\n");
    EXPECT_EQ(utilGetPidByName("system_server"), 842);
}

TEST_F(PidTest, SubstringMatchesAndTheFirstInDirectoryOrderWins) {
    process("300", "Name:\tsystem_server_helper\n");
    process("301", "Name:\tmy_system_server\n");
    // Directory order depends on the file system, so the test lists /proc itself rather than
    // expect 300 before 301.
    std::vector<std::string> order;  // the order the handset's /proc yields
    DIR* d = opendir(vhandset::hostPath("/proc").c_str());
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') order.push_back(e->d_name);
    closedir(d);
    EXPECT_EQ(utilGetPidByName("system_server"), std::stoi(order.front()));
}

TEST_F(PidTest, UnreadableEntriesAreLoggedAndSkipped) {
    ASSERT_TRUE(vhandset::makeDirs("/proc/5"));     // no status file: vanished process
    // The directory exists but opening its status file fails, as when a process ends during the
    // scan.
    process("6", "");                          // nothing to read
    process("7", "Name:\tsystem_server\n");
    EXPECT_EQ(utilGetPidByName("system_server"), 7);
    auto texts = vhandset::logTexts();
    EXPECT_NE(std::find(texts.begin(), texts.end(),
                        "utilGetPidByName(): Error opening '/proc/5/status' (No such file or directory)"),
              texts.end());
    // Compares only the start of the message and requires it exactly once.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                            [](const std::string& t) { return t.rfind("utilGetPidByName(): Error fgets '/proc/6/status'", 0) == 0; }),
              1);
}

TEST_F(PidTest, NoMatchOrNoProcGivesMinusOne) {
    process("1", "Name:\tinit\n");
    EXPECT_EQ(utilGetPidByName("system_server"), -1);
    std::filesystem::remove_all(vhandset::hostPath("/proc"));
    EXPECT_EQ(utilGetPidByName("system_server"), -1);
    // Both failures return -1; this line is what tells a missing /proc from a name that was not
    // found.
    EXPECT_EQ(vhandset::logTexts().back(), "utilGetPidByName(): opendir '/proc' fail: No such file or directory(2)");
}

}  // namespace
