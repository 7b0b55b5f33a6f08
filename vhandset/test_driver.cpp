// The test driver on the virtual handset: module load and unload, /dev/virelkan, and a model
// of the hardware behind its eight requests (GPIO lines, I2C devices, LCD, keypad lines).
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <chrono>
#include <thread>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/handset_io.h"
#include "vhandset/test_driver.h"
#include "vhandset/handset.h"
#include "vhandset/settings.h"

namespace {

// Plays the kernel's part for the module and its device node. init_module and delete_module edit
// the module list through setLoaded, which also makes or removes the node; the registered
// TestDriverDevice opens that node and answers ioctls from the table files. Those files are read
// again for each request, while line directions, open peers and the load count are process state
// under sLock. The functions in vhandset::driver append to the same files or query that state.
constexpr const char* kModuleName = "virelkan";
constexpr const char* kImageMarker = "VIRELKAN-TEST-DRIVER";
constexpr const char* kModulesFile = "/proc/modules";
constexpr const char* kModulesLine = "virelkan 16384 0 - Live 0x0000000000000000\n";
constexpr const char* kDevicePath = "/dev/virelkan";
constexpr const char* kNodeText = "test driver device node stand-in: opened through the virtual handset\n";
constexpr const char* kSettingsFile = "/virtual/test_driver";
constexpr const char* kGpioFile = "/virtual/gpio";
constexpr const char* kI2cFile = "/virtual/i2c";
constexpr const char* kKeypadFile = "/virtual/keypad";
constexpr const char* kRecordKind = "driver";
constexpr long long kNodeDelayMaxMs = 60 * 1000;

// A request number packs direction (bits 30-31), record size (16-29), type (8-15) and number
// (0-7): 0xC01A4100 is read and write, 0x1A = 26 bytes, 'A', 0x00.
constexpr unsigned long kI2cRead = 0xC01A4100;
constexpr unsigned long kGioDir = 0xC0084110;
constexpr unsigned long kGioGet = 0xC0084111;
constexpr unsigned long kGioSet = 0x40084112;
constexpr unsigned long kLcdData = 0x40044130;
constexpr unsigned long kMipiOn = 0x40044131;
constexpr unsigned long kMipiOff = 0x40044132;
constexpr unsigned long kKpdInfo = 0xC0084140;
// Numbered independently of the agent: both are checked against the kernel's _IOC.
static_assert(kI2cRead == _IOC(_IOC_READ | _IOC_WRITE, 'A', 0x00, 26) && kGioDir == _IOC(_IOC_READ | _IOC_WRITE, 'A', 0x10, 8) &&
                  kGioGet == _IOC(_IOC_READ | _IOC_WRITE, 'A', 0x11, 8) && kGioSet == _IOC(_IOC_WRITE, 'A', 0x12, 8) &&
                  kLcdData == _IOC(_IOC_WRITE, 'A', 0x30, 4) && kMipiOn == _IOC(_IOC_WRITE, 'A', 0x31, 4) &&
                  kMipiOff == _IOC(_IOC_WRITE, 'A', 0x32, 4) && kKpdInfo == _IOC(_IOC_READ | _IOC_WRITE, 'A', 0x40, 8),
              "the test driver's request numbers");

// What the agent has set on a GPIO line. It starts as an input; the level an input reads comes
// from the gpio table and is not kept here.
struct Line {
    bool output = false;
    int driven = 0;
};

// What each column of a table file holds, and its range.
struct Column {
    const char* what;
    long long min, max;
};
// The column order is the index order of a row: row[0] is the GPIO number and row[1] the level.
// The array's length sets how many numbers table() demands per row.
const Column kGpioColumns[] = {{"GPIO number", 0, 0xFFFF}, {"level", 0, 1}};
const Column kI2cColumns[] = {{"bus", 0, 0xFF}, {"address", 0, 0xFFFF}, {"register", 0, 0xFFFF}, {"value", 0, 0xFF}};
const Column kKeypadColumns[] = {{"key code", 0, 0xFFFF}, {"gio", 0, 0xFFFF}};

// Never destroyed: the agent's input thread may ask for key lines while the process exits.
std::mutex& sLock = *new std::mutex;
auto& sPeers = *new std::vector<int>;        // our ends of the socketpairs: POLLHUP once closed
auto& sLines = *new std::map<int, Line>;     // direction and driven level per GPIO line
bool sMipiOn = false;
bool sStartSeen = false;  // whether this process has applied "already_loaded" yet
unsigned sLoadCount = 0;  // numbers the loads, so that a late node never appears for an old one

// Returns the process to its starting state for the next handset. Raising the load count makes a
// node thread that is still asleep give up, and clearing sStartSeen lets "already_loaded" apply
// again.
const vhandset::ResetHook sReset([] {
    std::lock_guard<std::mutex> lock(sLock);
    for (int fd : sPeers) ::close(fd);
    sPeers.clear();
    sLines.clear();
    sMipiOn = false;
    sStartSeen = false;
    ++sLoadCount;
});

const char* errName(int err) {
    switch (err) {
    case 0: return "0";
    case ENOENT: return "ENOENT";
    case EEXIST: return "EEXIST";
    case EAGAIN: return "EAGAIN";
    case ENOEXEC: return "ENOEXEC";
    case ENXIO: return "ENXIO";
    case EINVAL: return "EINVAL";
    case EPERM: return "EPERM";
    case ENOTTY: return "ENOTTY";
    case EFAULT: return "EFAULT";
    default: return "E?";
    }
}

int fail(int err) {
    errno = err;
    return -1;
}

// The rows of a table file: numbers in C form, one per column, each checked against its range;
// a row that holds a bad number is reported and left out.
template <size_t N>
std::vector<std::vector<long>> table(const char* file, const Column (&columns)[N]) {
    std::vector<std::vector<long>> rows;
    for (const auto& line : vhandset::settingLines(file)) {
        // Words beyond the Nth are ignored; too few drop the row.
        if (line.words.size() < N) {
            vhandset::settingError(file, line.number, "a row holds " + std::to_string(N) + " numbers");
            continue;
        }
        std::vector<long> row;
        for (size_t i = 0; i < N; ++i) {
            long v;
            if (!vhandset::settingNumber(file, line.number, line.words[i], columns[i].what, columns[i].min,
                                         columns[i].max, &v, true))
                break;
            row.push_back(v);
        }
        // A bad number broke out of the loop above and left the row short, so this size test is
        // what drops it. Callers can index all N columns without checking.
        if (row.size() == N) rows.push_back(row);
    }
    return rows;
}

// Rewrites the whole file with one more line. The newline is added first when the last line lacks
// one; otherwise "5 1" and "6 0" would merge into "5 16 0".
void appendLine(const char* file, const std::string& line) {
    std::string content;
    vhandset::readFile(file, &content);
    if (!content.empty() && content.back() != '\n') content += '\n';
    vhandset::writeFile(file, content + line + "\n");
}

// The last value given for key in the settings file, and its line; "" when none.
std::string setting(const char* key, int* lineNumber = nullptr) {
    std::string value;
    for (const auto& line : vhandset::settingLines(kSettingsFile)) {
        if (line.words.size() >= 2 && line.words[0] == key) {
            // No break here: a later line overrides an earlier one, which lets the setters simply
            // append.
            value = line.words[1];
            if (lineNumber) *lineNumber = line.number;
        }
    }
    return value;
}

// No setting, or one that settingNumber rejects, means no delay. The line number from setting() is
// needed for the report.
long long nodeDelayMs() {
    int line = 0;
    std::string value = setting("device_node_delay_ms", &line);
    long long ms = 0;
    if (value.empty() || !vhandset::settingNumber(kSettingsFile, line, value, "delay", 0, kNodeDelayMaxMs, &ms))
        return 0;
    return ms;
}

void setLoaded(bool loaded);

// "already_loaded 1": each process that starts on this handset finds the module loaded, as if an
// earlier agent had left it so (sLock held).
void applyStart() {
    if (sStartSeen) return;
    sStartSeen = true;
    std::string content;
    if (setting("already_loaded") == "1") {
        vhandset::readFile(kModulesFile, &content);
        // The name must begin a line and be followed by a blank, so "virelkan2 ..." or a mention
        // later in a line does not count as loaded.
        if (content.find(std::string(kModuleName) + " ") != 0 &&
            content.find(std::string("\n") + kModuleName + " ") == std::string::npos) {
            vhandset::record(kRecordKind, "already loaded at start");
            setLoaded(true);
        }
    }
}

// Call with sLock held. This is more than a query: the first call in a process may itself load the
// module through applyStart, so every caller sees "already_loaded" take effect before it gets an
// answer.
bool isLoaded() {
    applyStart();
    std::string content;
    if (!vhandset::readFile(kModulesFile, &content)) return false;
    return content.find(std::string(kModuleName) + " ") == 0 ||
           content.find(std::string("\n") + kModuleName + " ") != std::string::npos;
}

// Call with sLock held. Existing entries of the module are left out of the rewritten list before
// one is added, so loading twice cannot list it twice.
void setLoaded(bool loaded) {
    std::string out;
    for (const auto& line : vhandset::readLines(kModulesFile))
        if (line.compare(0, std::strlen(kModuleName) + 1, std::string(kModuleName) + " ") != 0)
            out += line + "\n";
    if (loaded) out += kModulesLine;
    vhandset::writeFile(kModulesFile, out);
    // Counts unloads as well as loads, so either one outdates a node thread started earlier.
    ++sLoadCount;
    long long delayMs = loaded ? nodeDelayMs() : 0;
    // With no delay the node is written before this returns, so the agent can open it as soon as
    // init_module succeeds.
    if (loaded && setting("device_node") != "missing" && delayMs == 0) {
        vhandset::writeFile(kDevicePath, kNodeText);
    } else if (loaded && setting("device_node") != "missing") {
        // The node appears a while after the load, as when the device manager makes it.
        unsigned load = sLoadCount;
        // The thread sleeps without the lock and then compares its own number with the current
        // one. Load (1), unload (2), load (3): the first thread wakes with 1, finds 3 and leaves
        // the node to the third.
        std::thread([load, delayMs] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            std::lock_guard<std::mutex> lock(sLock);
            if (load != sLoadCount) return;  // unloaded, loaded again or another handset since
            vhandset::writeFile(kDevicePath, kNodeText);
            vhandset::record(kRecordKind, "node %s appears", kDevicePath);
        }).detach();
    }
    // The result is not checked, since a node that was set missing or is still delayed has no file
    // to remove.
    if (!loaded) ::unlink(vhandset::hostPath(kDevicePath).c_str());
}

