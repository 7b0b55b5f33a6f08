// Control of the virtual handset's test driver (module "virelkan", device /dev/virelkan), for
// tests. Its inputs live in files of the root (virtual/test_driver, gpio, i2c, keypad) so that
// other processes can set them too; every request it answers is recorded under "driver". A table
// number out of its column's range is reported with its file and line, and its row left out.
#pragma once
#include <cstdint>

namespace vhandset {
namespace driver {

// Whether module "virelkan" is loaded (listed in the handset's /proc/modules).
bool loaded();
// Whether a descriptor of /dev/virelkan handed out in this process is still open.
bool deviceHeldOpen();
// false: loading still succeeds, but /dev/virelkan does not appear ("device_node missing").
void setNodeAppears(bool appears);
// The node appears ms milliseconds after a load, as when the device manager makes it
// ("device_node_delay_ms N"; the agent waits 100 ms before it opens the node).
void setNodeDelayMs(int ms);
// Every process that starts on this handset finds the module loaded, as if an earlier agent had
// left it so ("already_loaded 1"): the agent's own load is then refused with EEXIST.
void setAlreadyLoaded(bool loaded);
// The level an input line reads; also makes the line exist.
void setGpioLevel(int gpio, int level);
void setI2cRegister(int bus, int addr, int reg, int value);
void setKeyGio(int code, int gio);
// Marks the module loaded as if an earlier process had left it so (its node appears too).
void markLoaded();

}  // namespace driver
}  // namespace vhandset
