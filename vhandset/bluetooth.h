// Control of the virtual handset's Bluetooth stack (the "bluetooth" module): the devices it finds
// and its faults, all in virtual/bluetooth, read on every request:
//   device ADDRESS RSSI AT_MS NAME   a device reported AT_MS after discovery starts (a line twice
//                                    is a device reported twice); ADDRESS "-" sends a report with
//                                    no address, NAME "-" one with no name
//   init_status N        init answers N (5: the stack's "done"; other non-zero: failure)
//   no_interface 1       the device hands out no stack interface
//   enable_status N      enable answers N; non-zero: the adapter stays off
//   enable_silent 1      enable is accepted, but the adapter never reports state on
//   disable_status N     disable answers N
//   enable_ms N          the adapter reports state on N ms after enable
// start_discovery answers "busy" while a discovery runs, and "not ready" while the adapter is off;
// so does disable while the adapter is off.
//   discovery_ms N       a discovery stops N ms after it started; later devices are not found
// Requests and the callbacks delivered are recorded as kind "bluetooth" ("init 0", "enable 0",
// "start_discovery", "callback adapter_state 1", "callback discovery_state 1",
// "callback device_found 00:11:22:33:44:55 Headset", "callback discovery_state 0", ...).
#pragma once

namespace vhandset {
namespace bluetooth {

constexpr const char* CONTROL_FILE = "/virtual/bluetooth";
constexpr const char* KIND = "bluetooth";
constexpr int DEFAULT_ENABLE_MS = 80;
constexpr int DEFAULT_DISCOVERY_MS = 1200;
constexpr int MAX_DELAY_MS = 60 * 1000;  // enable_ms, discovery_ms and AT_MS
constexpr int DISCOVERY_START_MS = 30;  // from start_discovery to "started"
constexpr int STOP_MS = 20;             // from disable or cancel to "stopped" and "off"

}  // namespace bluetooth
}  // namespace vhandset
