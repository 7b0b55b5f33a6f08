// The GPS test against the virtual receiver: open, init on the processing thread, start and stop
// while init runs, the satellite count, close, and the receiver's faults.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/agent_test.h"
#include "tests/support/handler_call.h"
#include "tests/support/log_checks.h"
#include "tests/support/wait_for.h"
#include "vhandset/gps.h"
#include "wireless/gps.h"

namespace {

namespace vgps = vhandset::gps;
using Clock = std::chrono::steady_clock;

class GpsTest : public AgentTest {
protected:
    static HandlerCall gps(uint8_t sub) { return callHandler(testGps, {sub}); }
    static int satellites() {
        HandlerCall c = gps(3);
        return c.result == 1 ? c.bytes[0] : -1;
    }
    static void control(const std::string& lines) { ASSERT_TRUE(vhandset::writeFile(vgps::CONTROL_FILE, lines)); }
    static bool recorded(const std::string& line) {
        for (const auto& r : vhandset::records(vgps::KIND))
            if (r == line) return true;
        return false;
    }
    // The requests the interface saw, without what its threads reported.
    static std::vector<std::string> requests() {
        std::vector<std::string> out;
        for (const auto& r : vhandset::records(vgps::KIND))
            if (r.rfind("thread ", 0) != 0 && r.rfind("callback ", 0) != 0) out.push_back(r);
        return out;
    }
    static std::vector<std::string> recordsStarting(const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& r : vhandset::records(vgps::KIND))
            if (r.rfind(prefix, 0) == 0) out.push_back(r);
        return out;
    }
    static int closeMs() {
        auto t0 = Clock::now();
        EXPECT_EQ(gps(4).result, 0);
        return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    }
};

TEST_F(GpsTest, StartDuringInitThenSatellitesRiseToNine) {
    EXPECT_EQ(satellites(), 0);
    ASSERT_EQ(gps(1).result, 0);
    ASSERT_EQ(gps(2).result, 0);  // init still runs: only recorded
    EXPECT_TRUE(logged("gpsStart(): gps initlizing..."));
    ASSERT_TRUE(waitFor([] { return satellites() == 9; }, 5000));
    EXPECT_TRUE(logged("processThread(): gps interface do start."));
    // The callbacks log after they count, on the receiver's threads: the last lines may follow the count.
    EXPECT_TRUE(waitFor([] { return logged("sv_status_callback(): GpsSvStatus lst[8]: prn       = 31"); }, 2000));
    EXPECT_TRUE(waitFor([] { return logged("location_callback(): loc: latitude  = 31.230416"); }, 2000));
    EXPECT_TRUE(waitFor([] { return loggedPart("nmea_callback(): length = 68, nmea = $GPGSV,3,1,09,03,61,045,38"); }, 2000));
    EXPECT_EQ(gpsThread(), GPS_NO_THREAD);
    EXPECT_EQ(gpsFlags(), GPS_INITED);

    EXPECT_EQ(gps(4).result, 0);
    EXPECT_EQ(satellites(), 0);
    EXPECT_EQ(requests(), (std::vector<std::string>{"open gps", "get_gps_interface", "init", "create_thread gps_sv",
                                                    "create_thread gps_nmea", "init returned 0", "start 0", "stop 0",
                                                    "cleanup", "close"}));
    // Each thread the interface had created ran its own routine with its own argument.
    ASSERT_TRUE(waitFor([] { return recordsStarting("thread ").size() == 4; }, 2000));
    auto threads = recordsStarting("thread ");
    std::sort(threads.begin(), threads.end());
    EXPECT_EQ(threads, (std::vector<std::string>{"thread gps_nmea ends", "thread gps_nmea running",
                                                 "thread gps_sv ends", "thread gps_sv running"}));
    // The count rose report by report.
    auto counts = recordsStarting("callback sv_status ");
    ASSERT_GE(counts.size(), 2u);
    EXPECT_EQ(counts.back(), "callback sv_status 9");
    for (size_t i = 1; i < counts.size(); ++i)
        EXPECT_LT(std::stoi(counts[i - 1].substr(19)), std::stoi(counts[i].substr(19)));
}

