// The indicator test against the virtual handset's lights module, vibrator, flashlight file and
// headset switch: every effect is checked in the handset's files and records.
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/lights.h"
#include "power/lights.h"
#include "tests/support/handler_call.h"
#include "tests/support/agent_test.h"
#include "tests/support/log_checks.h"

namespace {

// Sends testLKBV a sub-command and a value, then compares the virtual handset's sysfs files, its
// records and the log with what that request should leave behind. Setting the LCD or button light
// loads the lights module if needed, darkens another light through a shell command and then sets
// its own. The module stays loaded between requests until a brightness of 0 unloads it, so the
// order of calls within a test matters and the fixture resets the light state around each one.
constexpr const char* kLcdFile = "/sys/class/backlight/vexo_backlight/brightness";
constexpr const char* kKeyboardFile = "/sys/class/leds/keyboard-backlight/brightness";
constexpr const char* kButtonsFile = "/sys/class/leds/button-backlight/brightness";
constexpr const char* kHeadsetFile = "/sys/class/switch/h2w/state";
constexpr const char* kFlashFile = "/sys/class/flash_test/flash_test/flash_value";
constexpr const char* kEnableFile = "/sys/class/timed_output/vibrator/enable";
// What one successful opening leaves in the "lights" record, in this order; tests append their own
// expected entries to a copy.
const std::string kOpenAll[] = {"module loaded", "open backlight", "open keyboard", "open buttons"};

class LightsTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        // Open lights outlive a single request, so a device left open by one test would change the
        // records of the next. The reset follows the base set-up here and precedes the base
        // tear-down below, so both run while the handset is in place.
        lightReset_for_testing();
    }
    void TearDown() override {
        lightReset_for_testing();
        AgentTest::TearDown();
    }
    static HandlerCall lkbv(uint8_t sub, uint8_t value) { return callHandler(testLKBV, {sub, value}); }
    static std::string file(const char* path) {
        std::string s;
        // The marker tells an absent file from an empty one, which reads as "".
        return vhandset::readFile(path, &s) ? s : "(missing)";
    }
    static std::vector<std::string> lights() { return vhandset::records("lights"); }
    // Builds the full record of one set_light call. The others part holds the brightness of the
    // other two lights at that moment, which is how a test proves that the darkening came first.
    static std::string setRecord(const char* light, const char* colour, int brightness, const char* others) {
        return std::string("set_light ") + light + " color=" + colour +
               " flashMode=0 flashOnMS=0 flashOffMS=0 brightnessMode=0 brightness=" + std::to_string(brightness) +
               "; others " + others;
    }
};

// The relative shell paths are taken from the agent's working directory, as on a handset: from
// "/" they reach the sysfs files, from anywhere else they miss them.
TEST_F(LightsTest, RelativeShellPathsFollowTheAgentsWorkingDirectory) {
    ASSERT_TRUE(vhandset::writeFile(kKeyboardFile, "200\n"));
    // From /data the shell command misses its target, yet the handler still answers 0: the result
    // does not reveal a failed darkening, only the files do.
    ASSERT_EQ(::chdir((root_ + "/data").c_str()), 0);
    EXPECT_EQ(lkbv(0, 128).result, 0);
    EXPECT_EQ(file(kKeyboardFile), "200\n");
    // A shell redirection creates no directories, so the missed path leaves nothing under /data.
    EXPECT_EQ(file("/data/sys/class/leds/keyboard-backlight/brightness"), "(missing)");
    ASSERT_EQ(::chdir(root_.c_str()), 0);
    EXPECT_EQ(lkbv(0, 128).result, 0);
    EXPECT_EQ(file(kKeyboardFile), "0\n");
}

