// Control of the virtual handset's input event devices (/dev/input/eventN), for tests and other
// processes: press keys, write raw events or bytes, add devices. Each node's events pass through
// a FIFO at virtual/input/eventN in the root, so a writer in any process reaches the reader.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace vhandset {
namespace input {

constexpr uint16_t EV_SYN = 0;
constexpr uint16_t EV_KEY = 1;
constexpr size_t EVENT_SIZE = 16;  // a 32-bit kernel's struct input_event

struct Event {
    uint16_t type;
    uint16_t code;
    int32_t value;
};

// 16-byte records: seconds, microseconds (32-bit each), type, code, value; little-endian.
std::vector<uint8_t> encode(const std::vector<Event>& events);

// Writes into the node's FIFO in one write. false when no one holds the node open (the events
// would be lost, as on a handset) or the node does not exist.
bool writeBytes(const char* node, const std::vector<uint8_t>& bytes);
bool writeEvents(const char* node, const std::vector<Event>& events);
// Press, sync, release, sync of one key, as one batch.
bool pressKey(const char* node, uint16_t code);
// Waits until someone holds the node open, at most timeoutMs.
bool waitOpened(const char* node, int timeoutMs);

// Adds /dev/input/eventN with the device name the kernel shows in sysfs.
void addDevice(int n, const char* name);
// Opening /dev/input/eventN fails with EACCES ("eventN open_fails" in virtual/input_faults).
void setOpenFails(int n, bool fails);
// A device without a name: its sysfs name goes, and EVIOCGNAME fails with ENOENT as the kernel's does.
void removeName(int n);
// Removes the node and its sysfs entry.
void removeDevice(int n);

}  // namespace input
}  // namespace vhandset
