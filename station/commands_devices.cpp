// Station verbs for the memory card and the SIM: "tcard" and "sim INDEX".
#include <string>

#include "station/catalogue.h"

namespace station {
namespace {

constexpr uint8_t CMD_TCARD = 8;
constexpr uint8_t CMD_SIM = 9;
constexpr uint8_t TCARD_CHECK = 0;  // the agent ignores the byte; one is always sent
// The index travels as one byte; 256 would wrap to 0 and ask about another SIM.
constexpr long SIM_INDEX_MAX = 255;

// An absent card counts as a failed verb: ok follows the result alone, and any result but 0 means
// absent. The link is checked first, so that a lost link is not reported as an empty slot.
Outcome runTCard(CommandContext& ctx) {
    Outcome o = request(ctx, CMD_TCARD, {TCARD_CHECK});
    if (o.linkLost) return o;
    bool present = o.result == 0;
    o.ok = present;
    o.value = {{"present", present}};
    o.text = present ? "card present" : "card absent: no memory card found in the slot";
    o.error = present ? "" : "card absent";
    return o;
}

// Works as runTCard does, with the index added to value. The channel number appears only in the
// text: index 0 reads "SIM 0 (modem channel 13)", while the agent is sent the plain index.
Outcome runSim(CommandContext& ctx, long index) {
    Outcome o = request(ctx, CMD_SIM, {static_cast<uint8_t>(index)});
    if (o.linkLost) return o;
    bool present = o.result == 0;
    std::string sim = "SIM " + std::to_string(index) + " (modem channel " + std::to_string(index + 13) + ")";
    o.ok = present;
    o.value = {{"index", index}, {"present", present}};
    o.text = present ? sim + " present"
                     : sim + " absent: the modem reports no SIM, or did not answer";
    o.error = present ? "" : "SIM " + std::to_string(index) + " absent";
    return o;
}

}  // namespace

void addDevicesCommands(std::vector<CommandSpec>& out) {
    out.push_back({"tcard",
                   {},
                   "is a memory card in the slot: present (true/false)",
                   [](CommandContext& ctx, const std::vector<long>&, const std::vector<std::string>&) {
                       return runTCard(ctx);
                   },
                   {"present"}});
    out.push_back({"sim",
                   {{"INDEX", {}, 0, SIM_INDEX_MAX}},
                   "does the modem see SIM INDEX (0 = first): index, present (true/false)",
                   [](CommandContext& ctx, const std::vector<long>& ints, const std::vector<std::string>&) {
                       // With no number given, the first SIM is asked for.
                       return runSim(ctx, ints.empty() ? 0 : ints[0]);
                   },
                   {"index", "present"}});
}

}  // namespace station
