// Input event devices on the virtual handset: nodes backed by FIFOs, device names from sysfs,
// and the virtual operator that presses scripted keys after a node is opened.
#include "vhandset/input.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "core/unique_handle.h"
#include "vhandset/handset.h"
#include "vhandset/settings.h"

namespace {

constexpr const char* kNodePrefix = "/dev/input/event";
// The node file itself only marks that a device exists; events travel through a FIFO of the same
// base name here, so /dev/input/event3 uses /virtual/input/event3.
constexpr const char* kFifoDir = "/virtual/input";
constexpr const char* kScriptFile = "/virtual/keypad_script";
// Faults of the nodes, one per line: "NODE open_fails" (opening it fails with EACCES).
constexpr const char* kFaultsFile = "/virtual/input_faults";
constexpr long long kScriptDelayMaxMs = 3600 * 1000;  // the operator presses within the hour
// The largest value the two-byte code field of an event can hold, so a checked code is never cut
// short by encode().
constexpr long long kKeyCodeMax = 0xFFFF;
constexpr const char* kNodeText = "input event node stand-in: opened through the virtual handset\n";
constexpr const char* kRecordKind = "input";
constexpr unsigned long kEvIocGNameBase = 0x80004506;  // EVIOCGNAME with the size field clear
constexpr unsigned long kIocSizeMask = 0x3FFFUL << 16;
// The literals are tied to the kernel's macros, so a platform that packs ioctl numbers differently
// stops the build rather than failing to match requests.
static_assert(kEvIocGNameBase == _IOC(_IOC_READ, 'E', 0x06, 0) && kIocSizeMask == (_IOC_SIZEMASK << _IOC_SIZESHIFT), "the kernel's numbers");
constexpr int kWaitStepMs = 20;

std::string baseName(const char* node) {
    const char* slash = std::strrchr(node, '/');
    return slash ? slash + 1 : node;
}

std::string fifoHostPath(const char* node) {
    return vhandset::hostPath((std::string(kFifoDir) + "/" + baseName(node)).c_str());
}

// The name the kernel shows in sysfs; false for a device without one (no name file).
bool sysName(const char* node, std::string* name) {
    // The name is read from the file at each request, so a change to it shows on descriptors that
    // are already open.
    if (!vhandset::readFile(("/sys/class/input/" + baseName(node) + "/device/name").c_str(), name)) return false;
    while (!name->empty() && (name->back() == '\n' || name->back() == '\r')) name->pop_back();
    return true;
}

bool hasFault(const char* node, const char* fault) {
    for (const auto& line : vhandset::settingLines(kFaultsFile))
        if (line.words.size() >= 2 && line.words[0] == baseName(node) && line.words[1] == fault) return true;
    return false;
}

// Opening without blocking makes a missing reader an immediate failure instead of a wait. A full
// FIFO or a partial write also gives false.
bool writeFifo(const std::string& fifo, const std::vector<uint8_t>& bytes) {
    UniqueFd fd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;  // ENXIO: nobody reads
    return ::write(fd.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
}

// One press is key down, sync, key up, sync: four events of 16 bytes, 64 in all. They go out in a
// single write, small enough for the FIFO to take whole, so presses from different threads do not
// interleave.
std::vector<uint8_t> keyBatch(uint16_t code) {
    using vhandset::input::Event;
    return vhandset::input::encode({Event{vhandset::input::EV_KEY, code, 1}, Event{vhandset::input::EV_SYN, 0, 0},
                               Event{vhandset::input::EV_KEY, code, 0}, Event{vhandset::input::EV_SYN, 0, 0}});
}

// The operator's presses for a node just opened: (delay ms, key code) from the script.
void startOperator(const char* node) {
    std::vector<std::pair<long long, uint16_t>> presses;
    for (const auto& line : vhandset::settingLines(kScriptFile)) {
        if (line.words.size() < 3) {
            vhandset::settingError(kScriptFile, line.number, "a press is NODE DELAY_MS KEY_CODE");
            continue;
        }
        long long delay;
        uint16_t code;
        // Both numbers are checked before the node name is compared, so lines meant for other
        // nodes are parsed too.
        if (vhandset::settingNumber(kScriptFile, line.number, line.words[1], "delay", 0, kScriptDelayMaxMs, &delay) &&
            vhandset::settingNumber(kScriptFile, line.number, line.words[2], "key code", 0, kKeyCodeMax, &code) &&
            line.words[0] == baseName(node))
            presses.emplace_back(delay, code);
    }
    if (presses.empty()) return;
    // The host path is worked out before the thread starts, so a later change of root does not
    // redirect presses still waiting.
    std::string fifo = fifoHostPath(node);
    std::string nodeName = baseName(node);
    // The thread is detached and outlives this call, so it captures copies and nothing by
    // reference.
    std::thread([presses, fifo, nodeName] {
        auto start = std::chrono::steady_clock::now();
        for (const auto& p : presses) {
            // Delays count from the start of the thread, not from the press before, and presses go
            // in script order. With delays 500 and 200, the second follows the first at once, at
            // about 500 ms.
            std::this_thread::sleep_until(start + std::chrono::milliseconds(p.first));
            bool ok = writeFifo(fifo, keyBatch(p.second));
            vhandset::record(kRecordKind, "operator %s key %u%s", nodeName.c_str(), p.second,
                        ok ? "" : " (nobody listening)");
        }
    }).detach();
}

class InputDevice : public vhandset::Device {
public:
    // Checks run in a fixed order: a missing node gives ENOENT before any fault is looked up, and
    // open_fails wins over hangs_up when both are set.
    int open(const char* handsetPath, const std::string& hostFile, int flags) override {
        struct ::stat st;
        if (::stat(hostFile.c_str(), &st) != 0) {
            errno = ENOENT;
            return -1;
        }
        if (hasFault(handsetPath, "open_fails")) {
            vhandset::record(kRecordKind, "open %s -> EACCES", handsetPath);
            errno = EACCES;
            return -1;
        }
        // This path opens no FIFO and starts no operator, so scripted presses do not run for the
        // node.
        if (hasFault(handsetPath, "hangs_up")) {
            // A node whose driver went away: poll says hung up, never readable.
            int ends[2];
            if (::pipe2(ends, O_CLOEXEC | (flags & O_NONBLOCK)) != 0) return -1;
            ::close(ends[1]);
            vhandset::record(kRecordKind, "open %s (hung up)", handsetPath);
            return ends[0];
        }
        vhandset::makeDirs(kFifoDir);
        std::string fifo = fifoHostPath(handsetPath);
        // A FIFO left by an earlier open is used again, so two descriptors open on one node share
        // a single stream and each event reaches just one of them.
        if (::mkfifo(fifo.c_str(), 0644) != 0 && errno != EEXIST) return -1;
        // Read and write, so that opening never waits for a writer and the reader never sees
        // end-of-file when a writer goes away.
        int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return -1;
        // The caller asked for blocking reads, so the non-blocking flag used for the open is
        // cleared; F_SETFL leaves the access mode as it was.
        if (!(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, 0);
        vhandset::record(kRecordKind, "open %s", handsetPath);
        // Started only once fd holds the FIFO open, so that a press with delay 0 already finds a
        // reader.
        startOperator(handsetPath);
        return fd;
    }

    int ioctl(int fd, const char* handsetPath, unsigned long request, uintptr_t arg) override {
        // The size field is masked out, so a name request matches with any buffer length. For
        // example, 0x81004506 matches the base and yields size 0x100, which is 256.
        if ((request & ~kIocSizeMask) != kEvIocGNameBase) {
            errno = EINVAL;
            return -1;
        }
        size_t size = (request & kIocSizeMask) >> 16;
        std::string name;
        if (!sysName(handsetPath, &name)) {  // the kernel's answer for a device without a name
            vhandset::record(kRecordKind, "EVIOCGNAME %s %zu -> ENOENT", handsetPath, size);
            errno = ENOENT;
            return -1;
        }
        // The name "keys" needs 5 bytes; with size 3 just "key" is copied, without a terminator,
        // and 3 is returned.
        size_t n = std::min(name.size() + 1, size);  // like the kernel: the terminator only if it fits
        if (arg == 0) {
            errno = EFAULT;
            return -1;
        }
        std::memcpy(reinterpret_cast<void*>(arg), name.c_str(), n);
        vhandset::record(kRecordKind, "EVIOCGNAME %s %zu -> %zu", handsetPath, size, n);
        return static_cast<int>(n);
    }
};

InputDevice sDevice;
// Registration happens during static initialisation, so linking this code in is enough to route
// matching paths to sDevice.
const vhandset::DeviceRegistrar sRegistrar(kNodePrefix, &sDevice);

}  // namespace

namespace vhandset {
namespace input {

// Each event takes 16 bytes, low byte first: seconds and microseconds in 4 each, type and code in
// 2 each, value in 4. The layout is written by hand so that it does not depend on the host's own
// struct or time sizes. All events of one call share one timestamp.
std::vector<uint8_t> encode(const std::vector<Event>& events) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    std::vector<uint8_t> out;
    auto put = [&out](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    for (const auto& e : events) {
        put(static_cast<uint32_t>(tv.tv_sec), 4);
        put(static_cast<uint32_t>(tv.tv_usec), 4);
        put(e.type, 2);
        put(e.code, 2);
        put(static_cast<uint32_t>(e.value), 4);
    }
    return out;
}

// Bytes go out unchanged, so a test can also send broken or partial events. False when the node
// file is gone or nobody has its FIFO open.
bool writeBytes(const char* node, const std::vector<uint8_t>& bytes) {
    struct ::stat st;
    if (::stat(hostPath(node).c_str(), &st) != 0) return false;
    return writeFifo(fifoHostPath(node), bytes);
}

bool writeEvents(const char* node, const std::vector<Event>& events) {
    return writeBytes(node, encode(events));
}

bool pressKey(const char* node, uint16_t code) { return writeBytes(node, keyBatch(code)); }

// A write-only open succeeds only while someone holds the FIFO for reading, which is how an opened
// node is recognised; the probe closes at once and sends nothing. At least one try is made, even
// with a timeout of 0. A timeout of 50 gives tries at about 0, 20, 40 and 60 ms.
bool waitOpened(const char* node, int timeoutMs) {
    std::string fifo = fifoHostPath(node);
    for (int waited = 0;; waited += kWaitStepMs) {
        if (UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC))) return true;
        if (waited >= timeoutMs) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitStepMs));
    }
}

