// Station verbs for the FM radio (cmd 13): "fm play FREQUENCY" and "fm stop".
#include <string>

#include "station/catalogue/catalogue.h"

namespace station {
namespace {

// Play sends a frequency in kHz as three bytes after its sub-code, while stop sends the sub-code
// alone. Both pass only on result 0, and their failure texts quote the agent's answer.
constexpr uint8_t FM_PLAY = 1;
constexpr uint8_t FM_STOP = 2;
constexpr long FREQUENCY_MAX = 0xFFFFFF;  // three bytes on the wire

// The highest byte goes first: 87500 is 0x0155CC and goes out as 01 55 CC. A fourth byte would be
// lost, which FREQUENCY_MAX prevents.
Request encodePlay(const Args& a) {
    uint32_t f = static_cast<uint32_t>(a.ints.at(0));
    return {CMD_FM, {FM_PLAY, static_cast<uint8_t>(f >> 16), static_cast<uint8_t>(f >> 8), static_cast<uint8_t>(f)}};
}

Decoded decodePlay(const Args& a, const Reply& reply) {
    std::string f = std::to_string(a.ints.at(0)) + " kHz";
    // The frequency reported is the one asked for; the reply is not read for it.
    return zeroPasses(reply, {{"frequency", a.ints.at(0)}}, "FM radio playing " + f + " on the headset",
                      "FM radio not playing",
                      "FM radio not playing " + f + ": the receiver did not load or tune, or the headset output "
                      "did not connect (the agent answered " + std::to_string(reply.result) + ")");
}

// Stop has no value fields to report, hence the nullptr and the empty field list in its entry.
Decoded decodeStop(const Args&, const Reply& reply) {
    return zeroPasses(reply, nullptr, "FM radio stopped and unloaded", "FM radio not stopped",
                      "the agent answered " + std::to_string(reply.result));
}

}  // namespace

void addFmCommands(std::vector<CommandSpec>& out) {
    out.push_back({"fm play", {{"FREQUENCY", {}, 1, FREQUENCY_MAX}},
                   "tune the FM radio to FREQUENCY kHz (87500 = 87.5 MHz) and play it on the headset until \"fm "
                   "stop\" (cmd 13, 01): frequency",
                   encodePlay, decodePlay, {{"frequency", FieldType::Integer, "kHz"}}, std::nullopt});
    out.push_back({"fm stop", {}, "stop the FM radio and unload its module (cmd 13, 02)", fixedRequest(CMD_FM, {FM_STOP}),
                   decodeStop, {}, std::nullopt});
}

}  // namespace station
