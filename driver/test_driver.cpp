// The test driver interface: counted load/unload of the module and its ioctl requests.
#include "driver/test_driver.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

#include "core/le_bytes.h"
#include "core/never_destroyed.h"
#include "core/trace.h"
#include "platform/handset_io.h"

namespace {

// Shares one loaded kernel module and one open device among the callers. The first drvOpen loads
// the module and opens its device, later ones only count, and the drvClose that uses up the count
// undoes both. In between, each wrapper takes the lock, checks that the device is open, builds its
// record or value and issues one ioctl. Callers must therefore hold a reference around their
// requests. The helpers in this namespace take no lock themselves and rely on the caller's.
constexpr useconds_t LOAD_SETTLE_US = 100000;
constexpr useconds_t CLOSE_SETTLE_US = 100000;
constexpr useconds_t UNLOAD_RETRY_US = 500000;
// With the pause of 500 ms after each busy answer, an unload can take 5 seconds, during which the
// lock is held and every other driver call waits.
constexpr int UNLOAD_ATTEMPTS = 10;
constexpr unsigned UNLOAD_FLAGS = O_NONBLOCK | O_EXCL;  // 0x880
constexpr uint16_t KEY_VOLUMEUP = 115;

// Record sizes and offsets as the module reads them; built byte by byte so that the layout
// is the same whatever the host's alignment and word size.
constexpr size_t I2C_XFER_SIZE = 26;
// Bytes that no offset names, such as 1 and 8, stay zero because the records start zeroed.
constexpr size_t I2C_BUS = 0, I2C_ADDR = 2, I2C_REG = 4, I2C_RD_LEN = 6, I2C_WR_LEN = 9,
                 I2C_DATA = 10;
constexpr uint8_t I2C_RD_LEN_VALUE = 8, I2C_WR_LEN_VALUE = 4;
constexpr size_t GPIO_CTL_SIZE = 8;
constexpr size_t GPIO_NUM = 0, GPIO_DIR = 2, GPIO_LEVEL = 3, GPIO_RES4 = 4, GPIO_RES6 = 6;
constexpr size_t KPD_INFO_SIZE = 8;
constexpr size_t KPD_CODE = 0, KPD_W2 = 2, KPD_W4 = 4, KPD_GIO = 6;

// The size of the record sits in bits 16 to 29 of a request number: 0xC01A4100 >> 16 is 0xC01A,
// and masked with 0x3FFF that leaves 0x1A, or 26.
static_assert(((DRV_IOC_I2C_READ >> 16) & 0x3FFF) == I2C_XFER_SIZE, "I2cXfer size in its request");
static_assert(((DRV_IOC_GIO_DIR >> 16) & 0x3FFF) == GPIO_CTL_SIZE, "GpioCtl size in its request");
static_assert(((DRV_IOC_KPD_INFO >> 16) & 0x3FFF) == KPD_INFO_SIZE, "KpdInfo size in its request");
// Each request number is what the kernel's _IOC makes of its direction, number and record.
constexpr unsigned DRV_IOC_TYPE = 'A';
static_assert(DRV_IOC_I2C_READ == _IOC(_IOC_READ | _IOC_WRITE, DRV_IOC_TYPE, 0x00, I2C_XFER_SIZE), "I2C read");
static_assert(DRV_IOC_GIO_DIR == _IOC(_IOC_READ | _IOC_WRITE, DRV_IOC_TYPE, 0x10, GPIO_CTL_SIZE), "GPIO direction");
static_assert(DRV_IOC_GIO_GET == _IOC(_IOC_READ | _IOC_WRITE, DRV_IOC_TYPE, 0x11, GPIO_CTL_SIZE), "GPIO get");
static_assert(DRV_IOC_GIO_SET == _IOC(_IOC_WRITE, DRV_IOC_TYPE, 0x12, GPIO_CTL_SIZE), "GPIO set");
static_assert(DRV_IOC_LCD_DATA == _IOC(_IOC_WRITE, DRV_IOC_TYPE, 0x30, sizeof(uint32_t)), "LCD data");
static_assert(DRV_IOC_MIPI_ON == _IOC(_IOC_WRITE, DRV_IOC_TYPE, 0x31, sizeof(uint32_t)), "MIPI on");
static_assert(DRV_IOC_MIPI_OFF == _IOC(_IOC_WRITE, DRV_IOC_TYPE, 0x32, sizeof(uint32_t)), "MIPI off");
static_assert(DRV_IOC_KPD_INFO == _IOC(_IOC_READ | _IOC_WRITE, DRV_IOC_TYPE, 0x40, KPD_INFO_SIZE), "key info");
static_assert(I2C_DATA + 16 == I2C_XFER_SIZE && GPIO_RES6 < GPIO_CTL_SIZE && KPD_GIO + 2 == KPD_INFO_SIZE,
              "every field lies inside its record");

// Guards the descriptor and the count: the input thread issues key requests while the loop's
// thread may open or close the device. Held across a whole load or unload, so a request never
// sees a descriptor that is being closed.
NeverDestroyed<std::mutex> sDrvLock;  // never destroyed: see the input thread at exit
// drvFd is a descriptor exactly while drvOpenCount is 1 or more; when it is -1 the count is 0 or
// below. Change the two together under the lock.
int drvFd = -1;
int drvOpenCount = 0;

// Issues one request on the open device; the caller holds sDrvLock and has checked drvFd.
int request(const char* who, unsigned long req, void* arg) {
    int r = platform::ioctl(drvFd, req, arg);
    if (r < 0) LOGE("%s(): ioctl error: %s\n", who, std::strerror(errno));
    return r;
}

// Passes the number itself as the ioctl argument, where request() passes the address of a record.
int requestValue(const char* who, unsigned long req, unsigned long value) {
    int r = platform::ioctl(drvFd, req, value);
    if (r < 0) LOGE("%s(): ioctl error: %s\n", who, std::strerror(errno));
    return r;
}

// The answer holds only while the caller keeps sDrvLock; once it is released, another thread may
// close the device.
bool opened(const char* who) {
    if (drvFd >= 0) return true;
    LOGE("%s(): uninialize!\n", who);
    return false;
}

int insmod() {
    unsigned size = 0;
    void* image = platform::load_file(DRV_MODULE_PATH, &size);
    if (image == nullptr) {
        LOGE("%s(): load file '%s' fail: %s\n", __func__, DRV_MODULE_PATH, std::strerror(errno));
        return -1;
    }
    int r = platform::init_module(image, size, "");
    // Saved at once, because free() may change errno before the message is built.
    int saved = errno;
    std::free(image);
    if (r < 0) {
        LOGE("%s(): init_module '%s' fail: %s\n", __func__, DRV_MODULE_PATH, std::strerror(saved));
        return -1;
    }
    return 0;
}

// O_NONBLOCK makes the kernel answer EAGAIN at once while the module is still in use, so only that
// error is worth another try; other errors end the loop.
int rmmod() {
    int r = -1;
    int err = 0;
    for (int attempt = 0; attempt < UNLOAD_ATTEMPTS; ++attempt) {
        r = platform::delete_module(DRV_MODULE_NAME, UNLOAD_FLAGS);
        err = errno;
        if (r == 0 || err != EAGAIN) break;
        usleep(UNLOAD_RETRY_US);
    }
    if (r != 0)
        LOGE("%s(): Unable to unload driver module \"%s\": %s\n", __func__, DRV_MODULE_NAME,
             std::strerror(err));
    return r;
}

}  // namespace

