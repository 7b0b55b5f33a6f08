// The test-driver verbs: GPIO lines (cmd 7), I2C register reads (cmd 17) and the LCD (cmd 2).
#include <cstdio>

#include "station/catalogue.h"

namespace station {
namespace {

constexpr uint8_t CMD_LCD = 2;
constexpr uint8_t CMD_GPIO = 7;
constexpr uint8_t CMD_IIC = 17;
constexpr uint8_t GPIO_READ = 0;
constexpr uint8_t GPIO_WRITE = 1;
constexpr uint8_t LCD_DATA = 1;
constexpr uint8_t LCD_MIPI_ON = 0x11;
constexpr uint8_t LCD_MIPI_OFF = 0x12;
constexpr uint8_t IIC_ACK = 0;  // only logged by the agent

// Shows the low eight bits only, always as two digits: 5 gives "0x05" and 0x148 would give "0x48".
std::string hex2(long v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02lX", v & 0xFF);
    return b;
}

// A success that lacks the bytes it promises is no success.
bool needBytes(Outcome& out, size_t n, const char* what) {
    // An outcome that has already failed passes through with its own error; only a success with
    // fewer than n bytes is turned into a failure here. Callers may index data up to n - 1 once
    // this returns true.
    if (!out.ok || out.data.size() >= n) return out.ok;
    out.ok = false;
    out.error = std::string("the agent answered without ") + what;
    return false;
}

Outcome runGpioGet(CommandContext& ctx, const std::vector<long>& ints, const std::vector<std::string>&) {
    long n = ints.at(0);
    Outcome out = request(ctx, CMD_GPIO, {GPIO_READ, static_cast<uint8_t>(n)});
    if (!needBytes(out, 1, "the level byte")) {
        // needBytes also returns false for a short answer. With a result that is not negative, its
        // message already says what is missing, so it is left as it is; a negative result gets the
        // line number put in front of the agent's error.
        if (!out.linkLost && out.result < 0) out.error = "GPIO " + std::to_string(n) + " could not be read (" + out.error + ")";
        return out;
    }
    // Any level byte other than 0 is called high, and value keeps the byte itself.
    int level = out.data[0];
    out.value = {{"level", level}};
    out.text = "GPIO " + std::to_string(n) + ": level " + std::to_string(level) + (level ? " (high)" : " (low)");
    return out;
}

Outcome runGpioSet(CommandContext& ctx, const std::vector<long>& ints, const std::vector<std::string>&) {
    long n = ints.at(0), level = ints.at(1);
    // The payload is the operation, the line and the level, one byte each, which is why the
    // argument ranges in addDriverCommands stop at 255 and 1.
    Outcome out = request(ctx, CMD_GPIO, {GPIO_WRITE, static_cast<uint8_t>(n), static_cast<uint8_t>(level)});
    if (out.ok)
        out.text = "GPIO " + std::to_string(n) + " driven " + (level ? "high" : "low");
    else if (!out.linkLost)
        out.error = "GPIO " + std::to_string(n) + " could not be driven (" + out.error + ")";
    return out;
}

Outcome runI2cRead(CommandContext& ctx, const std::vector<long>& ints, const std::vector<std::string>&) {
    long bus = ints.at(0), addr = ints.at(1), reg = ints.at(2);
    std::string where = "I2C bus " + std::to_string(bus) + " device " + hex2(addr) + " register " + hex2(reg);
    // The payload order differs from the order of the arguments: the bus comes first on the
    // command line but third here. "i2c read 2 48 00" sends 48 00 02 00, the last byte being
    // IIC_ACK.
    Outcome out = request(ctx, CMD_IIC, {static_cast<uint8_t>(addr), static_cast<uint8_t>(reg),
                                         static_cast<uint8_t>(bus), IIC_ACK});
    if (!needBytes(out, 2, "the register value")) {
        if (!out.linkLost && out.result < 0) out.error = where + ": no answer from the device (" + out.error + ")";
        return out;
    }
    // The register value is the second response byte, hence the demand for two bytes above; the
    // first is not looked at.
    int value = out.data[1];
    out.value = {{"value", value}};
    out.text = where + ": " + hex2(value) + " (" + std::to_string(value) + ")";
    return out;
}

// The three bytes go out in the order given, most significant first, and the text shows them
// joined: 18, 52 and 86 read "0x123456". On failure the earlier error is kept in brackets behind
// that value.
Outcome runLcdData(CommandContext& ctx, const std::vector<long>& ints, const std::vector<std::string>&) {
    uint8_t b1 = static_cast<uint8_t>(ints.at(0)), b2 = static_cast<uint8_t>(ints.at(1)),
            b3 = static_cast<uint8_t>(ints.at(2));
    Outcome out = request(ctx, CMD_LCD, {LCD_DATA, b1, b2, b3});
    char value[16];
    std::snprintf(value, sizeof value, "0x%02X%02X%02X", b1, b2, b3);
    if (out.ok)
        out.text = std::string("LCD data ") + value + " sent";
    else if (!out.linkLost)
        out.error = std::string("LCD data ") + value + " not sent (" + out.error + ")";
    return out;
}

Outcome runLcdMipi(CommandContext& ctx, const std::vector<long>&, const std::vector<std::string>& words) {
    // Any word but "on" switches the mode off, so the list of allowed words in the "lcd mipi"
    // entry has to stay in step with this test.
    bool on = words.at(0) == "on";
    Outcome out = request(ctx, CMD_LCD, {on ? LCD_MIPI_ON : LCD_MIPI_OFF});
    if (out.ok)
        out.text = on ? "LCD MIPI mode on" : "LCD MIPI mode off";
    else if (!out.linkLost)
        out.error = std::string("LCD MIPI mode could not be switched ") + (on ? "on" : "off") + " (" + out.error + ")";
    return out;
}

}  // namespace

// One spec variable is filled and copied into the list for each verb. The verbs of this group
// share the byte ranges below, which match the casts to uint8_t in the run functions.
void addDriverCommands(std::vector<CommandSpec>& out) {
    ArgSpec gpio{"N", {}, 0, 255};
    ArgSpec level{"LEVEL", {}, 0, 1};
    ArgSpec byte{"BYTE", {}, 0, 255};
    ArgSpec bus{"BUS", {}, 0, 255}, addr{"ADDR", {}, 0, 0xff}, reg{"REG", {}, 0, 0xff};
    addr.hex = reg.hex = true;  // as data sheets write them: "i2c read 2 48 00"
    CommandSpec c;
    c.verb = "gpio get", c.args = {gpio}, c.help = "read GPIO line N as an input (cmd 7, 00): level";
    c.run = runGpioGet;
    c.fields = {"level"};
    out.push_back(c);
    // The reset keeps the last verb's settings from leaking into the next: without it "gpio set"
    // would inherit the field "level", which runGpioSet does not fill.
    c = CommandSpec{};
    c.verb = "gpio set", c.args = {gpio, level}, c.help = "drive GPIO line N as an output to LEVEL (cmd 7, 01)";
    c.run = runGpioSet;
    out.push_back(c);
    c = CommandSpec{};
    c.verb = "i2c read", c.args = {bus, addr, reg};
    c.help = "read register REG of device ADDR (both hex) on I2C bus BUS (cmd 17): value";
    c.run = runI2cRead;
    c.fields = {"value"};
    out.push_back(c);
    c = CommandSpec{};
    c.verb = "lcd data", c.args = {byte, byte, byte};
    c.help = "send the 24-bit value B1 B2 B3 (most significant first) to the LCD (cmd 2, 01)";
    c.run = runLcdData;
    out.push_back(c);
    c = CommandSpec{};
    c.verb = "lcd mipi", c.args = {ArgSpec{"STATE", {"on", "off"}}};
    c.help = "switch the LCD's MIPI mode on (holds a driver reference) or off (cmd 2, 11/12)";
    c.run = runLcdMipi;
    out.push_back(c);
}

}  // namespace station
