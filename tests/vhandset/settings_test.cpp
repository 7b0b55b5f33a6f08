// Numbers in the handset's setting files are range-checked when read: a bad one is reported with
// its file and line, and its line is left out instead of overflowing or wrapping.
#include <fcntl.h>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "devices/camera.h"
#include "platform/audio.h"
#include "platform/bluetooth.h"
#include "platform/fm.h"
#include "platform/gps.h"
#include "platform/handset_io.h"
#include "platform/hardware.h"
#include "platform/legacy.h"
#include "platform/lights.h"
#include "platform/properties.h"
#include "platform/sensor_service.h"
#include "platform/sensors.h"
#include "platform/wifi.h"
#include "tests/support/handler_call.h"
#include "tests/support/handset_test.h"
#include "vhandset/battery.h"
#include "vhandset/handset.h"
#include "vhandset/test_driver.h"
#include "vhandset/wifi.h"

namespace {

struct BadNumber {
    const char* name;
    const char* file;
    const char* content;
    std::function<std::string()> read;  // makes the stand-in read the file; what it then did
    // Starts with the path without its leading slash, then the line number. The test appends the
    // common ending about the ignored line.
    std::string report;
    // What read returns once the bad line is dropped: the outcome of the remaining lines, or the
    // default when none is left.
    std::string effect;
};

// What the driver answers for GPIO 5's level, as "errno level".
std::string gpio5() {
    int fd = platform::open("/dev/virelkan", O_RDWR);
    // The GPIO number goes in at the front, and the driver writes the level back into byte 3 of
    // the same buffer.
    uint8_t rec[8] = {5, 0};
    int r = platform::ioctl(fd, 0xC0084111UL, rec);
    ::close(fd);
    // The level is used only on success: after a failure rec[3] could still hold its initial 0 and
    // pass for a real level.
    return r == 0 ? "level " + std::to_string(rec[3]) : "refused";
}

// Loads the hardware module id as the platform's users do; null when it cannot be loaded.
const hw_module_t* module(const char* id) {
    const hw_module_t* m = nullptr;
    // The library is not closed here, so the record that the pointer refers to stays loaded for
    // the caller.
    return hw_get_module(id, &m) == 0 ? m : nullptr;
}

// Opens the module's device name; null when the module refuses.
template <typename Device>
Device* device(const char* id, const char* name) {
    const hw_module_t* m = module(id);
    hw_device_t* d = nullptr;
    if (m == nullptr || m->methods->open(m, name, &d) != 0) return nullptr;
    // The cast holds only for device types that begin with the common hw_device_t header. Nothing
    // checks that Device fits the id, so the caller must pair them correctly.
    return reinterpret_cast<Device*>(d);
}

// The table is built when the suite is instantiated, before a case's fixture is set up. Work on
// the handset therefore belongs inside the read lambdas, which run later in the test body.
std::vector<BadNumber> badNumbers() {
    return {
        // A delay near the 64-bit limit once overflowed the operator's clock.
        {"keypad_script_delay", "/virtual/keypad_script", "# NODE DELAY_MS KEY_CODE\nevent1 9223372036854775000 115\n",
         [] {
             int fd = platform::open("/dev/input/event1", O_RDONLY | O_NONBLOCK);
             usleep(100 * 1000);
             ::close(fd);
             return std::to_string(vhandset::records("input").size());
         },
         "virtual/keypad_script:2: delay 9223372036854775000 is not a number from 0 to 3600000", "1"},
        {"keypad_script_key_code", "/virtual/keypad_script", "event1 10 70000\n",
         [] {
             // Cut to 16 bits, 70000 would become 4464, a different key code.
             int fd = platform::open("/dev/input/event1", O_RDONLY | O_NONBLOCK);
             // The script's delay is 10 ms, so a key from this line would have had time to play
             // before the records are counted.
             usleep(100 * 1000);
             ::close(fd);
             return std::to_string(vhandset::records("input").size());
         },
         "virtual/keypad_script:1: key code 70000 is not a number from 0 to 65535", "1"},
        {"gpio_level", "/virtual/gpio", "5 1\n5 7\n",
         [] {
             vhandset::driver::markLoaded();
             // The valid first line stays in force: the answer is level 1, neither 7 nor a
             // refusal.
             return gpio5();
         },
         "virtual/gpio:2: level 7 is not a number from 0 to 1", "level 1"},
        {"gpio_number_not_a_number", "/virtual/gpio", "5x 1\n",
         [] {
             vhandset::driver::markLoaded();
             // "5x" is not taken as 5. With its only line dropped, the table has no GPIO 5 and the
             // driver refuses the request.
             return gpio5();
         },
         "virtual/gpio:1: GPIO number 5x is not a number from 0 to 65535", "refused"},
        {"service_lag", "/virtual/services", "netd running lags 99999999999\n",
         [] {
             char value[PROPERTY_VALUE_MAX];
             // The whole line goes, not just the lag, so netd has no state at all; "running" would
             // have given 7.
             return std::to_string(property_get("init.svc.netd", value, nullptr));
         },
         "virtual/services:1: lag 99999999999 is not a number from 1 to 1000000", "0"},
        {"wifi_connect_failures", "/virtual/wifi_control", "connect_failures 4294967297\n",
         [] {
             // The value is 2^32 + 1, which would wrap to 1 in 32 bits and ask for one failed
             // connection. With the line ignored, the connection succeeds.
             wifi_load_driver();
             wifi_start_supplicant(0);
             return std::to_string(wifi_connect_to_supplicant());
         },
         "virtual/wifi_control:1: connect_failures 4294967297 is not a number from -1 to 1000000", "0"},
        {"wifi_ap_level", "/virtual/wifi_aps", "00:11:22:33:44:55 2412 -99999999999 [ESS] lab\n",
         [] { return std::to_string(vhandset::wifi::accessPoints().size()); },
         "virtual/wifi_aps:1: level -99999999999 is not a number from -2147483648 to 2147483647", "0"},
        {"battery_current", "/virtual/battery/real_time_current.charging", "120 3000000000\n",
         [] {
             int fd = platform::open("/sys/class/power_supply/battery/real_time_current", O_RDONLY);
             char buf[16] = {};
             ssize_t n = ::read(fd, buf, sizeof buf - 1);
             ::close(fd);
             // Drops the trailing newline. The check on n comes first because n - 1 would turn
             // into a huge length after a failed or empty read.
             return n > 0 ? std::string(buf, static_cast<size_t>(n - 1)) : std::string("unread");
         },
         "virtual/battery/real_time_current.charging:1: current 3000000000 is not a number from -2147483648 to 2147483647",
         "0"},
        {"audio_min_frame_count", "/virtual/audio/control", "min_frame_count 99999999999\n",
         [] {
             // Starts at 0, so the expected 1024 can only come from the call.
             size_t frames = 0;
             android::AudioTrack::getMinFrameCount(&frames, AUDIO_STREAM_MUSIC, 44100);
             return std::to_string(frames);
         },
         "virtual/audio/control:1: min_frame_count 99999999999 is not a number from 0 to 65536", "1024"},
        {"vibrator_refusal", "/virtual/vibrator", "# the motor\nrefuses 99999\n",
         [] { return std::to_string(vibrator_on(100)); },
         "virtual/vibrator:2: errno 99999 is not a number from 1 to 4095", "0"},
        {"sensor_service_status", "/virtual/sensor_service", "1 -22x accel\n",
         [] {
             // The case's own file is already written by the test, so this second one is added
             // here, before the sensor manager is first asked for.
             vhandset::writeFile("/virtual/binder_services", "sensorservice\n");
             const android::Sensor* s = android::SensorManager::getInstance().getDefaultSensor(1);
             return s ? s->getName() : std::string("none");
         },
         "virtual/sensor_service:1: status -22x is not a number from -2147483648 to 2147483647", "none"},
        {"lights_refusal", "/virtual/lights", "backlight refuses 5x\n",
         [] {
             auto* light = device<light_device_t>(LIGHTS_HARDWARE_MODULE_ID, LIGHT_ID_BACKLIGHT);
             light_state_t state{0xFFFFFFFF, 0, 0, 0, 0};
             // A parser that stopped at the x would have read errno 5; the expected 0 shows that
             // the refusal was dropped as a whole.
             return light ? std::to_string(light->set_light(light, &state)) : std::string("no light");
         },
         "virtual/lights:1: errno 5x is not a number from 1 to 4095", "0"},
        {"sensors_activate", "/virtual/sensors", "1 0 x accel\n",
         [] {
             auto* m = reinterpret_cast<const sensors_module_t*>(module(SENSORS_HARDWARE_MODULE_ID));
             const sensor_t* list = nullptr;
             // The count is 0 because the file's only sensor line was dropped. The const_cast is
             // needed as module() returns a const record while this call takes a mutable one.
             return m ? std::to_string(m->get_sensors_list(const_cast<sensors_module_t*>(m), &list)) : std::string("none");
         },
         "virtual/sensors:1: activate result x is not a number from -2147483648 to 2147483647", "0"},
        {"fm_tune_error", "/virtual/fm", "station 87500 1000\ntune_error 99999\n",
         [] {
             auto* fm = device<fm_device_t>(FM_HARDWARE_MODULE_ID, "fm");
             return fm ? std::to_string(fm->tune(fm, 87500)) : std::string("no receiver");
         },
         "virtual/fm:2: errno 99999 is not a number from 1 to 4095", "0"},
        {"camera_sensors", "/virtual/camera", "sensors 1x\n",
         [] {
             uint8_t area[kResponseArea];
             uint8_t sensor1[] = {4, 1}, enter[] = {1, 0}, leave[] = {3, 0};
             testmipiCamParal(sensor1, 2, area, kResponseArea);
             // Only this result is kept; the leave command that follows reuses area and its own
             // result is not reported.
             int r = testmipiCamParal(enter, 2, area, kResponseArea);
             testmipiCamParal(leave, 2, area, kResponseArea);
             return std::to_string(r);
         },
         "virtual/camera:1: sensors 1x is not a number from 0 to 16", "0"},
        {"gps_no_interface", "/virtual/gps", "sat 3 38.5 61 45 200\nno_interface 1x\n",
         [] {
             auto* gps = device<gps_device_t>(GPS_HARDWARE_MODULE_ID, GPS_DEVICE_NAME);
             // The device is checked before use, so a module that fails to open gives "none" and
             // fails the case instead of crashing it.
             return gps && gps->get_gps_interface(gps) ? std::string("interface") : std::string("none");
         },
         "virtual/gps:2: no_interface 1x is not a number from 0 to 1", "interface"},
        {"bluetooth_no_interface", "/virtual/bluetooth", "no_interface 1x\n",
         [] {
             auto* bt = device<bluetooth_device_t>(BT_HARDWARE_MODULE_ID, BT_STACK_DEVICE_NAME);
             return bt && bt->get_bluetooth_interface(bt) ? std::string("interface") : std::string("none");
         },
         "virtual/bluetooth:1: no_interface 1x is not a number from 0 to 1", "interface"},
    };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BadNumber. Without it a failing case would be printed as raw bytes.
void PrintTo(const BadNumber& b, std::ostream* os) { *os << b.name; }

class SettingNumberTest : public HandsetTest, public ::testing::WithParamInterface<BadNumber> {};

TEST_P(SettingNumberTest, IsReportedWithItsFileAndLine) {
    ASSERT_TRUE(vhandset::writeFile(GetParam().file, GetParam().content));
    EXPECT_EQ(GetParam().read(), GetParam().effect);
    // The whole list is compared, so a second report of the same line, or a report about another
    // file, also fails.
    EXPECT_EQ(vhandset::records("settings"), std::vector<std::string>{GetParam().report + "; the line is ignored"});
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Files, SettingNumberTest, ::testing::ValuesIn(badNumbers()),
                         [](const ::testing::TestParamInfo<BadNumber>& info) { return std::string(info.param.name); });

// The default profile itself is clean: using every stand-in reports nothing.
TEST_F(HandsetTest, TheDefaultProfileHoldsNoBadNumber) {
    char value[PROPERTY_VALUE_MAX];
    property_get("init.svc.netd", value, nullptr);
    vhandset::wifi::accessPoints();
    vhandset::driver::markLoaded();
    gpio5();
    int fd = platform::open("/sys/class/power_supply/battery/real_time_current", O_RDONLY);
    ::close(fd);
    fd = platform::open("/dev/input/event1", O_RDONLY | O_NONBLOCK);
    ::close(fd);
    EXPECT_EQ(vhandset::records("settings"), std::vector<std::string>{});
}

}  // namespace
