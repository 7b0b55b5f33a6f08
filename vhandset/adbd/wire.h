// The adb wire format as the virtual handset's adb daemon speaks it: 24-byte message headers,
// shell protocol packets and sync requests, all little-endian.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vhandset {
namespace adb {

constexpr uint32_t command(const char (&name)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) | static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(name[3])) << 24;
}

constexpr uint32_t A_CNXN = command("CNXN");
constexpr uint32_t A_AUTH = command("AUTH");
constexpr uint32_t A_OPEN = command("OPEN");
constexpr uint32_t A_OKAY = command("OKAY");
constexpr uint32_t A_WRTE = command("WRTE");
constexpr uint32_t A_CLSE = command("CLSE");

// The version without checksums: the host checks only the magic.
constexpr uint32_t A_VERSION = 0x01000001;
constexpr size_t HEADER_SIZE = 24;
// What this side takes in one message; it never sends more than the smaller of this and the host's.
constexpr uint32_t MAX_PAYLOAD = 256 * 1024;
// A CNXN or AUTH payload above this is no handshake.
constexpr uint32_t MAX_HANDSHAKE_PAYLOAD = 4096;

constexpr uint32_t AUTH_TOKEN = 1;
constexpr uint32_t AUTH_SIGNATURE = 2;
constexpr uint32_t AUTH_RSAPUBLICKEY = 3;
constexpr size_t AUTH_TOKEN_SIZE = 20;

// Shell protocol (shell,v2): [id u8][length u32][bytes].
enum ShellPacket : uint8_t { SHELL_STDIN = 0, SHELL_STDOUT = 1, SHELL_STDERR = 2, SHELL_EXIT = 3, SHELL_CLOSE_STDIN = 4, SHELL_WINDOW = 5 };
constexpr size_t SHELL_HEADER_SIZE = 5;

// Sync requests: four letters and a u32.
constexpr uint32_t ID_STAT = command("STAT");
constexpr uint32_t ID_SEND = command("SEND");
constexpr uint32_t ID_DATA = command("DATA");
constexpr uint32_t ID_DONE = command("DONE");
constexpr uint32_t ID_QUIT = command("QUIT");
constexpr uint32_t ID_OKAY = command("OKAY");
constexpr uint32_t ID_FAIL = command("FAIL");
constexpr size_t SYNC_HEADER_SIZE = 8;
constexpr uint32_t SYNC_MAX_DATA = 64 * 1024;
constexpr uint32_t SYNC_MAX_PATH = 1024;

inline uint32_t le32(const void* p) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

inline void putLe32(std::string* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct Message {
    uint32_t command = 0;
    uint32_t arg0 = 0;
    uint32_t arg1 = 0;
    std::string data;
};

inline std::string encode(const Message& m) {
    std::string out;
    putLe32(&out, m.command);
    putLe32(&out, m.arg0);
    putLe32(&out, m.arg1);
    putLe32(&out, static_cast<uint32_t>(m.data.size()));
    putLe32(&out, 0);  // no checksum at this version
    putLe32(&out, m.command ^ 0xffffffffu);
    return out + m.data;
}

enum class Parse { Need, Done, Bad };

// Takes one message off the front of *buffer when it is all there; Bad for a header no host sends.
inline Parse takeMessage(std::string* buffer, Message* m) {
    if (buffer->size() < HEADER_SIZE) return Parse::Need;
    const char* h = buffer->data();
    uint32_t cmd = le32(h), length = le32(h + 12), magic = le32(h + 20);
    if (magic != (cmd ^ 0xffffffffu) || length > MAX_PAYLOAD) return Parse::Bad;
    if (buffer->size() < HEADER_SIZE + length) return Parse::Need;
    m->command = cmd;
    m->arg0 = le32(h + 4);
    m->arg1 = le32(h + 8);
    m->data.assign(h + HEADER_SIZE, length);
    buffer->erase(0, HEADER_SIZE + length);
    return Parse::Done;
}

inline std::string shellPacket(ShellPacket id, const std::string& bytes) {
    std::string out(1, static_cast<char>(id));
    putLe32(&out, static_cast<uint32_t>(bytes.size()));
    return out + bytes;
}

inline std::string syncPacket(uint32_t id, uint32_t value, const std::string& bytes = std::string()) {
    std::string out;
    putLe32(&out, id);
    putLe32(&out, value);
    return out + bytes;
}

// A host service's answer: "OKAY", or "FAIL" with four hex digits of length and the message.
inline std::string hostStatus(const std::string& failure) {
    if (failure.empty()) return "OKAY";
    char len[20];
    std::snprintf(len, sizeof len, "%04zx", failure.size());
    return "FAIL" + std::string(len) + failure;
}

}  // namespace adb
}  // namespace vhandset