// Forgets the ends whose agent side has been closed; true while any is still open.
bool heldOpen() {
    // Call with sLock held. The list is rebuilt from the ends still in use, so closed ones are
    // also cleaned up by asking.
    std::vector<int> live;
    for (int fd : sPeers) {
        struct pollfd p = {fd, POLLIN, 0};
        // A timeout of 0 asks without waiting. poll reports POLLHUP without being asked for it;
        // pending data alone also makes the result positive, so revents has to be looked at.
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) {
            ::close(fd);
            continue;
        }
        live.push_back(fd);
    }
    sPeers.swap(live);
    return !sPeers.empty();
}

// Bytes 0x0A, 0x1F become "0A 1F". Each piece is at most a blank, two digits and the NUL, which
// fills b exactly.
std::string hex(const uint8_t* p, size_t n) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", p[i]);
        out += b;
    }
    return out;
}

// Low byte first: bytes 34 12 give 0x1234.
uint16_t get16(const uint8_t* rec, size_t off) { return static_cast<uint16_t>(rec[off] | (rec[off + 1] << 8)); }

// The last row for the line gives its level, so an appended row replaces earlier ones. inputLevel
// is left alone when the line is not listed.
bool gpioExists(int gpio, int* inputLevel) {
    bool found = false;
    for (const auto& row : table(kGpioFile, kGpioColumns)) {
        if (row[0] == gpio) {
            found = true;
            *inputLevel = static_cast<int>(row[1]);
        }
    }
    return found;
}