TEST_F(LightsTest, LcdBacklightDarkensTheKeyboardLightFirstAndStaysOpen) {
    ASSERT_TRUE(vhandset::writeFile(kKeyboardFile, "200\n"));
    // A non-zero button brightness shows that an LCD request leaves the buttons alone: 17 is still
    // there in the record.
    ASSERT_TRUE(vhandset::writeFile(kButtonsFile, "17\n"));
    HandlerCall c = lkbv(0, 128);
    EXPECT_EQ(c.result, 0);
    // The request carries no answer bytes, so the reply area keeps its fill value.
    EXPECT_EQ(c.area[0], kUnwritten);
    EXPECT_EQ(file(kLcdFile), "128\n");
    EXPECT_EQ(file(kKeyboardFile), "0\n");  // the relative shell path reached the handset's file
    // The record shows the keyboard light already dark when the LCD was set.
    std::vector<std::string> expected(std::begin(kOpenAll), std::end(kOpenAll));
    // The brightness is repeated in red, green and blue under a full alpha byte: 128 is 0x80,
    // giving 0xff808080, and 64 below gives 0xff404040.
    expected.push_back(setRecord("backlight", "0xff808080", 128, "keyboard=0 buttons=17"));
    EXPECT_EQ(lights(), expected);
    EXPECT_EQ(vhandset::records("shell"),
              std::vector<std::string>{"echo 0  > sys/class/leds/keyboard-backlight/brightness"});
    EXPECT_EQ(vhandset::records("screen"), std::vector<std::string>{"set_screen_state 1"});
    EXPECT_TRUE(logged("set_light(): ####LIGHT_INDEX_BACKLIGHT off led"));
    EXPECT_TRUE(logged("set LCD backlight( 128 ) OK."));

    // Still open: the second request reuses the module and sets the LCD again.
    EXPECT_EQ(lkbv(0, 64).result, 0);
    EXPECT_EQ(countLog("lightOpen(): ligth alread opened!"), 1);
    EXPECT_EQ(file(kLcdFile), "64\n");
    expected.push_back(setRecord("backlight", "0xff404040", 64, "keyboard=0 buttons=17"));
    EXPECT_EQ(lights(), expected);
    // One load for two requests confirms that the module was reused.
    EXPECT_EQ(vhandset::records("hw_modules"), std::vector<std::string>{"load /system/lib/hw/lights.vx68.so"});
}

TEST_F(LightsTest, BrightnessZeroSwitchesTheLightOffAndUnloadsTheModule) {
    EXPECT_EQ(lkbv(0, 0).result, 0);
    std::vector<std::string> expected(std::begin(kOpenAll), std::end(kOpenAll));
    // Brightness 0 is still sent to the device, as opaque black, before the module is unloaded.
    expected.push_back(setRecord("backlight", "0xff000000", 0, "keyboard=0 buttons=0"));
    expected.push_back("module unloaded");
    EXPECT_EQ(lights(), expected);
    EXPECT_EQ(file(kLcdFile), "0\n");

    // Closed: the next request loads the module afresh, without the "already opened" warning.
    EXPECT_EQ(lkbv(2, 0).result, 0);
    EXPECT_EQ(countLog("lightOpen(): ligth alread opened!"), 0);
    // Two loads for two requests. The second one also has value 0, so it ends with the module
    // unloaded again.
    EXPECT_EQ(vhandset::records("hw_modules"),
              std::vector<std::string>(2, "load /system/lib/hw/lights.vx68.so"));
    EXPECT_EQ(lights().back(), "module unloaded");
}

TEST_F(LightsTest, ButtonsBacklightDarkensTheLcdFirst) {
    EXPECT_EQ(lkbv(2, 255).result, 0);
    EXPECT_EQ(file(kButtonsFile), "255\n");
    EXPECT_EQ(file(kLcdFile), "0\n");  // the profile's LCD was lit at 102
    // The record already has backlight=0, although the LCD started at 102, so it was darkened
    // before the buttons were set.
    EXPECT_EQ(lights().back(), setRecord("buttons", "0xffffffff", 255, "backlight=0 keyboard=0"));
    EXPECT_EQ(vhandset::records("shell"),
              std::vector<std::string>{"echo 0  > sys/class/backlight/vexo_backlight/brightness"});
    EXPECT_TRUE(logged("set_light(): ####LIGHT_INDEX_BUTTONS off lcd"));
    EXPECT_TRUE(logged("set buttons backlight( 255 ) OK."));
}

