// The core verbs: the agent's version text, the trace switch, and raw requests for exploring.
#include <cstdio>

#include "station/catalogue/catalogue.h"

namespace station {
namespace {

// The three verbs differ in how far they interpret the reply: version splits the text into parts,
// trace looks at the result alone, and raw hands back the result and bytes as they came.
// addCoreCommands sets how much answer each verb accepts.
constexpr uint8_t CORE_VERSION = 0;
constexpr uint8_t CORE_TRACE_ON = 1;
constexpr uint8_t CORE_TRACE_OFF = 2;
constexpr const char* RELEASE_MARK = "for android ";

// Bytes 0a and ff give "0a ff", and no bytes give an empty string. The longest piece, a space and
// two digits, fills b exactly with its terminator.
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
nlohmann::json versionParts(const std::string& text) {
    // All four keys exist from the start, so the early returns below still give a complete object.
    nlohmann::json v = {{"text", text}, {"release", ""}, {"build", ""}, {"agent", ""}};
    size_t mark = text.find(RELEASE_MARK);
    if (mark == std::string::npos) return v;
    size_t from = mark + std::char_traits<char>::length(RELEASE_MARK);
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) return v;
    v["release"] = text.substr(from, comma - from);
    // The last word is the agent part, and what lies between the comma and that word is the build.
    // In the sample above these are "v0.3.1" and "Jan  1 2024 12:00:00".
    size_t last = text.rfind(' ');
    if (last != std::string::npos && last > comma) {
        v["agent"] = text.substr(last + 1);
        // With nothing but the agent part after the comma, b lands beyond last and the build stays
        // empty.
        size_t b = text.find_first_not_of(' ', comma + 1);
        if (b < last) v["build"] = text.substr(b, last - b);
    }
    return v;
}

Decoded decodeVersion(const Args&, const Reply& reply) {
    Decoded d = resultDecoded(reply);
    if (!d.ok) return d;
    // Trailing zero bytes are stripped before the split, or they would end up in the agent part.
    std::string text(reply.data.begin(), reply.data.end());
    while (!text.empty() && text.back() == '\0') text.pop_back();
    d.value = versionParts(text);
    d.text = text;
    // A result of 0 can pass the check above but counts as a failure for this verb. The value and
    // text stay filled in.
    if (reply.result == 0) {
        d.ok = false;
        d.error = "the agent answered no version text";
    }
    return d;
}

Request encodeTrace(const Args& a) { return {CMD_CORE, {a.words.at(0) == "on" ? CORE_TRACE_ON : CORE_TRACE_OFF}}; }

Decoded decodeTrace(const Args& a, const Reply& reply) {
    Decoded d = resultDecoded(reply);
    if (d.ok) d.text = a.words.at(0) == "on" ? "trace on" : "trace off";
    return d;
}

Request encodeRaw(const Args& a) {
    // Any command: any answer the agent's response area holds.
    Request r{static_cast<uint8_t>(a.ints.at(0)), {}, {}, {RESPONSE_AREA_SIZE, true}};
    // ints[0] is the command, so the payload starts at 1: ints 12, 6, 0 send command 12 with
    // payload 06 00.
    for (size_t i = 1; i < a.ints.size(); ++i) r.payload.push_back(static_cast<uint8_t>(a.ints[i]));
    return r;
}

// Value and text are filled in for a failed result too, so the answer can be studied either way.
Decoded decodeRaw(const Args&, const Reply& reply) {
    Decoded d = resultDecoded(reply);
    std::string hex = hexOf(reply.data);
    d.value = {{"result", reply.result}, {"hex", hex}};
    d.text = "result " + std::to_string(reply.result) + (hex.empty() ? "" : "\nresponse: " + hex);
    return d;
}

}  // namespace

void addCoreCommands(std::vector<CommandSpec>& out) {
    out.push_back({"version", {}, "the agent's version text (cmd 0, 00): text, release, build, agent",
                   fixedRequest(CMD_CORE, {CORE_VERSION}, {VERSION_TEXT_SIZE, true}), decodeVersion,
                   {{"text", FieldType::Text, ""},
                    {"release", FieldType::Text, ""},
                    {"build", FieldType::Text, ""},
                    {"agent", FieldType::Text, ""}},
                   std::nullopt});
    out.push_back({"trace", {{"STATE", {"on", "off"}}}, "switch the agent's trace file on or off (cmd 0, 01/02)",
                   encodeTrace, decodeTrace, {}, std::nullopt});
    ArgSpec cmd{"CMD", {}, 0, 255};
    ArgSpec bytes{"HEX", {}, 0, 0xff, true, true, MAX_PAYLOAD, "that is what one frame carries"};
    // "result" is the reply's own field, which every verb has.
    out.push_back({"raw", {cmd, bytes}, "send command CMD with the payload bytes; prints the result and the response: result, hex",
                   encodeRaw, decodeRaw, {{"hex", FieldType::Text, ""}}, std::nullopt});
}

}  // namespace station