// One request on a record; returns 0 or an errno.
int recordRequest(unsigned long request, uint8_t* rec) {
    switch (request) {
    case kI2cRead: {
        // The record holds the bus in byte 0, the address in bytes 2-3 and the register in bytes
        // 4-5; the value read goes back in byte 10.
        int bus = rec[0], addr = get16(rec, 2), reg = get16(rec, 4);
        bool present = false;
        int value = 0;
        for (const auto& row : table(kI2cFile, kI2cColumns)) {
            if (row[0] != bus || row[1] != addr) continue;
            // Any row with this bus and address makes the device exist. A register without a row
            // then reads 0, and ENXIO is kept for a device with no rows at all.
            present = true;
            if (row[2] == reg) value = static_cast<int>(row[3]);
        }
        if (!present) return ENXIO;
        rec[10] = static_cast<uint8_t>(value);
        return 0;
    }
    case kGioDir: case kGioGet: case kGioSet: {
        int gpio = get16(rec, 0), input = 0;
        if (!gpioExists(gpio, &input)) return EINVAL;
        // The first request on a listed line creates its entry as an input with driven level 0.
        Line& line = sLines[gpio];
        if (request == kGioDir) {
            line.output = rec[2] != 0;
        } else if (request == kGioGet) {
            // An output reads back what was last driven, whatever the table says; an input reads
            // the table. A line listed with level 1 reads 1, but 0 once it is made an output and
            // nothing has been driven.
            rec[3] = static_cast<uint8_t>(line.output ? line.driven : input);
        } else {
            if (!line.output) return EPERM;  // an input line is not driven
            // Any nonzero byte drives 1. The level is kept when the direction changes, so a line
            // turned to input and back still has it.
            line.driven = rec[3] != 0;
        }
        return 0;
    }
    case kKpdInfo: {
        int code = get16(rec, 0);
        for (const auto& row : table(kKeypadFile, kKeypadColumns)) {
            if (row[0] == code) {
                // The gio goes back low byte first: 0x0123 puts 0x23 in byte 6 and 0x01 in byte 7.
                rec[6] = static_cast<uint8_t>(row[1]);
                rec[7] = static_cast<uint8_t>(row[1] >> 8);
                return 0;
            }
        }
        return EINVAL;
    }
    default:
        return ENOTTY;
    }
}

