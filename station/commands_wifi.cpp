// Station verbs of the WiFi test (command 16): open, scan until done, list access points with
// their levels, look for one BSSID, close.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "station/catalogue.h"

namespace station {
namespace {

constexpr uint8_t CMD_WIFI = 16;
constexpr uint8_t SUB_OPEN = 1;
constexpr uint8_t SUB_SCAN = 2;
constexpr uint8_t SUB_CLOSE = 4;
constexpr uint8_t SUB_LIST_LEVELS = 5;
constexpr size_t AP_RECORD_SIZE = 10;  // six BSSID octets, then the level, 32-bit little-endian
constexpr int SCAN_TIMEOUT_MS = 30000;  // three empty scans with their pauses fit well within
constexpr int SCAN_POLL_MS = 500;
// The largest 48-bit number, twelve hex digits; long has to be wider than 32 bits to hold it.
constexpr long BSSID_MAX = 0xFFFFFFFFFFFFL;

// One decoded record. bssid is in the form bssidText writes, which lets runFind compare plain
// strings; level is signed, as dBm values are usually negative.
struct Ap {
    std::string bssid;
    int32_t level;
};

// Answers 0 for success and -1 for failure, with no response bytes.
Outcome simple(CommandContext& ctx, uint8_t sub, const char* done, const char* failed) {
    Outcome o = request(ctx, CMD_WIFI, {sub});
    if (o.linkLost) return o;
    // The result overrides what request made of the answer, so text and error are both set afresh
    // to agree with it.
    o.ok = o.result == 0;
    if (o.ok) {
        o.text = done;
        o.error.clear();
    } else {
        o.error = std::string(failed) + " (result " + std::to_string(o.result) + ")";
    }
    return o;
}

// Reads six octets from the pointer, which the caller must guarantee. Six pairs of digits and five
// colons make 17 characters, and the terminator fills the 18th.
std::string bssidText(const uint8_t* octets) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", octets[0], octets[1], octets[2],
                  octets[3], octets[4], octets[5]);
    return text;
}

// Sub-command 5: the access points of the last scan, or false with o's error set.
bool listAps(CommandContext& ctx, Outcome* o, std::vector<Ap>* aps) {
    *o = request(ctx, CMD_WIFI, {SUB_LIST_LEVELS});
    if (o->linkLost) return false;
    // For this sub-command a positive result is the length of the list in bytes, not a status, so
    // 0 means an empty list and is treated like a failure.
    if (o->result <= 0) {
        o->ok = false;
        o->error = "no access points to report (result " + std::to_string(o->result) +
                   "); scan first with \"wifi scan\"";
        return false;
    }
    // The length must be whole records and agree with the bytes received: 20 with 20 bytes is two
    // access points, 25 is refused. The loop below relies on this to read ten bytes from each
    // position without running past the end.
    if (o->result % AP_RECORD_SIZE != 0 || o->data.size() != static_cast<size_t>(o->result)) {
        o->ok = false;
        o->error = "malformed access-point list: " + std::to_string(o->data.size()) + " bytes";
        return false;
    }
    for (size_t at = 0; at < o->data.size(); at += AP_RECORD_SIZE) {
        const uint8_t* r = &o->data[at];
        // The top octet is widened before its shift, since a value from 0x80 up would not fit a
        // signed int. The octets C4 FF FF FF give 0xFFFFFFC4, which the cast on the next line
        // turns into -60.
        uint32_t level = r[6] | (r[7] << 8) | (r[8] << 16) | (static_cast<uint32_t>(r[9]) << 24);
        aps->push_back({bssidText(r), static_cast<int32_t>(level)});
    }
    o->ok = true;
    o->error.clear();
    return true;
}

Outcome runOpen(CommandContext& ctx, const std::vector<long>&, const std::vector<std::string>&) {
    return simple(ctx, SUB_OPEN, "WiFi open", "WiFi open failed: driver, supplicant or connection");
}

Outcome runClose(CommandContext& ctx, const std::vector<long>&, const std::vector<std::string>&) {
    return simple(ctx, SUB_CLOSE, "WiFi closed", "WiFi close failed");
}

