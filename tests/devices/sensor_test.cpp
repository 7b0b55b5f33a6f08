// The sensor test against the virtual handset's sensors module and sensor service: the verdict
// byte, and what the module and the service were asked, in their records.
#include <filesystem>
#include <string>
#include <vector>

#include "devices/sensor.h"
#include "tests/support/agent_test.h"
#include "tests/support/handler_call.h"
#include "tests/support/log_checks.h"

namespace {

// One sensor type byte goes to testSensor, and the one-byte verdict is checked together with the
// records of the sensors module and the sensor service. A request loads the module, lists its
// sensors, switches the first one of the type on and off, and unloads the module again. If the
// sensor service runs, it gets a second try when the module refuses. Tests choose the sensors, the
// failures and the service by writing the handset's virtual files before the request.
constexpr uint8_t kPass = 0, kFail = 1;

class SensorTest : public AgentTest {
protected:
    void TearDown() override {
        // A request closes what it opened, so this call normally finds nothing open. It runs
        // before the base class takes the handset down.
        sensorClose();
        AgentTest::TearDown();
    }
    static HandlerCall sensor(uint8_t type) { return callHandler(testSensor, {type}); }
    static void verdict(uint8_t type, uint8_t expected) {
        HandlerCall c = sensor(type);
        // The result is the length of the answer, so it is 1 for a failed sensor too; pass or fail
        // is only in the byte. The type is printed as int because a uint8_t would appear as a
        // character.
        EXPECT_EQ(c.result, 1) << int(type);
        EXPECT_EQ(c.bytes, std::vector<uint8_t>{expected}) << int(type);
        EXPECT_EQ(c.area[1], kUnwritten);
    }
    static std::vector<std::string> module() { return vhandset::records("sensors"); }
    static std::vector<std::string> service() { return vhandset::records("sensor_service"); }
    // A line holds type, handle, activation result and name. "8 3 -5 first prox" is a sensor of
    // type 8 with handle 3 whose switching on answers -5; "ok" stands for 0.
    static void useSensors(const std::string& list) { ASSERT_TRUE(vhandset::writeFile("/virtual/sensors", list)); }
    static void startSensorService() { ASSERT_TRUE(vhandset::writeFile("/virtual/binder_services", "sensorservice\n")); }
};

TEST_F(SensorTest, AnAccelerometerIsSwitchedOnThenOffAndTheModuleUnloaded) {
    verdict(1, kPass);
    EXPECT_EQ(module(), (std::vector<std::string>{"module loaded", "open poll", "get_sensors_list 5",
                                                  "activate handle=0 enabled=1 -> 0", "activate handle=0 enabled=0 -> 0",
                                                  "module unloaded"}));
    EXPECT_TRUE(logged("sensorOpen(): sensor count = 5"));
    EXPECT_TRUE(logged("sensorOpen(): sensor[4]: name = LTR558 Proximity sensor, type = 8"));
    EXPECT_TRUE(logged("Activate: type = 1, ret = 0"));
    EXPECT_TRUE(service().empty());  // no sensor service while the framework is stopped

    // Nothing stays open: the next request loads the module again.
    verdict(8, kPass);
    // The first request left records 0 to 5. The second adds load, open and list as 6 to 8, so its
    // first activate is record 9.
    EXPECT_EQ(module()[9], "activate handle=4 enabled=1 -> 0");
    EXPECT_EQ(vhandset::records("hw_modules"),
              std::vector<std::string>(2, "load /system/lib/hw/sensors.default.so"));
}

struct ListCase {
    const char* name;
    std::string list;   // virtual/sensors
    uint8_t type;
    uint8_t verdict;
    std::vector<std::string> activates;  // the module's activate records
    const char* activateLine;            // null: sensorActivate logs no verdict line
};
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class SensorListTest : public SensorTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(SensorListTest, TheFirstSensorOfTheTypeDecides) {
    const ListCase& c = GetParam();
    useSensors(c.list);
    verdict(c.type, c.verdict);
    std::vector<std::string> activates;
    // The load, open and list records are skipped; the cases describe only the activate calls.
    for (const auto& r : module())
        if (r.rfind("activate ", 0) == 0) activates.push_back(r);
    EXPECT_EQ(activates, c.activates);
    if (c.activateLine)
        EXPECT_TRUE(logged(c.activateLine));
    else
        EXPECT_FALSE(loggedPart("Activate: type"));
    // The module is unloaded for failed verdicts as well, even when no sensor was switched on.
    EXPECT_EQ(module().back(), "module unloaded");
}

// In first_of_two the second sensor would accept, but the first one's -5 decides. A refused sensor
// is still switched off afterwards. Only a negative result fails, so 3 passes, and a negative
// handle fails without any activate call.
INSTANTIATE_TEST_SUITE_P(
    Lists, SensorListTest,
    ::testing::Values(
        ListCase{"first_of_two", "8 3 -5 first prox\n8 4 ok second prox\n", 8, kFail,
                 {"activate handle=3 enabled=1 -> -5", "activate handle=3 enabled=0 -> 0"},
                 "Activate: type = 8, ret = -5"},
        ListCase{"refused_without_service", "1 0 -22 accel\n", 1, kFail,
                 {"activate handle=0 enabled=1 -> -22", "activate handle=0 enabled=0 -> 0"},
                 "Activate: type = 1, ret = -22"},
        ListCase{"positive_result_passes", "5 7 3 light\n", 5, kPass,
                 {"activate handle=7 enabled=1 -> 3", "activate handle=7 enabled=0 -> 0"},
                 "Activate: type = 5, ret = 3"},
        ListCase{"negative_handle", "1 -1 ok accel\n", 1, kFail, {}, nullptr},
        ListCase{"type_not_listed", "1 0 ok accel\n2 1 ok mag\n", 4, kFail, {}, nullptr},
        ListCase{"empty_list", "", 1, kFail, {}, nullptr},
        ListCase{"type_255", "1 0 ok accel\n", 255, kFail, {}, nullptr}),
    [](const ::testing::TestParamInfo<ListCase>& i) { return std::string(i.param.name); });

TEST_F(SensorTest, ModuleAndDeviceFailuresFailAndStillUnload) {
    // The number is given without its sign; the open then answers -19.
    useSensors("open_error 19\n1 0 ok accel\n");
    verdict(1, kFail);
    EXPECT_TRUE(logged("sensorOpen(): sensors_open error: -19"));
    // The device never opened, but the module had been loaded and so must still be unloaded.
    EXPECT_EQ(module(), (std::vector<std::string>{"module loaded", "open poll: error -19", "module unloaded"}));
    EXPECT_FALSE(loggedPart("[ sensorActivate ++ ]"));

    std::filesystem::remove(root_ + "/system/lib/hw/sensors.default.so");
    verdict(1, kFail);
    // -2 is the negative ENOENT: with its file removed, the module cannot be found.
    EXPECT_TRUE(logged("sensorOpen(): hw_get_module('sensors') error: -2"));
    // One close for each of the two requests, although neither got as far as an open device.
    EXPECT_EQ(countLog("[ sensorClose -- ]"), 2);
}

TEST_F(SensorTest, TheSensorServiceTriesAgainWhenTheModuleRefuses) {
    startSensorService();
    useSensors("1 0 -22 accel\n");
    auto start = vhandset::monotonicMs();
    verdict(1, kPass);
    EXPECT_TRUE(logged("sensorOpen(): sensorservice exist."));
    // The logged result is the service's 0, which has replaced the module's -22.
    EXPECT_TRUE(logged("Activate: type = 1, ret = 0"));
    auto timed = vhandset::timedRecords("sensor_service");
    // The entries are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(timed.size(), 5u);
    std::vector<std::string> texts;
    for (const auto& t : timed) texts.push_back(t.second);
    EXPECT_EQ(texts, (std::vector<std::string>{"createEventQueue", "getDefaultSensor 1 -> BMA250 3-axis Accelerometer",
                                               "disableSensor 1 BMA250 3-axis Accelerometer",
                                               "enableSensor 1 BMA250 3-axis Accelerometer -> 0",
                                               "event queue released"}));
    // Records 2 and 3 are the service's disable and enable; at least 20 ms must lie between them.
    EXPECT_GE(timed[3].first - timed[2].first, 20);  // the pause before the second try
    EXPECT_LT(timed[3].first - start, 1000);
}

TEST_F(SensorTest, TheServicesAnswerOrItsMissingSensorDecides) {
    startSensorService();
    // This list belongs to the service and is separate from the module's. It holds just an
    // accelerometer, which refuses with -19.
    ASSERT_TRUE(vhandset::writeFile("/virtual/sensor_service", "1 -19 accel\n"));
    useSensors("1 0 -22 accel\n8 4 -5 prox\n");
    verdict(1, kFail);
    // A refusal by the service is reported as plain -1; its own -19 appears only in the service
    // record.
    EXPECT_TRUE(logged("Activate: type = 1, ret = -1"));
    verdict(8, kFail);  // the service has no proximity sensor: the module's answer stands
    EXPECT_TRUE(logged("Activate: type = 8, ret = -5"));
    // Each request has an event queue of its own. For type 8 there is no default sensor, so the
    // disable and enable steps are skipped and only the release follows.
    EXPECT_EQ(service(), (std::vector<std::string>{"createEventQueue", "getDefaultSensor 1 -> accel",
                                                   "disableSensor 1 accel", "enableSensor 1 accel -> -19",
                                                   "event queue released", "createEventQueue",
                                                   "getDefaultSensor 8 -> none", "event queue released"}));
}

TEST_F(SensorTest, AnAcceptedSensorNeverAsksTheServiceAndAFailedLoadStillReleasesTheQueue) {
    startSensorService();
    verdict(1, kPass);
    // The queue is created before it is known whether the service will be needed, so it must be
    // released even when the module accepts.
    EXPECT_EQ(service(), (std::vector<std::string>{"createEventQueue", "event queue released"}));

    std::filesystem::remove(root_ + "/system/lib/hw/sensors.default.so");
    verdict(1, kFail);
    // Two records per request: the failed load adds the same create and release as the good one.
    EXPECT_EQ(service().size(), 4u);
    EXPECT_EQ(service().back(), "event queue released");
}

TEST_F(SensorTest, AShortPayloadIsRefused) {
    // Without a type byte the request itself is refused with -1, and no verdict is given.
    EXPECT_EQ(callHandler(testSensor, {}).result, -1);
    EXPECT_TRUE(module().empty());
}

}  // namespace
