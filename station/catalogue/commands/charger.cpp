// The station verb for the charger: "charger on|off|check".
#include <string>

#include "station/catalogue/catalogue.h"

namespace station {
namespace {

// One verb covers three charger actions: encodeCharger maps the word to a one-byte payload, and
// decodeCharger takes result 0 as good. Both read the same word, so the texts and value fields
// follow the action that was sent.
constexpr uint8_t CHARGER_ON = 1;
constexpr uint8_t CHARGER_CHECK = 2;
constexpr uint8_t CHARGER_OFF = 3;

Request encodeCharger(const Args& a) {
    const std::string& action = a.words.at(0);
    // "off" is the fallthrough, so a new ACTION word needs its own test here or it would switch
    // charging off.
    return {CMD_CHARGER, {action == "check" ? CHARGER_CHECK : action == "on" ? CHARGER_ON : CHARGER_OFF}};
}

Decoded decodeCharger(const Args& a, const Reply& reply) {
    const std::string& action = a.words.at(0);
    bool good = reply.result == 0;
    if (action == "check")
        return zeroPasses(reply, {{"current_ok", good}}, "charging current good",
                          "charging current low: neither the battery nor the fuel gauge shows charging current",
                          "charging current low");
    // The charging field is the state asked for, and switched tells whether it was reached: a
    // refused "charger on" hands over charging true, switched false.
    bool on = action == "on";
    return zeroPasses(reply, {{"charging", on}, {"switched", good}}, "charging switched " + action,
                      "could not switch charging " + action + ": the battery driver refused the switch",
                      "charging not switched " + action);
}

}  // namespace

void addPowerCommands(std::vector<CommandSpec>& out) {
    out.push_back({"charger",
                   {{"ACTION", {"on", "off", "check"}}},
                   "charging on/off: charging, switched; check the charging current: current_ok (true/false)",
                   encodeCharger,
                   decodeCharger,
                   {{"charging", FieldType::Boolean, ""},
                    {"switched", FieldType::Boolean, ""},
                    {"current_ok", FieldType::Boolean, ""}},
                   std::nullopt});
}

}  // namespace station