// The lock is not recursive, so code that already holds it must not call this or any other drv
// function.
int drvOpen() {
    std::lock_guard<std::mutex> lock(*sDrvLock);
    if (drvFd >= 0) {
        ++drvOpenCount;
        LOGD("%s(): already opened: cnt = %d\n", __func__, drvOpenCount);
        return 0;
    }
    if (insmod() < 0) {
        LOGE("%s(): install driver '%s' error!\n", __func__, DRV_MODULE_PATH);
        return -1;
    }
    // Gives the device node time to appear after the load; the open below is tried only once.
    usleep(LOAD_SETTLE_US);
    drvFd = platform::open(DRV_DEVICE_PATH, O_RDWR);
    if (drvFd < 0) {
        LOGE("%s(): open '%s' error: %s\n", __func__, DRV_DEVICE_PATH, std::strerror(errno));
        // Takes the module out again so that the next drvOpen can start with a fresh load.
        rmmod();
        return -2;
    }
    // Set rather than incremented: a drvClose that follows a failed drvOpen leaves the count below
    // 0, and adding 1 to -1 would give 0 for an open device.
    drvOpenCount = 1;
    return 0;
}

// Returns 0 even when the unload fails; rmmod only logs that.
int drvClose() {
    std::lock_guard<std::mutex> lock(*sDrvLock);
    FUN_ENTER();
    LOGD("%s(): open count = %d\n", __func__, drvOpenCount);
    if (--drvOpenCount <= 0) {
        if (drvFd >= 0) {
            ::close(drvFd);
            // From here the wrappers refuse with -1 instead of using a closed number.
            drvFd = -1;
            usleep(CLOSE_SETTLE_US);
        }
        rmmod();
    }
    FUN_EXIT();
    return 0;
}

DrvState drvState() {
    std::lock_guard<std::mutex> lock(*sDrvLock);
    return DrvState{drvFd, drvOpenCount};
}

