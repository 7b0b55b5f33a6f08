// Station verbs for the memory card and the SIM: "tcard" and "sim INDEX".
#include <string>

#include "station/catalogue/catalogue.h"

namespace station {
namespace {

constexpr uint8_t TCARD_CHECK = 0;  // the agent ignores the byte; one is always sent
// The index travels as one payload byte, so 255 is the largest value encodeSim can send unchanged.
constexpr long SIM_INDEX_MAX = 255;
constexpr long SIM_FIRST_CHANNEL = 13;  // the modem channel of SIM 0

// Only a result of 0 reports the card as present; any other result sets present to false.
Decoded decodeTCard(const Args&, const Reply& reply) {
    return zeroPasses(reply, {{"present", reply.result == 0}}, "card present",
                      "card absent: no memory card found in the slot", "card absent");
}

// The cast keeps the low eight bits, so an index of 256 would ask for SIM 0. The range declared
// for INDEX below matches this byte.
Request encodeSim(const Args& a) { return {CMD_SIM, {static_cast<uint8_t>(a.ints.at(0))}}; }

Decoded decodeSim(const Args& a, const Reply& reply) {
    long index = a.ints.at(0);
    // The channel is worked out for the text only: SIM 0 shows channel 13 and SIM 2 shows 15,
    // while the request carries the plain index.
    std::string sim = "SIM " + std::to_string(index) + " (modem channel " + std::to_string(index + SIM_FIRST_CHANNEL) + ")";
    return zeroPasses(reply, {{"index", index}, {"present", reply.result == 0}}, sim + " present",
                      sim + " absent: the modem reports no SIM, or did not answer",
                      "SIM " + std::to_string(index) + " absent");
}

}  // namespace

void addDevicesCommands(std::vector<CommandSpec>& out) {
    out.push_back({"tcard", {}, "is a memory card in the slot: present (true/false)", fixedRequest(CMD_TCARD, {TCARD_CHECK}),
                   decodeTCard, {{"present", FieldType::Boolean, ""}}, std::nullopt});
    out.push_back({"sim", {{"INDEX", {}, 0, SIM_INDEX_MAX}},
                   "does the modem see SIM INDEX (0 = first): index, present (true/false)", encodeSim, decodeSim,
                   {{"index", FieldType::Integer, ""}, {"present", FieldType::Boolean, ""}}, std::nullopt});
}

}  // namespace station
