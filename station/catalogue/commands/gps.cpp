// Station verbs of the GPS test (command 22): open, start, the satellite count (polled until
// enough are in view), stop and close.
#include <string>

#include "station/catalogue/catalogue.h"

namespace station {
namespace {

// The verbs are meant to run in order: open, start, count satellites, stop. Open, start and stop
// are judged by their result alone, while the count reads one byte and is asked for again and
// again under a poll rule. Nothing is kept here between verbs.
constexpr uint8_t GPS_SUB_OPEN = 1;
constexpr uint8_t SUB_START = 2;
constexpr uint8_t SUB_SATELLITES = 3;
constexpr uint8_t SUB_STOP = 4;
constexpr long SATELLITES_MAX = 255;  // the agent answers one byte
constexpr size_t SATELLITES_BYTES = 1;
// A cold start in the open can take most of a minute before enough satellites are in view.
constexpr int SATS_TIMEOUT_MS = 60000;
// With the 60000 ms limit this leaves room for about 120 polls.
constexpr int SATS_POLL_MS = 500;

// Success means that initialising has begun, not that it is done; it goes on in the background.
Decoded decodeGpsOpen(const Args&, const Reply& reply) {
    return zeroOrFail(reply, "GPS open, initialising", "GPS open failed: no gps module, device or interface");
}
Decoded decodeStart(const Args&, const Reply& reply) { return zeroOrFail(reply, "GPS started", "GPS start failed"); }
Decoded decodeGpsStop(const Args&, const Reply& reply) { return zeroOrFail(reply, "GPS stopped and closed", "GPS stop failed"); }

Decoded decodeSatellites(const Args& a, const Reply& reply) {
    // N never reaches the agent: the request is fixed, and the comparison happens here.
    const long wanted = a.ints.at(0);
    Decoded d = resultDecoded(reply);
    if (!needBytes(d, reply, SATELLITES_BYTES, "the satellite count")) return d;
    const int count = reply.data[0];
    // Too few satellites is not an error, just enough = false: with N = 4 and a count of 3 the
    // text ends in "waiting for 4". N = 0 is met by the first count.
    d.value = {{"satellites", count}, {"enough", count >= wanted}};
    d.text = std::to_string(count) + " satellites in view" + (count >= wanted ? "" : ", waiting for " + std::to_string(wanted));
    return d;
}

}  // namespace

void addGpsCommands(std::vector<CommandSpec>& out) {
    out.push_back({"gps open", {}, "load the gps module and initialise its interface in the background (cmd 22, 01)",
                   fixedRequest(CMD_GPS, {GPS_SUB_OPEN}), decodeGpsOpen, {}, std::nullopt});
    out.push_back({"gps start", {}, "start navigating, at once or as soon as init is done (cmd 22, 02)",
                   fixedRequest(CMD_GPS, {SUB_START}), decodeStart, {}, std::nullopt});
    // The poll rule finds its field by the name "enough", so that name must stay the same in
    // decodeSatellites, the field list and the rule. N stops at 255 because a one-byte count could
    // never reach more.
    out.push_back({"gps sats", {{"N", {}, 0, SATELLITES_MAX}},
                   "the satellites in view, polling until at least N, 60 s at most (cmd 22, 03): satellites, "
                   "enough, polls, elapsed_ms",
                   fixedRequest(CMD_GPS, {SUB_SATELLITES}, {SATELLITES_BYTES}), decodeSatellites,
                   {{"satellites", FieldType::Integer, ""}, {"enough", FieldType::Boolean, ""}},
                   PollRule{SATS_POLL_MS, SATS_TIMEOUT_MS, Limit{"enough", "equals", true}}});
    out.push_back({"gps stop", {}, "stop navigating and close the GPS (cmd 22, 04)", fixedRequest(CMD_GPS, {SUB_STOP}),
                   decodeGpsStop, {}, std::nullopt});
}

}  // namespace station