TEST_F(LightsTest, MissingModuleOrDevicesAndRefusalsAnswerZeroAndShowInTheLog) {
    // A module that is not installed: no device at all.
    std::filesystem::remove(root_ + "/system/lib/hw/lights.vx68.so");
    EXPECT_EQ(lkbv(0, 128).result, 0);
    EXPECT_TRUE(logged("lightOpen(): hw_get_module('lights') error: -2"));
    EXPECT_TRUE(logged("No LCD light device"));
    EXPECT_TRUE(lights().empty());
    // Without a device the request stops before the shell command, so the LCD keeps its 102.
    EXPECT_TRUE(vhandset::records("shell").empty());
    EXPECT_EQ(file(kLcdFile), "102\n");
}

TEST_F(LightsTest, AMissingDeviceLeavesItsSlotEmptyAndARefusalIsPassedBack) {
    // One missing device does not spoil the opening: the keyboard and buttons still open, and the
    // second request reuses them, which is why the record has a single "module loaded".
    ASSERT_TRUE(vhandset::writeFile("/virtual/lights", "backlight missing\nbuttons refuses 5\n"));
    EXPECT_EQ(lkbv(0, 128).result, 0);
    EXPECT_TRUE(logged("No LCD light device"));
    EXPECT_EQ(lkbv(2, 128).result, 0);
    // The device's -5 gets as far as lightSetButtons, which logs it; the handler's answer stays 0.
    EXPECT_TRUE(logged("lightSetButtons(): set buttons backlight( 128 ) Fail(-5)!"));
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(lights(), (std::vector<std::string>{
                            "module loaded", "open backlight: missing", "open keyboard", "open buttons",
                            "set_light buttons color=0xff808080 flashMode=0 flashOnMS=0 flashOffMS=0 "
                            "brightnessMode=0 refused -5"}));
    EXPECT_EQ(file(kLcdFile), "0\n");     // the buttons still darkened the LCD first
    EXPECT_EQ(file(kButtonsFile), "0\n");  // the refusing light kept its brightness
}

TEST_F(LightsTest, BadLightNumbersAndEmptySlotsNeverReachADevice) {
    // Has to run before lightOpen, since it checks the refusal while nothing is open.
    EXPECT_EQ(set_light(0, 10), -1);
    EXPECT_TRUE(logged("set_light(): light not opened!"));

    ASSERT_EQ(lightOpen(), 0);
    // Out of range: reported on the range check's line; an empty slot: on the slot check's.
    for (int number : {8, -1, 3, 7}) EXPECT_EQ(set_light(number, 10), -1) << number;
    EXPECT_EQ(countLog("!!!!!!!! set_light(), line: 176 Asserted !!!!!!!!"), 2);
    EXPECT_EQ(countLog("!!!!!!!! set_light(), line: 177 Asserted !!!!!!!!"), 2);
    EXPECT_EQ(lights(), std::vector<std::string>(std::begin(kOpenAll), std::end(kOpenAll)));
    EXPECT_TRUE(vhandset::records("shell").empty());
    lightClose();
}

TEST_F(LightsTest, VibratorGetsMillisecondsAndRefusalsOnlyShowInTheLog) {
    EXPECT_EQ(lkbv(3, 5).result, 0);
    // Seconds are multiplied by 1000 and written without a newline, so 5 becomes "5000" and the
    // largest byte, 255, becomes 255000.
    EXPECT_EQ(file(kEnableFile), "5000");
    EXPECT_TRUE(logged("vibrator on 5 s"));
    EXPECT_EQ(lkbv(3, 0).result, 0);
    EXPECT_EQ(file(kEnableFile), "0");

    ASSERT_TRUE(vhandset::writeFile("/virtual/vibrator", "refuses 5\n"));
    EXPECT_EQ(lkbv(3, 255).result, 0);
    EXPECT_TRUE(logged("vibTurnOn(): vibrator on error: Input/output error(5)"));
    // Still "0" from the earlier switch-off: a refused request leaves the file as it was.
    EXPECT_EQ(file(kEnableFile), "0");
    // Called directly because the handler hides the failure behind its 0.
    EXPECT_EQ(vibTurnOff(), -1);
    EXPECT_EQ(vhandset::records("vibrator"),
              (std::vector<std::string>{"on 5000", "off", "on 255000 failed: errno 5", "off failed: errno 5"}));
}

