// The agent's side of its kernel module, the test driver: counted load and unload, and one
// wrapper per ioctl request.
#pragma once
#include <cstdint>

// Request numbers of the test driver (type 'A', Linux _IOC encoding).
constexpr unsigned long DRV_IOC_I2C_READ = 0xC01A4100;  // rw, 26 bytes: I2cXfer
constexpr unsigned long DRV_IOC_GIO_DIR = 0xC0084110;   // rw, 8 bytes: GpioCtl
constexpr unsigned long DRV_IOC_GIO_GET = 0xC0084111;   // rw, 8 bytes: GpioCtl
constexpr unsigned long DRV_IOC_GIO_SET = 0x40084112;   // w, 8 bytes: GpioCtl
constexpr unsigned long DRV_IOC_LCD_DATA = 0x40044130;  // w, the value itself
constexpr unsigned long DRV_IOC_MIPI_ON = 0x40044131;   // w, 0
constexpr unsigned long DRV_IOC_MIPI_OFF = 0x40044132;  // w, 0
constexpr unsigned long DRV_IOC_KPD_INFO = 0xC0084140;  // rw, 8 bytes: KpdInfo

constexpr const char* DRV_MODULE_PATH = "/system/lib/modules/virelkan.ko";
constexpr const char* DRV_MODULE_NAME = "virelkan";
constexpr const char* DRV_DEVICE_PATH = "/dev/virelkan";

// Takes a reference: 0 open (newly or already), -1 module load failed, -2 its device did not open.
int drvOpen();
// Drops a reference; the one that reaches 0 or below closes the device and unloads the module.
int drvClose();

int drvI2CRead(uint8_t bus, uint16_t addr, uint16_t reg, uint8_t* value);
int drvGIODir(uint16_t gpio, uint8_t dir);
int drvGIOGet(uint16_t gpio, uint8_t* level);
int drvGIOSet(uint16_t gpio, uint8_t level);
int drvLcdSendData(uint32_t value);
int drvLcd_mipi_on();
int drvLcd_mipi_off();
// row, col and gio may each be null.
int drvGetKpdInfo(uint16_t code, int16_t* row, int16_t* col, int16_t* gio);

// For tests: the descriptor and reference count as one consistent snapshot.
struct DrvState {
    int fd;
    int openCount;
};
DrvState drvState();
// For tests: no reference and no descriptor, as at process start (the module is not unloaded).
void drvReset_for_testing();
