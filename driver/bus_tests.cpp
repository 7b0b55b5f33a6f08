// GPIO, I2C and LCD test handlers; each takes its own test-driver reference for its work.
#include "driver/bus_tests.h"

#include "core/dispatcher.h"
#include "core/trace.h"
#include "driver/test_driver.h"

namespace {

// Turns test payloads into calls on the shared test driver. Each handler checks the payload length
// before it reads the bytes, then runs its driver calls as one && chain that stops at the first
// failure. The return value is the number of rsp bytes filled, 0 for success without data, or -1.
// The driver reference normally lasts for one request; only the LCD's MIPI commands spread it over
// two.
constexpr uint8_t GPIO_READ = 0;
constexpr uint8_t GPIO_WRITE = 1;
constexpr uint8_t GPIO_NOP = 2;
constexpr uint8_t LCD_DATA = 1;
constexpr uint8_t LCD_NOP = 2;
constexpr uint8_t LCD_MIPI_ON = 0x11;
constexpr uint8_t LCD_MIPI_OFF = 0x12;
// Lengths count the sub-command byte: a read needs it and the GPIO number, a write also the level.
constexpr int GPIO_READ_LEN = 2;
constexpr int GPIO_WRITE_LEN = 3;
constexpr int IIC_LEN = 4;
constexpr int LCD_DATA_LEN = 4;
}  // namespace

int testGpio(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    if (!testPayloadHolds(__func__, dataLen, SUB_CMD_SIZE)) {
        FUN_EXIT();
        return -1;
    }
    LOGI("data[0] = %d\n", data[0]);
    int result = -1;
    switch (data[0]) {
    case GPIO_READ: {
        if (!testPayloadHolds(__func__, dataLen, GPIO_READ_LEN)) break;
        uint8_t level = 0;
        // The pin is made an input before its level is read. GPIO_READ and GPIO_WRITE double as
        // the direction values, 0 and 1.
        if (drvOpen() >= 0 && drvGIODir(data[1], GPIO_READ) >= 0 && drvGIOGet(data[1], &level) >= 0) {
            rsp[0] = level;
            result = 1;
        }
        drvClose();
        break;
    }
    case GPIO_WRITE:
        if (!testPayloadHolds(__func__, dataLen, GPIO_WRITE_LEN)) break;
        if (drvOpen() >= 0 && drvGIODir(data[1], GPIO_WRITE) >= 0 && drvGIOSet(data[1], data[2]) >= 0)
            result = 0;
        drvClose();
        break;
    case GPIO_NOP:
        result = 0;
        break;
    default:
        LOGE("%s(): invalid gpio data[0]\n", __func__);
        break;
    }
    FUN_EXIT();
    return result;
}

// There is no sub-command here: data[0] is already the device address. The payload puts the bus
// third, while drvI2CRead takes it first.
int testIIC(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    if (!testPayloadHolds(__func__, dataLen, IIC_LEN)) {
        FUN_EXIT();
        return -1;
    }
    uint8_t addr = data[0], reg = data[1], bus = data[2], ack = data[3];
    LOGI("addr = %02X, reg = %02X, bus = %02X, ack = %d\n", addr, reg, bus, ack);
    int result = -1;
    uint8_t value = 0;
    if (drvOpen() >= 0 && drvI2CRead(bus, addr, reg, &value) >= 0) {
        rsp[0] = 0;
        rsp[1] = value;
        result = 2;
    }
    drvClose();
    FUN_EXIT();
    return result;
}

int testLCD(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    if (!testPayloadHolds(__func__, dataLen, SUB_CMD_SIZE)) {
        FUN_EXIT();
        return -1;
    }
    LOGI("data[0] = %d\n", data[0]);
    int result = -1;
    switch (data[0]) {
    case LCD_DATA: {
        if (!testPayloadHolds(__func__, dataLen, LCD_DATA_LEN)) break;
        // The value is sent high byte first: 01 12 34 56 gives 0x123456.
        uint32_t value = (static_cast<uint32_t>(data[1]) << 16) | (static_cast<uint32_t>(data[2]) << 8) |
                         data[3];
        if (drvOpen() >= 0 && drvLcdSendData(value) >= 0) result = 0;
        drvClose();
        break;
    }
    case LCD_NOP:
        result = 0;
        break;
    case LCD_MIPI_ON:
        // The reference stays until MIPI is switched off again.
        if (drvOpen() >= 0 && drvLcd_mipi_on() >= 0) result = 0;
        break;
    case LCD_MIPI_OFF:
        // No drvOpen here: this uses the reference that LCD_MIPI_ON kept, and drvClose then drops
        // it. The request must come first, since dropping the last reference closes the device.
        // With no device open the request returns -1.
        if (drvLcd_mipi_off() >= 0) result = 0;
        drvClose();
        break;
    default:
        break;
    }
    FUN_EXIT();
    return result;
}