// The size field of the request number: 0xC0084110 gives 8.
size_t recordSize(unsigned long request) { return (request >> 16) & 0x3FFF; }

class TestDriverDevice : public vhandset::Device {
public:
    // The descriptor handed out is one end of a socketpair, so it can be polled and closed like a
    // real one; the other end stays in sPeers and tells heldOpen when the agent's side has closed.
    // The node's file must exist, so opening fails with ENOENT until a delayed node appears.
    int open(const char* handsetPath, const std::string& hostFile, int flags) override {
        struct ::stat st;
        if (std::strcmp(handsetPath, kDevicePath) != 0 || ::stat(hostFile.c_str(), &st) != 0) {
            vhandset::record(kRecordKind, "open %s -> ENOENT", handsetPath);
            return fail(ENOENT);
        }
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return -1;
        {
            std::lock_guard<std::mutex> lock(sLock);
            sPeers.push_back(fds[1]);
        }
        vhandset::record(kRecordKind, "open %s -> 0", handsetPath);
        return fds[0];
    }

    int ioctl(int fd, const char* handsetPath, unsigned long request, uintptr_t arg) override {
        std::lock_guard<std::mutex> lock(sLock);
        int err = 0;
        std::string in;
        // These three carry their value in arg itself, while for the others arg is the address of
        // a record. Treating them alike would read memory at the value.
        if (request == kLcdData || request == kMipiOn || request == kMipiOff) {
            char v[32];
            std::snprintf(v, sizeof v, "value 0x%08lX", static_cast<unsigned long>(arg));
            in = v;
            if (request == kLcdData) {
                // the value itself is the data: nothing to read behind it
            } else if (arg != 0) {
                // Both MIPI requests accept only 0 as their value.
                err = EINVAL;
            } else {
                sMipiOn = request == kMipiOn;
            }
        } else if (recordSize(request) == 0 || arg == 0) {
            // A null arg is EFAULT even for a request without a size; a request without a size but
            // with an arg is ENOTTY.
            err = arg == 0 ? EFAULT : ENOTTY;
        } else {
            uint8_t* rec = reinterpret_cast<uint8_t*>(arg);
            in = hex(rec, recordSize(request));
            // The record's bytes were turned to text just before, because recordRequest writes its
            // answer into the same buffer. The log therefore shows what was passed in.
            err = recordRequest(request, rec);
        }
        vhandset::record(kRecordKind, "ioctl 0x%08lX %s -> %s", request, in.c_str(), errName(err));
        // errno is set after the recording, so nothing done while recording can overwrite it.
        return err ? fail(err) : 0;
    }
};