// A receiver may deliver one report after stop or cleanup has returned; it counts for nothing:
// a stopped and closed receiver sees no satellites.
TEST_F(GpsTest, ALateReportAfterStopLeavesTheCountAtZero) {
    control("sat 3 38 61 45 0\nsat 7 40 30 120 0\nsat 9 35 20 200 0\nsat 12 33 10 300 0\nlate_report_ms 100\n");
    ASSERT_EQ(gps(1).result, 0);
    ASSERT_EQ(gps(2).result, 0);
    ASSERT_TRUE(waitFor([] { return satellites() == 4; }, 5000));
    ASSERT_EQ(gps(4).result, 0);
    EXPECT_EQ(satellites(), 0);
    ASSERT_TRUE(waitFor([] { return recorded("late callback sv_status 4"); }, 2000));
    EXPECT_EQ(satellites(), 0);
    EXPECT_TRUE(logged("sv_status_callback(): GpsSvStatus: num_svs  = 4 (not navigating: not counted)"));
}

TEST_F(GpsTest, SecondOpenLoadsNothing) {
    ASSERT_EQ(gps(1).result, 0);
    ASSERT_EQ(gps(1).result, 0);
    EXPECT_EQ(countLog("gpsOpen(): already init!"), 1);
    ASSERT_TRUE(waitFor([] { return gpsFlags() == GPS_INITED; }, 2000));
    EXPECT_EQ(gps(2).result, 0);  // now straight to the interface
    EXPECT_TRUE(logged("gpsStart(): gps interface start: 0"));
    EXPECT_EQ(requests(), (std::vector<std::string>{"open gps", "get_gps_interface", "init", "create_thread gps_sv",
                                                    "create_thread gps_nmea", "init returned 0", "start 0"}));
}

TEST_F(GpsTest, StartThenCloseDuringInitCallNeitherStartNorStop) {
    control("init_ms 600\n");
    ASSERT_EQ(gps(1).result, 0);
    ASSERT_EQ(gps(2).result, 0);
    ASSERT_TRUE(waitFor([] { return recorded("init"); }, 1000));
    int ms = closeMs();  // waits for the processing thread, which ends once init has returned
    EXPECT_GE(ms, 400);
    EXPECT_LT(ms, 1000);
    EXPECT_TRUE(logged("gpsClose(): gps thread is running..."));
    EXPECT_EQ(requests(), (std::vector<std::string>{"open gps", "get_gps_interface", "init", "cleanup",
                                                    "create_thread gps_sv", "create_thread gps_nmea",
                                                    "init returned 0", "close"}));
    EXPECT_FALSE(logged("processThread(): gps interface do start."));
}

// Close gives up on an init that outlives its wait; when init returns, the module stays closed.
TEST_F(GpsTest, InitOutlivingCloseLeavesTheModuleClosed) {
    control("init_ms 1500\n");
    ASSERT_EQ(gps(1).result, 0);
    ASSERT_EQ(gps(2).result, 0);
    ASSERT_TRUE(waitFor([] { return recorded("init"); }, 1000));
    int ms = closeMs();
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 1400);
    EXPECT_EQ(countLog("gpsClose(): gps thread is running!"), 10);
    ASSERT_TRUE(waitFor([] { return recorded("init returned 0"); }, 3000));
    ASSERT_TRUE(waitFor([] { return logged("processThread(): gps closed during init; interface dropped"); }, 1000));
    EXPECT_EQ(gpsFlags(), 0);
    EXPECT_EQ(gps(2).result, 0);  // closed: only recorded
    EXPECT_EQ(gps(4).result, 0);
    EXPECT_EQ(requests(), (std::vector<std::string>{"open gps", "get_gps_interface", "init", "cleanup", "close",
                                                    "create_thread gps_sv", "create_thread gps_nmea",
                                                    "init returned 0"}));
    EXPECT_FALSE(logged("processThread(): gps interface do start."));
}