TEST_F(LightsTest, FlashlightWritesTheValueInHexAndFailsWithoutItsFile) {
    const struct {
        uint8_t value;
        // Two hex digits with a leading zero: 5 is 0x05 and 200 is 0xc8.
        const char* text;
    } cases[] = {{0, "0x00\n"}, {5, "0x05\n"}, {200, "0xc8\n"}, {255, "0xff\n"}};
    for (const auto& c : cases) {
        EXPECT_EQ(lkbv(4, c.value).result, 0) << int(c.value);
        EXPECT_EQ(file(kFlashFile), c.text);
    }
    EXPECT_TRUE(logged("flashlightSetValue(): cmd = echo 0xc8 > /sys/class/flash_test/flash_test/flash_value,ret = 0"));

    // The whole directory goes, because the shell's redirection would simply create a missing file
    // again. Here the failure does reach the handler's result.
    std::filesystem::remove_all(root_ + "/sys/class/flash_test");
    EXPECT_EQ(lkbv(4, 1).result, -1);
    EXPECT_TRUE(logged("flashlightSetValue(): cmd = echo 0x01 > /sys/class/flash_test/flash_test/flash_value,ret = -1"));
}

// As atoi reads it: text without a number is 0; only a missing switch reads 255.
TEST_F(LightsTest, HeadsetStateIsTheLeadingNumbersLowByteOr255WithoutASwitch) {
    // Only the low byte is sent: 300 - 256 = 44, and -1 becomes 255, the same answer as for a
    // missing switch.
    const struct {
        const char* content;  // null: no switch file
        uint8_t state;
    } cases[] = {{"2\n", 2}, {"0", 0}, {" 1\n", 1}, {"300\n", 44}, {"-1\n", 255},
                 {"abc\n", 0}, {"", 0}, {nullptr, 255}};
    for (const auto& c : cases) {
        // Removed in each round, so that the null case really runs without a file.
        std::filesystem::remove(root_ + kHeadsetFile);
        if (c.content) {
            ASSERT_TRUE(vhandset::writeFile(kHeadsetFile, c.content));
        }
        HandlerCall call = lkbv(6, 0);
        // The result is the number of answer bytes, 1 even when the switch is missing; the second
        // byte of the area must stay untouched.
        EXPECT_EQ(call.result, 1) << (c.content ? c.content : "missing");
        EXPECT_EQ(call.bytes, std::vector<uint8_t>{c.state}) << (c.content ? c.content : "missing");
        EXPECT_EQ(call.area[1], kUnwritten);
    }
    EXPECT_TRUE(logged("headsetPlugState(): headset state = 2"));
    EXPECT_TRUE(logged("headsetPlugState(): open '/sys/class/switch/h2w/state' error: No such file or directory"));
}

TEST_F(LightsTest, AHeadsetFileLongerThanTheReadIsCutAtItsBound) {
    // 64 digits are read, the rest is not; the number is still taken from the bytes read.
    ASSERT_TRUE(vhandset::writeFile(kHeadsetFile, "1" + std::string(63, ' ') + "9999\n"));
    EXPECT_EQ(lkbv(6, 0).bytes, std::vector<uint8_t>{1});
    EXPECT_TRUE(logged("headsetPlugState(): headset state = 1" + std::string(63, ' ')));
}

TEST_F(LightsTest, OtherSubCommandsAndShortPayloadsDoNothing) {
    // A value of 200 would leave a visible trace if one of these numbers reached a light or the
    // vibrator.
    for (uint8_t sub : {1, 5, 7, 9, 255}) {
        HandlerCall c = lkbv(sub, 200);
        EXPECT_EQ(c.result, 0) << int(sub);
        EXPECT_EQ(c.area[0], kUnwritten);
    }
    EXPECT_EQ(callHandler(testLKBV, {3}).result, -1);  // the vibrator needs its seconds
    EXPECT_TRUE(logged("testLKBV(): short payload: 1 bytes, need 2"));
    EXPECT_TRUE(lights().empty());
    EXPECT_TRUE(vhandset::records("shell").empty());
    EXPECT_TRUE(vhandset::records("vibrator").empty());
}

}  // namespace
