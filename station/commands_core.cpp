// The core verbs: the agent's version text, the trace switch, and raw requests for exploring.
#include <cstdio>

#include "station/catalogue.h"

namespace station {
namespace {

constexpr uint8_t CMD_CORE = 0;
constexpr uint8_t CORE_VERSION = 0;
constexpr uint8_t CORE_TRACE_ON = 1;
constexpr uint8_t CORE_TRACE_OFF = 2;
constexpr const char* RELEASE_MARK = "for android ";

// Each byte but the first brings its own leading space, so the bytes 1 and 255 give "01 ff" and no
// bytes give an empty string. The longest piece, a space and two digits, fills b exactly with its
// terminator.
std::string hexOf(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", bytes[i]);
        out += b;
    }
    return out;
}

// "Virelkan Version: Virelkan for android 2.3.7, Jan  1 2024 12:00:00 v0.3.1" into its parts;
// parts the text lacks stay empty strings.
nlohmann::json decodeVersion(const std::string& text) {
    // The parts start out empty so that each early return below still carries all four keys.
    nlohmann::json v = {{"text", text}, {"release", ""}, {"build", ""}, {"agent", ""}};
    size_t mark = text.find(RELEASE_MARK);
    if (mark == std::string::npos) return v;
    size_t from = mark + std::char_traits<char>::length(RELEASE_MARK);
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) return v;
    v["release"] = text.substr(from, comma - from);
    // In the sample text the last space stands before v0.3.1, which becomes agent; "Jan  1 2024
    // 12:00:00", between the comma and that space, becomes build. With a single word after the
    // comma, b lands beyond last and build stays empty.
    size_t last = text.rfind(' ');
    if (last != std::string::npos && last > comma) {
        v["agent"] = text.substr(last + 1);
        size_t b = text.find_first_not_of(' ', comma + 1);
        if (b < last) v["build"] = text.substr(b, last - b);
    }
    return v;
}

Outcome runVersion(CommandContext& ctx, const std::vector<long>&, const std::vector<std::string>&) {
    Outcome out = request(ctx, CMD_CORE, {CORE_VERSION});
    if (!out.ok) return out;
    // Trailing zero bytes are dropped before decoding, because agent runs to the very end of the
    // text.
    std::string text(out.data.begin(), out.data.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    out.value = decodeVersion(text);
    out.text = text;
    if (out.result == 0) {
        out.ok = false;
        out.error = "the agent answered no version text";
    }
    return out;
}

Outcome runTrace(CommandContext& ctx, const std::vector<long>&, const std::vector<std::string>& words) {
    bool on = words.at(0) == "on";
    Outcome out = request(ctx, CMD_CORE, {on ? CORE_TRACE_ON : CORE_TRACE_OFF});
    if (out.ok) out.text = on ? "trace on" : "trace off";
    return out;
}

// The first number is the command and the rest are its payload: 7, 0, 5 sends command 7 with the
// bytes 00 05. The casts keep the low eight bits, so they rely on the 0 to 255 ranges set in
// addCoreCommands.
Outcome runRaw(CommandContext& ctx, const std::vector<long>& ints, const std::vector<std::string>&) {
    std::vector<uint8_t> payload;
    for (size_t i = 1; i < ints.size(); ++i) payload.push_back(static_cast<uint8_t>(ints[i]));
    Outcome out = request(ctx, static_cast<uint8_t>(ints.at(0)), payload);
    // Only a lost link returns early; a request that failed otherwise still shows its result and
    // bytes.
    if (out.linkLost) return out;
    std::string hex = hexOf(out.data);
    out.value = {{"result", out.result}, {"hex", hex}};
    out.text = "result " + std::to_string(out.result) + (hex.empty() ? "" : "\nresponse: " + hex);
    return out;
}

}  // namespace

void addCoreCommands(std::vector<CommandSpec>& out) {
    out.push_back({"version", {}, "the agent's version text (cmd 0, 00): text, release, build, agent", runVersion,
                   {"text", "release", "build", "agent"}});
    out.push_back({"trace", {{"STATE", {"on", "off"}}}, "switch the agent's trace file on or off (cmd 0, 01/02)",
                   runTrace, {}});
    ArgSpec cmd{"CMD", {}, 0, 255};
    ArgSpec bytes{"HEX", {}, 0, 0xff, true, true};
    out.push_back({"raw", {cmd, bytes}, "send command CMD with the payload bytes; prints the result and the response: result, hex",
                   runRaw, {"result", "hex"}});
}

}  // namespace station
