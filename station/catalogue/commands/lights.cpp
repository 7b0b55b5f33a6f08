// Station verbs for the indicators (cmd 12): "backlight lcd|buttons N", "vibrator on SECONDS",
// "vibrator off", "flashlight VALUE" and "headset".
#include <cstdio>
#include <string>

#include "station/catalogue/catalogue.h"

namespace station {
namespace {

// One command carries all the indicator requests, told apart by the first payload byte, with one
// value byte after it. Backlight, vibrator and flashlight replies are judged by the result, and
// the values they report are those asked for, not measured ones. The headset is the exception: its
// decoder reads a state byte from the reply and derives the verdict from that.
constexpr uint8_t LKBV_LCD = 0;
constexpr uint8_t LKBV_BUTTONS = 2;
constexpr uint8_t LKBV_VIBRATOR = 3;
constexpr uint8_t LKBV_FLASHLIGHT = 4;
constexpr uint8_t LKBV_HEADSET = 6;
constexpr long BRIGHTNESS_MAX = 255;
constexpr long VIBRATE_SECONDS_MAX = 255;
constexpr long FLASHLIGHT_VALUE_MAX = 255;
constexpr uint8_t HEADSET_UNPLUGGED = 0;
constexpr uint8_t HEADSET_UNKNOWN = 255;
constexpr size_t HEADSET_STATE_BYTES = 1;

// The agent answers 0 for these whatever the light or motor did: only a person can tell, and
// the answer says so.
const std::string kSeeIt = ", to be seen by eye";
const std::string kFeelIt = ", to be felt";

// Any word but "lcd" means the buttons, so a third light would need its own case. "backlight
// buttons 128" goes out as 02 80.
Request encodeBacklight(const Args& a) {
    uint8_t sub = a.words.at(0) == "lcd" ? LKBV_LCD : LKBV_BUTTONS;
    return {CMD_LKBV, {sub, static_cast<uint8_t>(a.ints.at(0))}};
}

Decoded decodeBacklight(const Args& a, const Reply& reply) {
    const std::string& light = a.words.at(0);
    long n = a.ints.at(0);
    std::string name = light == "lcd" ? "LCD backlight" : "buttons backlight";
    // Brightness 0 is worded as a state and not a level: "LCD backlight off" against "LCD
    // backlight at 40".
    std::string what = n == 0 ? name + " off" : name + " at " + std::to_string(n);
    return zeroPasses(reply, {{"light", light}, {"brightness", n}}, what + kSeeIt,
                      "could not set the " + name, "the agent answered " + std::to_string(reply.result));
}

// Five seconds go out as 03 05. One byte holds the time, which is why the range ends at 255.
Request encodeVibratorOn(const Args& a) { return {CMD_LKBV, {LKBV_VIBRATOR, static_cast<uint8_t>(a.ints.at(0))}}; }

Decoded decodeVibratorOn(const Args& a, const Reply& reply) {
    long s = a.ints.at(0);
    return zeroPasses(reply, {{"seconds", s}}, "vibrator on for " + std::to_string(s) + " s" + kFeelIt,
                      "could not switch the vibrator on", "the agent answered " + std::to_string(reply.result));
}

// Success carries no note about feeling it, and there is no value to report.
Decoded decodeVibratorOff(const Args&, const Reply& reply) {
    return zeroPasses(reply, nullptr, "vibrator off", "could not switch the vibrator off",
                      "the agent answered " + std::to_string(reply.result));
}

Request encodeFlashlight(const Args& a) {
    return {CMD_LKBV, {LKBV_FLASHLIGHT, static_cast<uint8_t>(a.ints.at(0))}};
}

Decoded decodeFlashlight(const Args& a, const Reply& reply) {
    char value[8];
    // The value is shown in hex although it may be typed in decimal: 16 gives "0x10". Within the
    // range of 0 to 255 the text is four characters, well inside the buffer.
    std::snprintf(value, sizeof value, "0x%02lx", a.ints.at(0));
    return zeroPasses(reply, {{"value", a.ints.at(0)}}, std::string("flashlight ") + value + kSeeIt,
                      "the flashlight's test file could not be written",
                      std::string("flashlight value ") + value + " not written: the handset's shell command failed");
}

// One byte: the headset switch's state; 0 unplugged, 255 when the switch could not be read.
Decoded decodeHeadset(const Args&, const Reply& reply) {
    Decoded d = resultDecoded(reply);
    // The state byte must be there before data[0] is read, as an empty answer has no state to
    // judge.
    if (!needBytes(d, reply, HEADSET_STATE_BYTES, "headset state")) return d;
    uint8_t raw = reply.data[0];
    // Both special values are tested first, since everything else counts as plugged: 1 and 2 do,
    // and 255 would too without its own test.
    std::string state = raw == HEADSET_UNKNOWN ? "unknown" : raw == HEADSET_UNPLUGGED ? "unplugged" : "plugged";
    // Filled in before the unknown case returns, so even that failure carries the state and the
    // raw switch number.
    d.value = {{"state", state}, {"switch", raw}};
    if (raw == HEADSET_UNKNOWN) {
        d.ok = false;
        d.error = "headset state unknown: the handset's headset switch could not be read";
        return d;
    }
    d.text = "headset " + state + " (switch state " + std::to_string(raw) + ")";
    return d;
}

}  // namespace

// Words and numbers are kept in separate lists: in "backlight lcd 40", LIGHT is words[0] and N is
// ints[0], although N is the second argument.
void addIndicatorCommands(std::vector<CommandSpec>& out) {
    out.push_back({"backlight",
                   {{"LIGHT", {"lcd", "buttons"}}, {"N", {}, 0, BRIGHTNESS_MAX}},
                   "set the LCD or buttons backlight to brightness N, 0 = off (cmd 12, 00/02); lighting one darkens "
                   "the other; the handset cannot tell whether it lit: light, brightness",
                   encodeBacklight,
                   decodeBacklight,
                   {{"light", FieldType::Text, ""}, {"brightness", FieldType::Integer, ""}},
                   std::nullopt});
    // SECONDS starts at 1 because a time of 0 is the very request that "vibrator off" sends.
    out.push_back({"vibrator on", {{"SECONDS", {}, 1, VIBRATE_SECONDS_MAX}},
                   "run the vibrator for SECONDS (cmd 12, 03); the handset cannot tell whether it runs: seconds", encodeVibratorOn, decodeVibratorOn,
                   {{"seconds", FieldType::Integer, "s"}}, std::nullopt});
    out.push_back({"vibrator off", {}, "stop the vibrator (cmd 12, 03 00)", fixedRequest(CMD_LKBV, {LKBV_VIBRATOR, 0}),
                   decodeVibratorOff, {}, std::nullopt});
    out.push_back({"flashlight", {{"VALUE", {}, 0, FLASHLIGHT_VALUE_MAX}},
                   "write VALUE to the flashlight's test file (cmd 12, 04): value", encodeFlashlight,
                   decodeFlashlight, {{"value", FieldType::Integer, ""}}, std::nullopt});
    // The second payload byte is a fixed 0 in the place where the other indicators carry their
    // value. One answer byte is asked for, matching the check in decodeHeadset.
    out.push_back({"headset", {}, "the headset jack's state (cmd 12, 06): state (plugged/unplugged/unknown), switch",
                   fixedRequest(CMD_LKBV, {LKBV_HEADSET, 0}, {HEADSET_STATE_BYTES}), decodeHeadset,
                   {{"state", FieldType::Text, ""}, {"switch", FieldType::Integer, ""}}, std::nullopt});
}

}  // namespace station
