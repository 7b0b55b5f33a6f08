// The keypad verbs (cmd 1): open the keypad monitor, read the last key, close it.
#include <cstdio>

#include "station/catalogue.h"

namespace station {
namespace {

constexpr uint8_t CMD_KPD = 1;
constexpr uint8_t KPD_OPEN = 1;
constexpr uint8_t KPD_READ = 2;
constexpr uint8_t KPD_CLOSE = 3;
constexpr size_t KPD_READ_LEN = 6;
constexpr int NO_KEY = 0xFFFF;

// Returns nullptr for a code not listed, and decodeKey then prints the bare number.
const char* keyName(int code) {
    switch (code) {
    case 102: return "HOME";
    case 114: return "VOLUMEDOWN";
    case 115: return "VOLUMEUP";
    case 116: return "POWER";
    case 139: return "MENU";
    case 158: return "BACK";
    case 212: return "CAMERA";
    default: return nullptr;
    }
}

// Bytes: row, col, key (big-endian), gio (big-endian).
void decodeKey(Outcome& out) {
    // The caller must have checked that KPD_READ_LEN bytes are there. The bytes 01 02 00 74 00 05
    // decode to row 1, col 2, key 116 and gio 5, shown as "key 116 (POWER): row 1, col 2, gio 5".
    int row = out.data[0], col = out.data[1];
    int key = (out.data[2] << 8) | out.data[3];
    int gio = (out.data[4] << 8) | out.data[5];
    // Two codes mean that no key is down: 0 before the keypad is opened and 0xFFFF afterwards.
    // value keeps the raw code in both cases, so readers should test pressed and not key.
    bool pressed = key != NO_KEY && key != 0;
    out.value = {{"row", row}, {"col", col}, {"key", key}, {"gio", gio}, {"pressed", pressed}};
    if (!pressed) {
        out.text = key == 0 ? "no key yet (the keypad has not been opened)" : "no key pressed";
        return;
    }
    const char* name = keyName(key);
    out.text = "key " + std::to_string(key) + (name ? std::string(" (") + name + ")" : std::string()) + ": row " +
               std::to_string(row) + ", col " + std::to_string(col) + ", gio " + std::to_string(gio);
}

Outcome runOpen(CommandContext& ctx, const std::vector<long>&, const std::vector<std::string>&) {
    Outcome out = request(ctx, CMD_KPD, {KPD_OPEN});
    if (out.ok)
        out.text = "keypad open; keys are followed until \"kpd close\"";
    else if (!out.linkLost)
        out.error = "no keypad device found on the handset (" + out.error + ")";
    return out;
}

// Having no key pressed is still a success; only a failed request or a short answer fails. Bytes
// beyond the sixth are ignored.
Outcome runRead(CommandContext& ctx, const std::vector<long>&, const std::vector<std::string>&) {
    Outcome out = request(ctx, CMD_KPD, {KPD_READ});
    if (!out.ok) return out;
    if (out.data.size() < KPD_READ_LEN) {
        out.ok = false;
        // The 6 in this message is written out and has to follow KPD_READ_LEN if that changes.
        out.error = "the agent answered " + std::to_string(out.data.size()) + " key bytes, not 6";
        return out;
    }
    decodeKey(out);
    return out;
}

Outcome runClose(CommandContext& ctx, const std::vector<long>&, const std::vector<std::string>&) {
    Outcome out = request(ctx, CMD_KPD, {KPD_CLOSE});
    if (out.ok) out.text = "keypad closed";
    return out;
}

}  // namespace

// The three verbs belong together: runRead shows what the agent has followed since "kpd open",
// until "kpd close" ends it. The spec is reset between entries so that the fields of "kpd read" do
// not carry over to "kpd close".
void addInputCommands(std::vector<CommandSpec>& out) {
    CommandSpec c;
    c.verb = "kpd open", c.help = "find the keypad and start following its keys (cmd 1, 01)", c.run = runOpen;
    out.push_back(c);
    c = CommandSpec{};
    c.verb = "kpd read";
    c.help = "the last key seen, shown for up to 2 s after it (cmd 1, 02): row, col, key, gio, pressed";
    c.run = runRead;
    c.fields = {"row", "col", "key", "gio", "pressed"};
    out.push_back(c);
    c = CommandSpec{};
    c.verb = "kpd close", c.help = "stop following the keypad and close it (cmd 1, 03)", c.run = runClose;
    out.push_back(c);
}

}  // namespace station
