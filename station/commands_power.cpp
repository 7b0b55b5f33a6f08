// The station verb for the charger: "charger on|off|check".
#include <string>

#include "station/catalogue.h"

namespace station {
namespace {

constexpr uint8_t CMD_CHARGER = 18;
constexpr uint8_t CHARGER_ON = 1;
constexpr uint8_t CHARGER_CHECK = 2;
constexpr uint8_t CHARGER_OFF = 3;

// The result alone decides: 0 means switched, anything else refused. charging repeats the state
// asked for and is not a measurement, so a refused "charger on" gives charging true with switched
// false.
Outcome runSwitch(CommandContext& ctx, bool on) {
    Outcome o = request(ctx, CMD_CHARGER, {on ? CHARGER_ON : CHARGER_OFF});
    if (o.linkLost) return o;
    o.ok = o.result == 0;
    o.value = {{"charging", on}, {"switched", o.ok}};
    std::string word = on ? "on" : "off";
    o.text = o.ok ? "charging switched " + word
                  : "could not switch charging " + word + ": the battery driver refused the switch";
    o.error = o.ok ? "" : "charging not switched " + word;
    return o;
}

// A low current makes the verb fail, so a caller can go by ok without reading current_ok. A lost
// link returns before that, with no value set, because nothing was learnt about the current.
Outcome runCheck(CommandContext& ctx) {
    Outcome o = request(ctx, CMD_CHARGER, {CHARGER_CHECK});
    if (o.linkLost) return o;
    bool good = o.result == 0;
    o.ok = good;
    o.value = {{"current_ok", good}};
    o.text = good ? "charging current good"
                  : "charging current low: neither the battery nor the fuel gauge shows charging current";
    o.error = good ? "" : "charging current low";
    return o;
}

}  // namespace

void addPowerCommands(std::vector<CommandSpec>& out) {
    // The field list covers both paths: runSwitch fills charging and switched, runCheck fills
    // current_ok, and no answer holds all three.
    out.push_back({"charger",
                   {{"ACTION", {"on", "off", "check"}}},
                   "charging on/off: charging, switched; check the charging current: current_ok (true/false)",
                   [](CommandContext& ctx, const std::vector<long>&, const std::vector<std::string>& words) {
                       const std::string& action = words.at(0);
                       // Whatever is neither "check" nor "on" switches charging off, so a new
                       // action word needs its own branch here.
                       return action == "check" ? runCheck(ctx) : runSwitch(ctx, action == "on");
                   },
                   {"charging", "switched", "current_ok"}});
}

}  // namespace station
