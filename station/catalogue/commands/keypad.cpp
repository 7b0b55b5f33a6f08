// The keypad verbs (cmd 1): open the keypad monitor, read the last key, close it.
#include <cstdio>

#include "station/catalogue/catalogue.h"

namespace station {
namespace {

// The verbs open, read and close the agent's keypad monitor, and open has to come first or a read
// finds zeros. decodeRead puts the six answer bytes together and tells a key from the two codes
// that mean none. The KEYS table names the key there and also serves keyName, keyCode and
// keyNames, which stand outside the unnamed namespace so that other sources can call them.
constexpr uint8_t KPD_OPEN = 1;
constexpr uint8_t KPD_READ = 2;
constexpr uint8_t KPD_CLOSE = 3;
constexpr int NO_KEY = 0xFFFF;

struct Key {
    int code;
    const char* name;
};
constexpr Key KEYS[] = {{102, "HOME"}, {114, "VOLUMEDOWN"}, {115, "VOLUMEUP"}, {116, "POWER"},
                        {139, "MENU"}, {158, "BACK"},       {212, "CAMERA"}};

Decoded decodeKeypadOpen(const Args&, const Reply& reply) {
    Decoded d = resultDecoded(reply);
    if (d.ok)
        d.text = "keypad open; keys are followed until \"kpd close\"";
    else
        d.error = "no keypad device found on the handset (" + d.error + ")";
    return d;
}

// Bytes: row, col, key (big-endian), gio (big-endian).
Decoded decodeRead(const Args&, const Reply& reply) {
    Decoded d = resultDecoded(reply);
    if (!d.ok) return d;
    const std::vector<uint8_t>& b = reply.data;
    // This guards the fixed indexes below, which reach b[5].
    if (b.size() < static_cast<size_t>(KPD_READ_RSP_LEN)) {
        d.ok = false;
        d.error = "the agent answered " + std::to_string(b.size()) + " key bytes, not 6";
        return d;
    }
    int row = b[0], col = b[1];
    // Bytes 00 72 give 114, VOLUMEDOWN. The bytes are widened to int before the shift, so no bits
    // are lost.
    int key = (b[2] << 8) | b[3];
    int gio = (b[4] << 8) | b[5];
    // Two codes mean no key: NO_KEY is a good answer with nothing pressed, while 0 is treated as
    // an error below.
    bool pressed = key != NO_KEY && key != 0;
    // Set before the branches, so the raw fields are there in each outcome, the error included.
    d.value = {{"row", row}, {"col", col}, {"key", key}, {"gio", gio}, {"pressed", pressed}};
    if (key == 0) {
        // All zeros is what the agent keeps before its first "kpd open": nothing is watching keys.
        d.ok = false;
        d.text = "no key yet (the keypad has not been opened)";
        d.error = "the keypad is not open: run \"kpd open\" before \"kpd read\"";
        return d;
    }
    if (!pressed) {
        d.text = "no key pressed";
        return d;
    }
    // A code outside the table gives nullptr, which must not reach std::string; the text then
    // shows the number alone, as in "key 30: row 1".
    const char* name = keyName(key);
    d.text = "key " + std::to_string(key) + (name ? std::string(" (") + name + ")" : std::string()) + ": row " +
             std::to_string(row) + ", col " + std::to_string(col) + ", gio " + std::to_string(gio);
    return d;
}

Decoded decodeKeypadClose(const Args&, const Reply& reply) {
    Decoded d = resultDecoded(reply);
    if (d.ok) d.text = "keypad closed";
    return d;
}

}  // namespace

// The pointer is to a string literal, so callers may keep it and must not free it.
const char* keyName(int code) {
    for (const Key& k : KEYS)
        if (k.code == code) return k.name;
    return nullptr;
}

// The match is exact and case-sensitive: "HOME" gives 102, "home" gives -1.
int keyCode(const std::string& name) {
    for (const Key& k : KEYS)
        if (name == k.name) return k.code;
    return -1;
}

// Lists the names in table order, separated by commas: "HOME, VOLUMEDOWN" and so on.
std::string keyNames() {
    std::string out;
    for (const Key& k : KEYS) out += (out.empty() ? "" : ", ") + std::string(k.name);
    return out;
}

void addInputCommands(std::vector<CommandSpec>& out) {
    out.push_back({"kpd open", {}, "find the keypad and start following its keys (cmd 1, 01)",
                   fixedRequest(CMD_KPD, {KPD_OPEN}), decodeKeypadOpen, {}, std::nullopt});
    // The answer length asked for is the one decodeRead checks, so both must change together.
    out.push_back({"kpd read", {}, "the last key seen, shown for up to 2 s after it (cmd 1, 02): row, col, key, gio, pressed",
                   fixedRequest(CMD_KPD, {KPD_READ}, {KPD_READ_RSP_LEN}), decodeRead,
                   {{"row", FieldType::Integer, ""},
                    {"col", FieldType::Integer, ""},
                    {"key", FieldType::Integer, ""},
                    {"gio", FieldType::Integer, ""},
                    {"pressed", FieldType::Boolean, ""}},
                   std::nullopt});
    out.push_back({"kpd close", {}, "stop following the keypad and close it (cmd 1, 03)",
                   fixedRequest(CMD_KPD, {KPD_CLOSE}), decodeKeypadClose, {}, std::nullopt});
}

}  // namespace station
