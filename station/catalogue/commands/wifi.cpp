// Station verbs of the WiFi test (command 16): open, scan until done, list access points with
// their levels, look for one BSSID, close.
#include <cstdio>
#include <string>

#include "station/catalogue/catalogue.h"

namespace station {
namespace {

constexpr uint8_t WIFI_SUB_OPEN = 1;
constexpr uint8_t WIFI_SUB_SCAN = 2;
constexpr uint8_t SUB_CLOSE = 4;
constexpr uint8_t SUB_LIST_LEVELS = 5;
constexpr size_t AP_RECORD_SIZE = WIFI_LIST_LEVELS_RECORD_SIZE;
constexpr size_t BSSID_SIZE = 6;
constexpr Answer AP_LIST = {WIFI_AP_REPORT_MAX * AP_RECORD_SIZE, true};
constexpr int WIFI_SCAN_TIMEOUT_MS = 30000;  // three empty scans with their pauses fit well within
constexpr int WIFI_SCAN_POLL_MS = 500;
constexpr long BSSID_MAX = 0xFFFFFFFFFFFFL;
constexpr int32_t WIFI_OPEN_NO_SUPPLICANT = -2;  // the driver loaded, the supplicant did not start
constexpr int32_t WIFI_OPEN_NO_CONNECTION = -3;  // the supplicant runs, its control socket refused us

struct Ap {
    std::string bssid;
    int32_t level;
};

std::string bssidText(const uint8_t* octets) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", octets[0], octets[1], octets[2],
                  octets[3], octets[4], octets[5]);
    return text;
}

// An access point has a unicast BSSID; the agent's table holds all zeros (or worse) for
// scan-result lines it could not read.
bool looksLikeAp(const uint8_t* bssid) {
    bool zero = true;
    for (size_t i = 0; i < BSSID_SIZE; ++i) zero = zero && bssid[i] == 0;
    return !zero && (bssid[0] & 0x01) == 0;
}

// Sub-command 5: the access points of the last scan and how many records were not access
// points; false with d's error set when there is no list to read.
bool decodeAps(const Reply& reply, Decoded* d, std::vector<Ap>* aps, size_t* malformed) {
    *malformed = 0;
    if (reply.result <= 0) {
        d->ok = false;
        d->error = "no access points to report (result " + std::to_string(reply.result) +
                   "); scan first with \"wifi scan\"";
        return false;
    }
    if (reply.result % AP_RECORD_SIZE != 0 || reply.data.size() != static_cast<size_t>(reply.result)) {
        d->ok = false;
        d->error = "malformed access-point list: " + std::to_string(reply.data.size()) + " bytes";
        return false;
    }
    for (size_t at = 0; at < reply.data.size(); at += AP_RECORD_SIZE) {
        const uint8_t* r = &reply.data[at];
        if (!looksLikeAp(r)) {
            ++*malformed;
            continue;
        }
        uint32_t level = r[6] | (r[7] << 8) | (r[8] << 16) | (static_cast<uint32_t>(r[9]) << 24);
        aps->push_back({bssidText(r), static_cast<int32_t>(level)});
    }
    if (aps->empty()) {
        d->ok = false;
        d->error = "no access points to report: all " + std::to_string(*malformed) + " records are malformed";
        return false;
    }
    d->ok = true;
    return true;
}

std::string malformedNote(size_t malformed) {
    return malformed ? " (" + std::to_string(malformed) + " malformed records ignored)" : "";
}

// The open's steps fail with their own codes; a plain -1 does not say which step it was.
Decoded decodeWifiOpen(const Args&, const Reply& reply) {
    const char* which = reply.result == WIFI_OPEN_NO_SUPPLICANT   ? "WiFi open failed: the supplicant did not start"
                        : reply.result == WIFI_OPEN_NO_CONNECTION ? "WiFi open failed: no connection to the supplicant"
                                                                  : "WiFi open failed: driver, supplicant or connection";
    return zeroOrFail(reply, "WiFi open", which);
}

Decoded decodeWifiClose(const Args&, const Reply& reply) { return zeroOrFail(reply, "WiFi closed", "WiFi close failed"); }

