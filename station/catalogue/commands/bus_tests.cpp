// The test-driver verbs: GPIO lines (cmd 7), I2C register reads (cmd 17) and the LCD (cmd 2).
#include <cstdio>

#include "station/catalogue/catalogue.h"

namespace station {
namespace {

// Each verb here is a pair of functions: an encoder that turns parsed arguments into a request,
// and a decoder that turns the agent's reply into a value, a text or an error. addDriverCommands
// ties the pairs to their argument ranges, and the one-byte casts in the encoders lean on those
// ranges. The decoders get the same Args as the encoders, so a message can name the line, register
// or bytes that were asked for. Failed results go through refusal or, for GPIO, gpioRefusal, which
// looks in the agent's log for a more exact reason.
constexpr uint8_t GPIO_READ = 0;
constexpr uint8_t GPIO_WRITE = 1;
constexpr uint8_t LCD_DATA = 1;
constexpr uint8_t LCD_MIPI_ON = 0x11;
constexpr uint8_t LCD_MIPI_OFF = 0x12;
constexpr uint8_t IIC_ACK = 0;  // only logged by the agent
constexpr size_t IIC_REPLY_LEN = 2;  // the register value is the second byte
constexpr size_t GPIO_LEVEL_LEN = 1;
// The agent's log line when the test driver refuses a GPIO request for the line's number:
// "drvGIODir(): ioctl error: Invalid argument" (or drvGIOGet, drvGIOSet).
constexpr const char* GPIO_REQUEST_WHO = "drvGIO";
constexpr const char* GPIO_LINE_REFUSED = "(): ioctl error: Invalid argument";

// The mask keeps the low byte, so the text is four characters and fits b: 72 gives "0x48".
std::string hex2(long v) {
    char b[8];
    std::snprintf(b, sizeof b, "0x%02lX", v & 0xFF);
    return b;
}

// A missing argument throws from at(). The cast drops everything above the low byte, so 256 would
// become 0; the 0 to 255 ranges in the ArgSpecs keep that from happening.
uint8_t byteArg(const Args& a, size_t i) { return static_cast<uint8_t>(a.ints.at(i)); }

// A refusal names what was asked for, with the agent's answer in brackets.
Decoded refusal(Decoded d, const std::string& what) {
    // A success, or a failure without an error text, passes through unchanged.
    if (!d.ok && !d.error.empty()) d.error = what + " (" + d.error + ")";
    return d;
}

// The agent answers -1 for every GPIO failure; only its log tells a line that does not exist
// from a driver that did not load or open. The line that says so, or "".
std::string gpioLineRefused(const Reply& reply) {
    // rfind from position 0 is a prefix test. The prefix stops at the part the three driver
    // function names share, and the first line that matches wins.
    for (const auto& line : reply.agentLines)
        if (line.rfind(GPIO_REQUEST_WHO, 0) == 0 && line.find(GPIO_LINE_REFUSED) != std::string::npos) return line;
    return std::string();
}

// Called only once d.ok is false, and leaves it so. With a refusal line in the log the error is
// replaced; without one it becomes, say, "GPIO 200 could not be read" with the agent's error in
// brackets.
Decoded gpioRefusal(Decoded d, const Reply& reply, const std::string& n, const std::string& what) {
    std::string refused = gpioLineRefused(reply);
    if (refused.empty()) return refusal(d, "GPIO " + n + " " + what);
    d.error = "GPIO " + n + " does not exist on this handset (the test driver refused it: " + refused + ")";
    return d;
}

Request encodeGpioGet(const Args& a) { return {CMD_GPIO, {GPIO_READ, byteArg(a, 0)}, {}, {GPIO_LEVEL_LEN}}; }

Decoded decodeGpioGet(const Args& a, const Reply& reply) {
    std::string n = std::to_string(a.ints.at(0));
    Decoded d = resultDecoded(reply);
    if (!d.ok) return gpioRefusal(d, reply, n, "could not be read");
    // This has to come before data[0] is read, as a good result alone does not prove that a byte
    // came with it.
    if (!needBytes(d, reply, GPIO_LEVEL_LEN, "the level byte")) return d;
    int level = reply.data[0];
    d.value = {{"level", level}};
    d.text = "GPIO " + n + ": level " + std::to_string(level) + (level ? " (high)" : " (low)");
    return d;
}

Request encodeGpioSet(const Args& a) { return {CMD_GPIO, {GPIO_WRITE, byteArg(a, 0), byteArg(a, 1)}}; }

Decoded decodeGpioSet(const Args& a, const Reply& reply) {
    std::string n = std::to_string(a.ints.at(0));
    Decoded d = resultDecoded(reply);
    if (!d.ok) return gpioRefusal(d, reply, n, "could not be driven");
    d.text = "GPIO " + n + " driven " + (a.ints.at(1) ? "high" : "low");
    return d;
}

// The wire order differs from the typed order: device and register come first, then the bus. "i2c
// read 2 48 00" goes out as 48 00 02 00.
Request encodeI2cRead(const Args& a) {
    return {CMD_IIC, {byteArg(a, 1), byteArg(a, 2), byteArg(a, 0), IIC_ACK}, {}, {IIC_REPLY_LEN}};
}

Decoded decodeI2cRead(const Args& a, const Reply& reply) {
    std::string where = "I2C bus " + std::to_string(a.ints.at(0)) + " device " + hex2(a.ints.at(1)) + " register " +
                        hex2(a.ints.at(2));
    Decoded d = resultDecoded(reply);
    if (!d.ok) return refusal(d, where + ": no answer from the device");
    if (!needBytes(d, reply, IIC_REPLY_LEN, "the register value")) return d;
    // Index 1 is valid because both bytes were demanded above; the first byte is not used.
    int value = reply.data[1];
    d.value = {{"value", value}};
    d.text = where + ": " + hex2(value) + " (" + std::to_string(value) + ")";
    return d;
}

Request encodeLcdData(const Args& a) { return {CMD_LCD, {LCD_DATA, byteArg(a, 0), byteArg(a, 1), byteArg(a, 2)}}; }

Decoded decodeLcdData(const Args& a, const Reply& reply) {
    char value[16];
    // Shows the same three bytes the encoder sends: 12, 34 and 56 give "0x0C2238".
    std::snprintf(value, sizeof value, "0x%02X%02X%02X", byteArg(a, 0), byteArg(a, 1), byteArg(a, 2));
    Decoded d = resultDecoded(reply);
    if (!d.ok) return refusal(d, std::string("LCD data ") + value + " not sent");
    d.text = std::string("LCD data ") + value + " sent";
    return d;
}

// Any word but "on" means off; the ArgSpec admits just those two.
Request encodeLcdMipi(const Args& a) { return {CMD_LCD, {a.words.at(0) == "on" ? LCD_MIPI_ON : LCD_MIPI_OFF}}; }

Decoded decodeLcdMipi(const Args& a, const Reply& reply) {
    const std::string& state = a.words.at(0);
    Decoded d = resultDecoded(reply);
    if (!d.ok) return refusal(d, "LCD MIPI mode could not be switched " + state);
    d.text = "LCD MIPI mode " + state;
    return d;
}

}  // namespace

// The order of the ArgSpecs in an entry sets the indexes its encoder and decoder use: for "i2c
// read", ints 0, 1 and 2 are bus, device and register. Reordering them means changing both
// functions.
void addDriverCommands(std::vector<CommandSpec>& out) {
    ArgSpec gpio{"N", {}, 0, 255};
    ArgSpec level{"LEVEL", {}, 0, 1};
    ArgSpec byte{"BYTE", {}, 0, 255};
    ArgSpec bus{"BUS", {}, 0, 255}, addr{"ADDR", {}, 0, 0xff}, reg{"REG", {}, 0, 0xff};
    addr.hex = reg.hex = true;  // as data sheets write them: "i2c read 2 48 00"
    out.push_back({"gpio get", {gpio}, "read GPIO line N as an input (cmd 7, 00): level", encodeGpioGet, decodeGpioGet,
                   {{"level", FieldType::Integer, ""}}, std::nullopt});
    out.push_back({"gpio set", {gpio, level}, "drive GPIO line N as an output to LEVEL (cmd 7, 01)", encodeGpioSet,
                   decodeGpioSet, {}, std::nullopt});
    out.push_back({"i2c read", {bus, addr, reg},
                   "read register REG of device ADDR (both hex) on I2C bus BUS (cmd 17): value", encodeI2cRead,
                   decodeI2cRead, {{"value", FieldType::Integer, ""}}, std::nullopt});
    out.push_back({"lcd data", {byte, byte, byte},
                   "send the 24-bit value B1 B2 B3 (most significant first) to the LCD (cmd 2, 01)", encodeLcdData,
                   decodeLcdData, {}, std::nullopt});
    out.push_back({"lcd mipi", {ArgSpec{"STATE", {"on", "off"}}},
                   "switch the LCD's MIPI mode on (holds a driver reference) or off (cmd 2, 11/12)", encodeLcdMipi,
                   decodeLcdMipi, {}, std::nullopt});
}

}  // namespace station