void drvReset_for_testing() {
    std::lock_guard<std::mutex> lock(*sDrvLock);
    if (drvFd >= 0) ::close(drvFd);
    drvFd = -1;
    drvOpenCount = 0;
}

// The record goes both ways: the module reads the address fields from it and leaves the data at
// offset 10. For bus 1, address 0x48 and register 0x10, those values go to offsets 0, 2 and 4.
int drvI2CRead(uint8_t bus, uint16_t addr, uint16_t reg, uint8_t* value) {
    std::lock_guard<std::mutex> lock(*sDrvLock);
    if (!opened(__func__)) return -1;
    uint8_t rec[I2C_XFER_SIZE] = {};
    rec[I2C_BUS] = bus;
    leWrite16(rec + I2C_ADDR, addr);
    leWrite16(rec + I2C_REG, reg);
    rec[I2C_RD_LEN] = I2C_RD_LEN_VALUE;
    rec[I2C_WR_LEN] = I2C_WR_LEN_VALUE;
    rec[I2C_DATA] = 0;
    rec[I2C_DATA + 1] = 0;
    int r = request(__func__, DRV_IOC_I2C_READ, rec);
    LOGD("%s(): data = 0x%x, 0x%x\n", __func__, rec[I2C_DATA], rec[I2C_DATA + 1]);
    // Copied even when the request failed, so the caller must test the return value before using
    // it.
    if (value) *value = rec[I2C_DATA];
    return r;
}

int drvGIODir(uint16_t gpio, uint8_t dir) {
    std::lock_guard<std::mutex> lock(*sDrvLock);
    if (!opened(__func__)) return -1;
    uint8_t rec[GPIO_CTL_SIZE] = {};
    leWrite16(rec + GPIO_NUM, gpio);
    rec[GPIO_DIR] = dir;
    rec[GPIO_LEVEL] = 0;
    rec[GPIO_RES4] = 0;
    rec[GPIO_RES6] = 0;
    return request(__func__, DRV_IOC_GIO_DIR, rec);
}

// The level comes back in byte 3 of the same record, and as in drvI2CRead it counts only if the
// result is not negative.
int drvGIOGet(uint16_t gpio, uint8_t* level) {
    std::lock_guard<std::mutex> lock(*sDrvLock);
    if (!opened(__func__)) return -1;
    uint8_t rec[GPIO_CTL_SIZE] = {};
    leWrite16(rec + GPIO_NUM, gpio);
    int r = request(__func__, DRV_IOC_GIO_GET, rec);
    if (level) *level = rec[GPIO_LEVEL];
    return r;
}

// Leaves the direction byte 0 and does not make the pin an output; testGpio calls drvGIODir first
// for that.
int drvGIOSet(uint16_t gpio, uint8_t level) {
    std::lock_guard<std::mutex> lock(*sDrvLock);
    if (!opened(__func__)) return -1;
    uint8_t rec[GPIO_CTL_SIZE] = {};
    leWrite16(rec + GPIO_NUM, gpio);
    rec[GPIO_LEVEL] = level;
    return request(__func__, DRV_IOC_GIO_SET, rec);
}

int drvLcdSendData(uint32_t value) {
    std::lock_guard<std::mutex> lock(*sDrvLock);
    if (!opened(__func__)) return -1;
    return requestValue(__func__, DRV_IOC_LCD_DATA, value);
}

int drvLcd_mipi_on() {
    std::lock_guard<std::mutex> lock(*sDrvLock);
    if (!opened(__func__)) return -1;
    return requestValue(__func__, DRV_IOC_MIPI_ON, 0);
}

int drvLcd_mipi_off() {
    std::lock_guard<std::mutex> lock(*sDrvLock);
    if (!opened(__func__)) return -1;
    return requestValue(__func__, DRV_IOC_MIPI_OFF, 0);
}

// Only gio comes from the module. The row is decided here, 1 for code 115 and 0 for other codes,
// and the column is 0. With no device open the outputs are left untouched.
int drvGetKpdInfo(uint16_t code, int16_t* row, int16_t* col, int16_t* gio) {
    std::lock_guard<std::mutex> lock(*sDrvLock);
    if (!opened(__func__)) return -1;
    uint8_t rec[KPD_INFO_SIZE] = {};
    leWrite16(rec + KPD_CODE, code);
    leWrite16(rec + KPD_W2, 0);
    leWrite16(rec + KPD_W4, 0);
    leWrite16(rec + KPD_GIO, 0);
    int r = request(__func__, DRV_IOC_KPD_INFO, rec);
    if (row) *row = code == KEY_VOLUMEUP ? 1 : 0;
    if (col) *col = 0;
    // The cast keeps the sign: 0xFFFF becomes -1.
    if (gio) *gio = static_cast<int16_t>(leRead16(rec + KPD_GIO));
    return r;
}