TestDriverDevice sDevice;
const vhandset::DeviceRegistrar sRegistrar(kDevicePath, &sDevice);

}  // namespace

namespace platform {

// The checks run in order: null pointers, then the marker at the start of the image, then the load
// state. The size is compared first so that memcmp never reads past a short image. With
// "already_loaded 1" the first good image is refused with EEXIST, as isLoaded applies that
// setting.
int init_module(const void* image, unsigned long size, const char* params) {
    std::lock_guard<std::mutex> lock(sLock);
    size_t markerLen = std::strlen(kImageMarker);
    int err = 0;
    if (image == nullptr || params == nullptr) err = EFAULT;
    else if (size < markerLen || std::memcmp(image, kImageMarker, markerLen) != 0) err = ENOEXEC;
    else if (isLoaded()) err = EEXIST;
    if (!err) setLoaded(true);
    vhandset::record(kRecordKind, "init_module %lu bytes \"%s\" -> %s", size, params ? params : "", errName(err));
    return err ? fail(err) : 0;
}

// A wrong name or a module not loaded is ENOENT before open descriptors are looked at. A
// descriptor still open gives EAGAIN and leaves list and node untouched; closing it lets the next
// call succeed.
int delete_module(const char* name, unsigned int flags) {
    std::lock_guard<std::mutex> lock(sLock);
    int err = 0;
    if (name == nullptr || std::strcmp(name, kModuleName) != 0 || !isLoaded()) err = ENOENT;
    else if (heldOpen()) err = EAGAIN;  // in use; with or without O_NONBLOCK we never wait
    if (!err) setLoaded(false);
    vhandset::record(kRecordKind, "delete_module %s 0x%X -> %s", name ? name : "", flags, errName(err));
    return err ? fail(err) : 0;
}

}  // namespace platform

namespace vhandset {
namespace driver {

bool loaded() {
    std::lock_guard<std::mutex> lock(sLock);
    return isLoaded();
}

bool deviceHeldOpen() {
    std::lock_guard<std::mutex> lock(sLock);
    return heldOpen();
}

// Read when the module is loaded, so a node already there stays until the next unload.
void setNodeAppears(bool appears) {
    appendLine(kSettingsFile, std::string("device_node ") + (appears ? "appears" : "missing"));
}

void setNodeDelayMs(int ms) { appendLine(kSettingsFile, "device_node_delay_ms " + std::to_string(ms)); }

void setAlreadyLoaded(bool loaded) { appendLine(kSettingsFile, std::string("already_loaded ") + (loaded ? "1" : "0")); }

void setGpioLevel(int gpio, int level) {
    appendLine(kGpioFile, std::to_string(gpio) + " " + std::to_string(level));
}

void setI2cRegister(int bus, int addr, int reg, int value) {
    char line[64];
    // Hexadecimal is fine here because table() reads numbers in C form: 1, 0x50, 0xF, 0xAB becomes
    // "1 0x50 0xF 0xAB".
    std::snprintf(line, sizeof line, "%d 0x%X 0x%X 0x%X", bus, addr, reg, value);
    appendLine(kI2cFile, line);
}

void setKeyGio(int code, int gio) {
    appendLine(kKeypadFile, std::to_string(code) + " " + std::to_string(gio));
}

void markLoaded() {
    std::lock_guard<std::mutex> lock(sLock);
    // Loading again would raise the load count and so cancel a delayed node that is still to come.
    if (!isLoaded()) setLoaded(true);
}

}  // namespace driver
}  // namespace vhandset