// Sub-command 2 answers -1 while the scan runs (and once to start it), 0 once it found access
// points; a scan that finds none is restarted by the next poll.
Outcome runScan(CommandContext& ctx, const std::vector<long>&, const std::vector<std::string>&) {
    // A steady clock keeps the time limit right when the system time is changed during the scan.
    auto start = std::chrono::steady_clock::now();
    int polls = 0;
    for (;;) {
        Outcome o = request(ctx, CMD_WIFI, {SUB_SCAN});
        ++polls;
        if (o.linkLost) return o;
        long elapsed = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
        // Set on every poll, so that a scan that times out also reports its polls and its elapsed
        // time, with done false.
        o.value = {{"done", o.result == 0}, {"polls", polls}, {"elapsed_ms", elapsed}};
        // Success is looked at before the time limit, so access points found by a late last poll
        // still count. Every other result is taken as still scanning, which is why a scan without
        // "wifi open" ends in the timeout message.
        if (o.result == 0) {
            o.ok = true;
            o.error.clear();
            o.text = "scan done after " + std::to_string(elapsed / 1000) + " s (" + std::to_string(polls) +
                     " polls)";
            return o;
        }
        // The limit is checked only between polls: at 29.9 s the loop still pauses and asks once
        // more, so the verb can last somewhat longer than 30 s.
        if (elapsed >= SCAN_TIMEOUT_MS) {
            o.ok = false;
            o.error = "scan found no access points within " + std::to_string(SCAN_TIMEOUT_MS / 1000) +
                      " s (" + std::to_string(polls) + " polls; is WiFi open?)";
            return o;
        }
        if (ctx.progress) ctx.progress("scanning, " + std::to_string(elapsed / 1000) + " s");
        std::this_thread::sleep_for(std::chrono::milliseconds(SCAN_POLL_MS));
    }
}

Outcome runList(CommandContext& ctx, const std::vector<long>&, const std::vector<std::string>&) {
    Outcome o;
    std::vector<Ap> aps;
    if (!listAps(ctx, &o, &aps)) {
        // The verb still fails, but its fields are filled with an empty list. After a lost link
        // they stay unset, because the number of access points is then unknown.
        if (!o.linkLost) o.value = {{"ap_count", 0}, {"aps", nlohmann::json::array()}};
        return o;
    }
    nlohmann::json list = nlohmann::json::array();
    o.text = std::to_string(aps.size()) + " access points";
    for (const auto& ap : aps) {
        list.push_back({{"bssid", ap.bssid}, {"level", ap.level}});
        o.text += "\n  " + ap.bssid + "  " + std::to_string(ap.level) + " dBm";
    }
    o.value = {{"ap_count", aps.size()}, {"aps", list}};
    return o;
}

Outcome runFind(CommandContext& ctx, const std::vector<long>& ints, const std::vector<std::string>&) {
    // The BSSID comes as one 48-bit hex number, its first octet most significant.
    uint8_t octets[6];
    // Shifts by 40, 32 and so on down to 0 bits: for 001122334455 the first step yields 00 and the
    // last 55.
    for (int i = 0; i < 6; ++i) octets[i] = static_cast<uint8_t>(static_cast<uint64_t>(ints.at(0)) >> (8 * (5 - i)));
    const std::string wanted = bssidText(octets);
    Outcome o;
    std::vector<Ap> aps;
    // Without a list there is no answer either way, so present is left unset and listAps's error
    // stands.
    if (!listAps(ctx, &o, &aps)) return o;
    for (const auto& ap : aps) {
        if (ap.bssid != wanted) continue;
        o.value = {{"present", true}, {"level", ap.level}, {"bssid", wanted}};
        o.text = wanted + " present, level " + std::to_string(ap.level) + " dBm";
        return o;
    }
    // listAps had marked the outcome as ok; a BSSID that is not in the list makes the verb fail.
    o.ok = false;
    o.value = {{"present", false}, {"bssid", wanted}};
    o.error = wanted + " not among the " + std::to_string(aps.size()) + " access points reported";
    return o;
}

}  // namespace

// "wifi list" and "wifi find" read the list the last scan left, so they are useful only after
// "wifi open" and "wifi scan".
void addWifiCommands(std::vector<CommandSpec>& out) {
    out.push_back({"wifi open", {}, "load the WiFi driver, start the supplicant and connect to it (cmd 16, 01)",
                   runOpen, {}});
    out.push_back({"wifi scan", {},
                   "scan for access points, polling until the scan found some, 30 s at most (cmd 16, 02): done, "
                   "polls, elapsed_ms",
                   runScan, {"done", "polls", "elapsed_ms"}});
    out.push_back({"wifi list", {},
                   "the access points of the last scan, ten at most (cmd 16, 05): ap_count, aps = [{bssid, level}]",
                   runList, {"ap_count", "aps"}});
    ArgSpec bssid{"BSSID", {}, 0, BSSID_MAX, false, true};
    out.push_back({"wifi find", {bssid},
                   "whether the access point BSSID (12 hex digits: 001122334455 for 00:11:22:33:44:55) was found, "
                   "and its level (cmd 16, 05): present, level, bssid",
                   runFind, {"present", "level", "bssid"}});
    out.push_back({"wifi close", {}, "stop the supplicant and unload the WiFi driver (cmd 16, 04)", runClose, {}});
}

}  // namespace station