TEST_F(GpsTest, InitThatNeverReturnsIsAbandonedAfterASecond) {
    control("init_never_returns 1\n");
    ASSERT_EQ(gps(1).result, 0);
    ASSERT_TRUE(waitFor([] { return recorded("init hangs"); }, 1000));
    int ms = closeMs();
    EXPECT_GE(ms, 900);
    EXPECT_LT(ms, 1400);
    EXPECT_EQ(gpsThread(), GPS_NO_THREAD);
    EXPECT_EQ(sGpsInterface, nullptr);
    EXPECT_EQ(requests(), (std::vector<std::string>{"open gps", "get_gps_interface", "init", "init hangs", "cleanup",
                                                    "close"}));
}

// An init that never returns holds one thread, however often the station opens and closes: while
// it hangs, a later open says the receiver is still initialising instead of starting another.
TEST_F(GpsTest, AtMostOneInitHangsAndALaterOpenSaysSo) {
    auto threads = [] {
        int n = 0;
        for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
        return n;
    };
    control("init_never_returns 1\n");
    ASSERT_EQ(gps(1).result, 0);
    ASSERT_TRUE(waitFor([] { return recorded("init hangs"); }, 1000));
    closeMs();
    const int stuck = threads();
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_EQ(gps(1).result, -1) << cycle;
        EXPECT_LT(closeMs(), 100) << cycle;
    }
    EXPECT_EQ(threads(), stuck);
    EXPECT_EQ(recordsStarting("init").size(), 2u);  // "init" and "init hangs", once
    EXPECT_EQ(countLog("gpsOpen(): the receiver is still initialising (an earlier init has not returned)"), 3);
}

TEST_F(GpsTest, CloseWithoutOpenCallsNothingAndWaitsNot) {
    EXPECT_LT(closeMs(), 100);
    EXPECT_TRUE(vhandset::records(vgps::KIND).empty());
    EXPECT_EQ(gps(0).result, -1);
    EXPECT_EQ(gps(5).result, -1);
}

struct OpenFault {
    const char* name;
    const char* control;
    bool removeModule;
    const char* logLine;
};
void PrintTo(const OpenFault& c, std::ostream* os) { *os << c.name; }

class GpsOpenFault : public GpsTest, public ::testing::WithParamInterface<OpenFault> {};

