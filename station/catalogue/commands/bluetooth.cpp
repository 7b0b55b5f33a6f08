// Station verbs of the Bluetooth test (command 15): on, scan until a device is found, the first
// device's address, off.
#include <cstdio>
#include <string>

#include "station/catalogue/catalogue.h"

namespace station {
namespace {

constexpr uint8_t SUB_ON = 1;
constexpr uint8_t SUB_SCAN = 2;
constexpr uint8_t SUB_FIRST = 3;
constexpr uint8_t SUB_OFF = 4;
constexpr size_t ADDRESS_SIZE = 6;
// The adapter comes on, the first poll starts the inquiry; an inquiry of the radio's usual
// length (about 10 s) fits well within.
constexpr int SCAN_TIMEOUT_MS = 20000;
constexpr int SCAN_POLL_MS = 200;
// After an accepted disable the adapter reports off on the stack's own time; a handset's takes a
// few hundred ms. Until then an enable would be skipped as "already on".
constexpr int OFF_WAIT_MS = 2000;
constexpr const char* DISABLE_ACCEPTED = "BT disable OK";
constexpr const char* ADAPTER_OFF = "BT Adapter State Changed: 0";

Decoded decodeOn(const Args&, const Reply& reply) {
    return zeroPasses(reply, nullptr, "Bluetooth enabling", "",
                      "the Bluetooth stack could not be opened (result " + std::to_string(reply.result) + ")");
}

Decoded decodeOff(const Args&, const Reply& reply) {
    return zeroPasses(reply, nullptr, "Bluetooth off", "", "Bluetooth off failed (result " + std::to_string(reply.result) + ")");
}

// -1 while the adapter comes on and the inquiry runs, and for good once an inquiry found nothing.
Decoded decodeScan(const Args&, const Reply& reply) {
    return zeroPasses(reply, {{"found", reply.result == 0}}, "a device found", "",
                      "no Bluetooth device found (result " + std::to_string(reply.result) + "; is Bluetooth on?)");
}

// The agent sends the address last byte first; it is shown as written on the device.
Decoded decodeFirst(const Args&, const Reply& reply) {
    Decoded d = resultDecoded(reply);
    if (!d.ok) {
        d.error = "no device listed (result " + std::to_string(reply.result) + "); scan first with \"bt scan\"";
        return d;
    }
    if (!needBytes(d, reply, ADDRESS_SIZE, "a device address")) return d;
    char text[18];
    const uint8_t* a = reply.data.data();
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", a[5], a[4], a[3], a[2], a[1], a[0]);
    d.value = {{"address", text}};
    d.text = std::string("first device ") + text;
    return d;
}

}  // namespace

void addBluetoothCommands(std::vector<CommandSpec>& out) {
    out.push_back({"bt on", {}, "load the Bluetooth stack and enable the adapter (cmd 15, 01)", fixedRequest(CMD_BT, {SUB_ON}),
                   decodeOn, {}, std::nullopt});
    out.push_back({"bt scan", {},
                   "run an inquiry, polling until a device is found, 20 s at most (cmd 15, 02): found, polls, "
                   "elapsed_ms",
                   fixedRequest(CMD_BT, {SUB_SCAN}), decodeScan, {{"found", FieldType::Boolean, ""}},
                   PollRule{SCAN_POLL_MS, SCAN_TIMEOUT_MS, Limit{"found", "equals", true}}});
    out.push_back({"bt first", {}, "the address of the first device found (cmd 15, 03): address",
                   fixedRequest(CMD_BT, {SUB_FIRST}, {ADDRESS_SIZE}), decodeFirst, {{"address", FieldType::Text, ""}}, std::nullopt});
    out.push_back({"bt off", {}, "disable the adapter and wait until it reports off, 2 s at most (cmd 15, 04)",
                   fixedRequest(CMD_BT, {SUB_OFF}), decodeOff, {}, std::nullopt, std::nullopt,
                   SettleRule{DISABLE_ACCEPTED, ADAPTER_OFF, OFF_WAIT_MS,
                              "the adapter did not report off within 2 s of the accepted disable"}});
}

}  // namespace station
