// Control of the virtual handset's test driver (module "virelkan", device /dev/virelkan), for
// tests. Its inputs live in files of the root (virtual/test_driver, gpio, i2c, keypad) so that
// other processes can set them too; every request it answers is recorded under "driver".
#pragma once
#include <cstdint>

namespace vhandset {
namespace driver {

// Whether module "virelkan" is loaded (listed in the handset's /proc/modules).
bool loaded();
// Whether a descriptor of /dev/virelkan handed out in this process is still open.
bool deviceHeldOpen();
// false: loading still succeeds, but /dev/virelkan does not appear.
void setNodeAppears(bool appears);
// The level an input line reads; also makes the line exist.
void setGpioLevel(int gpio, int level);
void setI2cRegister(int bus, int addr, int reg, int value);
void setKeyGio(int code, int gio);
// Marks the module loaded as if an earlier process had left it so (its node appears too).
void markLoaded();

}  // namespace driver
}  // namespace vhandset