TEST_P(GpsOpenFault, OpenAnswersMinusOne) {
    const OpenFault& c = GetParam();
    control(c.control);
    if (c.removeModule) {
        ASSERT_EQ(std::remove(vhandset::hostPath("/system/lib/hw/gps.default.so").c_str()), 0);
    }
    EXPECT_EQ(gps(1).result, -1);
    EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    EXPECT_EQ(gpsThread(), GPS_NO_THREAD);
    EXPECT_EQ(gps(4).result, 0);
    EXPECT_EQ(sGpsModule, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Gps, GpsOpenFault,
                         ::testing::Values(OpenFault{"no_interface", "no_interface 1\n", false, "gpsOpen(): error: 0"},
                                           OpenFault{"no_module", "", true, "gpsOpen(): error: -2"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpsTest, ModuleWithoutInterfaceStaysRecordedUntilClose) {
    control("no_interface 1\n");
    EXPECT_EQ(gps(1).result, -1);
    EXPECT_EQ(gps(1).result, 0);
    EXPECT_TRUE(logged("gpsOpen(): already init!"));
    EXPECT_EQ(gps(4).result, 0);
    EXPECT_EQ(requests(), (std::vector<std::string>{"open gps", "get_gps_interface: none", "close"}));
}

struct ThreadFault {
    const char* name;
    const char* control;
    const char* logLine;
    int flags;  // once the processing thread has ended
    std::vector<std::string> requests;
};
void PrintTo(const ThreadFault& c, std::ostream* os) { *os << c.name; }

class GpsThreadFault : public GpsTest, public ::testing::WithParamInterface<ThreadFault> {};

// Start is requested while init runs; what fails shows only in the log, the flags and the count.
TEST_P(GpsThreadFault, OnlyTheLogTells) {
    const ThreadFault& c = GetParam();
    control(c.control);
    ASSERT_EQ(gps(1).result, 0);
    ASSERT_EQ(gps(2).result, 0);
    ASSERT_TRUE(waitFor([] { return gpsThread() == GPS_NO_THREAD; }, 2000));
    EXPECT_TRUE(logged(c.logLine)) << c.logLine;
    EXPECT_EQ(gpsFlags(), c.flags);
    EXPECT_EQ(gps(2).result, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * vgps::DEFAULT_REPORT_MS));
    EXPECT_EQ(satellites(), 0);
    EXPECT_EQ(requests(), c.requests);
}

INSTANTIATE_TEST_SUITE_P(
    Gps, GpsThreadFault,
    ::testing::Values(
        ThreadFault{"init_fails", "init_ms 50\ninit_status 1\n",
                    "processThread(): gps interface init error: Input/output error", GPS_INIT_FAIL | GPS_START_REQ,
                    {"open gps", "get_gps_interface", "init", "init returned 1"}},
        // The second start goes straight to the interface and fails again; its status is positive,
        // so the answer stays 0.
        ThreadFault{"start_fails", "init_ms 50\nstart_status 1\n",
                    "processThread(): gps interface start error: Input/output error", GPS_INITED,
                    {"open gps", "get_gps_interface", "init", "create_thread gps_sv", "create_thread gps_nmea",
                     "init returned 0", "start 1", "start 1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(GpsTest, NegativeStartStatusFailsTheStart) {
    control("init_ms 50\nstart_status -5\n");
    ASSERT_EQ(gps(1).result, 0);
    ASSERT_TRUE(waitFor([] { return gpsFlags() == GPS_INITED; }, 2000));
    EXPECT_EQ(gps(2).result, -1);
    EXPECT_TRUE(logged("gpsStart(): gps interface start: -5"));
}

// After a reset no thread of the closed interface reports into the next session.
TEST_F(GpsTest, ResetEndsTheReportsOfANavigatingReceiver) {
    control("init_ms 50\nreport_ms 50\nsat 1 30 10 20 0\n");
    ASSERT_EQ(gps(1).result, 0);
    ASSERT_EQ(gps(2).result, 0);
    ASSERT_TRUE(waitFor([] { return satellites() == 1; }, 2000));
    gpsReset_for_testing();
    EXPECT_EQ(satellites(), 0);
    EXPECT_EQ(gpsThread(), GPS_NO_THREAD);
    EXPECT_EQ(sGpsInterface, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(satellites(), 0);
    EXPECT_EQ(recordsStarting("thread gps_sv ends").size(), 1u);
}

// The handle the interface gets back is the new thread's own, and the thread carries its name,
// cut to what the kernel keeps.
TEST_F(GpsTest, ThreadsCreatedForTheInterfaceAreNamedAndTheirHandleAnswered) {
    struct Seen {
        std::atomic<bool> ran{false};
        pthread_t self{};
        char name[32] = {};
    } seen;
    pthread_t handle = create_thread_callback(
        "gps_receiver_worker",
        [](void* arg) {
            auto* s = static_cast<Seen*>(arg);
            s->self = pthread_self();
            pthread_getname_np(pthread_self(), s->name, sizeof s->name);
            s->ran = true;
        },
        &seen);
    ASSERT_TRUE(waitFor([&] { return seen.ran.load(); }, 2000));
    EXPECT_TRUE(pthread_equal(handle, seen.self));
    EXPECT_STREQ(seen.name, "gps_receiver_wo");
}

// The interface checks the record's size field, as the handset's does.
TEST_F(GpsTest, InterfaceRefusesACallbackRecordOfTheWrongSize) {
    const hw_module_t* module = nullptr;
    ASSERT_EQ(hw_get_module(GPS_HARDWARE_MODULE_ID, &module), 0);
    hw_device_t* device = nullptr;
    ASSERT_EQ(module->methods->open(module, GPS_DEVICE_NAME, &device), 0);
    auto* gpsDevice = reinterpret_cast<gps_device_t*>(device);
    GpsCallbacks callbacks = sGpsCallbacks;
    callbacks.size = sizeof(GpsCallbacks) - sizeof(void*);  // one slot short, as from an older header
    EXPECT_EQ(gpsDevice->get_gps_interface(gpsDevice)->init(&callbacks), -1);
    char refused[96];
    std::snprintf(refused, sizeof refused, "init refused: callback record of %zu bytes, expected %zu",
                  callbacks.size, sizeof(GpsCallbacks));
    EXPECT_EQ(requests(), (std::vector<std::string>{"open gps", "get_gps_interface", refused}));
}

}  // namespace