void addDevice(int n, const char* name) {
    std::string node = std::string(kNodePrefix) + std::to_string(n);
    writeFile(node.c_str(), kNodeText);
    writeFile(("/sys/class/input/event" + std::to_string(n) + "/device/name").c_str(), std::string(name) + "\n");
}

// Rewrites the faults file without the node's lines, then adds one if asked, so repeated calls
// leave no duplicates. The space after the name keeps event1 from matching event10.
void setOpenFails(int n, bool fails) {
    std::string node = "event" + std::to_string(n), out;
    for (const auto& line : readLines(kFaultsFile))
        if (line.compare(0, node.size() + 1, node + " ") != 0) out += line + "\n";
    if (fails) out += node + " open_fails\n";
    writeFile(kFaultsFile, out);
}

// The node stays and can still be opened; from then on its name request answers ENOENT.
void removeName(int n) {
    ::unlink(hostPath(("/sys/class/input/event" + std::to_string(n) + "/device/name").c_str()).c_str());
}

// Later opens and writeBytes() fail because the node file is gone, while descriptors already open
// keep their FIFO.
void removeDevice(int n) {
    std::string node = std::string(kNodePrefix) + std::to_string(n);
    ::unlink(hostPath(node.c_str()).c_str());
    ::unlink(hostPath(("/sys/class/input/event" + std::to_string(n) + "/device/name").c_str()).c_str());
}

}  // namespace input
}  // namespace vhandset