// Sub-command 2 answers -1 while the scan runs (and once to start it), 0 once it found access
// points; a scan that finds none is restarted by the next poll.
Decoded decodeWifiScan(const Args&, const Reply& reply) {
    bool done = reply.result == 0;
    return zeroPasses(reply, {{"done", done}}, "scan done", "",
                      "no access points found yet (result " + std::to_string(reply.result) + "; is WiFi open?)");
}

Decoded decodeList(const Args&, const Reply& reply) {
    Decoded d;
    std::vector<Ap> aps;
    size_t malformed = 0;
    nlohmann::json list = nlohmann::json::array();
    bool ok = decodeAps(reply, &d, &aps, &malformed);
    if (ok) d.text = std::to_string(aps.size()) + " access points" + malformedNote(malformed);
    for (const auto& ap : aps) {
        list.push_back({{"bssid", ap.bssid}, {"level", ap.level}});
        d.text += "\n  " + ap.bssid + "  " + std::to_string(ap.level) + " dBm";
    }
    d.value = {{"ap_count", aps.size()}, {"aps", list}, {"malformed", malformed}};
    return d;
}

// The BSSID comes as one 48-bit hex number, its first octet most significant.
std::string wantedBssid(const Args& a) {
    uint8_t octets[BSSID_SIZE];
    for (size_t i = 0; i < BSSID_SIZE; ++i)
        octets[i] = static_cast<uint8_t>(static_cast<uint64_t>(a.ints.at(0)) >> (8 * (BSSID_SIZE - 1 - i)));
    return bssidText(octets);
}

Decoded decodeFind(const Args& a, const Reply& reply) {
    const std::string wanted = wantedBssid(a);
    Decoded d;
    std::vector<Ap> aps;
    size_t malformed = 0;
    if (!decodeAps(reply, &d, &aps, &malformed)) return d;
    for (const auto& ap : aps) {
        if (ap.bssid != wanted) continue;
        d.value = {{"present", true}, {"level", ap.level}, {"bssid", wanted}};
        d.text = wanted + " present, level " + std::to_string(ap.level) + " dBm";
        return d;
    }
    d.ok = false;
    d.value = {{"present", false}, {"bssid", wanted}};
    d.error = wanted + " not among the " + std::to_string(aps.size()) + " access points reported" + malformedNote(malformed);
    return d;
}

}  // namespace

void addWifiCommands(std::vector<CommandSpec>& out) {
    out.push_back({"wifi open", {}, "load the WiFi driver, start the supplicant and connect to it (cmd 16, 01)",
                   fixedRequest(CMD_WIFI, {WIFI_SUB_OPEN}), decodeWifiOpen, {}, std::nullopt});
    out.push_back({"wifi scan", {},
                   "scan for access points, polling until the scan found some, 30 s at most (cmd 16, 02): done, "
                   "polls, elapsed_ms",
                   fixedRequest(CMD_WIFI, {WIFI_SUB_SCAN}), decodeWifiScan, {{"done", FieldType::Boolean, ""}},
                   PollRule{WIFI_SCAN_POLL_MS, WIFI_SCAN_TIMEOUT_MS, Limit{"done", "equals", true}}});
    out.push_back({"wifi list", {},
                   "the access points of the last scan, ten at most (cmd 16, 05): ap_count, aps = [{bssid, level}], "
                   "malformed",
                   fixedRequest(CMD_WIFI, {SUB_LIST_LEVELS}, AP_LIST), decodeList,
                   {{"ap_count", FieldType::Integer, ""}, {"aps", FieldType::List, ""}, {"malformed", FieldType::Integer, ""}},
                   std::nullopt});
    ArgSpec bssid{"BSSID", {}, 0, BSSID_MAX, false, true};
    out.push_back({"wifi find", {bssid},
                   "whether the access point BSSID (12 hex digits: 001122334455 for 00:11:22:33:44:55) was found, "
                   "and its level (cmd 16, 05): present, level, bssid",
                   fixedRequest(CMD_WIFI, {SUB_LIST_LEVELS}, AP_LIST), decodeFind,
                   {{"present", FieldType::Boolean, ""}, {"level", FieldType::Integer, "dBm"}, {"bssid", FieldType::Text, ""}},
                   std::nullopt});
    out.push_back({"wifi close", {}, "stop the supplicant and unload the WiFi driver (cmd 16, 04)",
                   fixedRequest(CMD_WIFI, {SUB_CLOSE}), decodeWifiClose, {}, std::nullopt});
}

}  // namespace station
