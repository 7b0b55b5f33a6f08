// The virtual handset's Bluetooth module: a stack that answers requests at once and reports
// their outcome later, on a thread of its own, from the devices and faults of virtual/bluetooth.
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <sstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/bluetooth.h"
#include "vhandset/bluetooth.h"
#include "vhandset/handset.h"
#include "vhandset/settings.h"

namespace {

using namespace vhandset::bluetooth;
using Clock = std::chrono::steady_clock;

// Plays a Bluetooth stack whose requests return a status at once and queue their outcome as timed
// events. Init, enable, disable and start of discovery read the control file anew, so an edit
// shows at the next such request. Requests change the shared Stack under its lock and post
// closures; one detached thread runs these by due time, with the lock released, and calls the
// user's callbacks. A discovery number, raised by start, cancel and disable, makes reports of an
// earlier discovery drop out. Init must succeed, then enable, before discovery can start.
struct Device {
    bool hasAddress = false;
    bt_bdaddr_t addr{};
    int rssi = 0;
    int atMs = 0;
    std::string name;  // empty: the report has no name property
};

struct Settings {
    int initStatus = BT_STATUS_SUCCESS;
    bool noInterface = false;
    int enableStatus = BT_STATUS_SUCCESS;
    bool enableSilent = false;
    int disableStatus = BT_STATUS_SUCCESS;
    int enableMs = DEFAULT_ENABLE_MS;
    int discoveryMs = DEFAULT_DISCOVERY_MS;
    std::vector<Device> devices;
};

bool parseAddress(const std::string& text, bt_bdaddr_t* out) {
    unsigned b[6];
    char tail;
    // Six conversions mean six hex fields and nothing after them: %c catches a leftover character,
    // so 00:11:22:33:44:55 gives 6, while the same text with :66 behind it gives 7 and is refused.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
        return false;
    for (int i = 0; i < 6; ++i) out->address[i] = static_cast<uint8_t>(b[i]);
    return true;
}

// The keys with one number and the range of each.
const vhandset::SettingKey kNumbers[] = {
    {"init_status", INT32_MIN, INT32_MAX},    {"no_interface", 0, 1},       {"enable_status", INT32_MIN, INT32_MAX},
    {"enable_silent", 0, 1},                  {"disable_status", INT32_MIN, INT32_MAX},
    {"enable_ms", 0, MAX_DELAY_MS},           {"discovery_ms", 0, MAX_DELAY_MS},
};

// A line with a bad number or address is reported and left out.
Settings readSettings() {
    Settings s;
    int number = 0;
    for (const std::string& line : vhandset::readLines(CONTROL_FILE)) {
        // Blank and comment lines count as well, so that a reported number is the line's place in
        // the file.
        ++number;
        std::istringstream words(vhandset::trim(line));
        std::string key;
        if (!(words >> key) || key[0] == '#') continue;
        if (key == "device") {
            Device d;
            std::string addr, rssi, at;
            if (!(words >> addr >> rssi >> at)) {
                vhandset::settingError(CONTROL_FILE, number, "a device is device ADDRESS RSSI AT_MS NAME");
                continue;
            }
            d.hasAddress = addr != "-";
            if (d.hasAddress && !parseAddress(addr, &d.addr)) {
                vhandset::settingError(CONTROL_FILE, number, "address " + addr + " is not six hex bytes (00:11:22:33:44:55)");
                continue;
            }
            if (!vhandset::settingNumber(CONTROL_FILE, number, rssi, "RSSI", INT8_MIN, INT8_MAX, &d.rssi) ||
                !vhandset::settingNumber(CONTROL_FILE, number, at, "AT_MS", 0, MAX_DELAY_MS, &d.atMs))
                continue;
            // Takes the rest of the line, so a name may have spaces. A missing name and a lone
            // dash both leave it empty.
            std::getline(words >> std::ws, d.name);
            if (d.name == "-") d.name.clear();
            s.devices.push_back(d);
            continue;
        }
        int value = 0;
        std::vector<std::string> rest{std::istream_iterator<std::string>(words), {}};
        // A refused line leaves the setting as it was. Where a key is repeated, the last good line
        // wins, while device lines add up.
        if (!vhandset::settingKeyNumber(CONTROL_FILE, number, key, rest, kNumbers, std::size(kNumbers), &value))
            continue;
        if (key == "init_status") s.initStatus = value;
        else if (key == "no_interface") s.noInterface = value != 0;
        else if (key == "enable_status") s.enableStatus = value;
        else if (key == "enable_silent") s.enableSilent = value != 0;
        else if (key == "disable_status") s.disableStatus = value;
        else if (key == "enable_ms") s.enableMs = value;
        else if (key == "discovery_ms") s.discoveryMs = value;
    }
    return s;
}

// The stack's callback thread: events run in the order they fall due. Never destroyed, since
// the thread may still be waiting while the process exits.
struct Event {
    Clock::time_point due;
    unsigned generation;  // events of a discovery that disable cut short are dropped
    std::function<void()> run;
};
struct Stack {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Event> events;
    bool threadStarted = false;
    // The user's own record, kept by pointer and not copied, so it has to outlive the events that
    // use it.
    bt_callbacks_t* callbacks = nullptr;
    bool on = false;
    bool discovering = false;
    unsigned discovery = 0;
};
Stack& sStack = *new Stack;

void callbackThread() {
    std::unique_lock<std::mutex> lock(sStack.lock);
    for (;;) {
        if (sStack.events.empty()) {
            sStack.wake.wait(lock);
            continue;
        }
        auto next = sStack.events.begin();
        // The queue is in posting order, not due order, hence the scan. The strict comparison
        // keeps the first of equal times, so events due together run as posted.
        for (auto it = sStack.events.begin(); it != sStack.events.end(); ++it)
            if (it->due < next->due) next = it;
        if (Clock::now() < next->due) {
            // A post ends this wait early and the loop searches again, since the new event may be
            // due sooner. Only this thread erases events, and push_back leaves references to deque
            // elements valid, so next->due holds while the lock is released.
            sStack.wake.wait_until(lock, next->due);
            continue;
        }
        Event e = *next;
        sStack.events.erase(next);
        lock.unlock();
        e.run();  // the callbacks run without the stack's lock, as they may call back in
        lock.lock();
    }
}

// Caller holds the lock.
void post(int afterMs, std::function<void()> run, unsigned generation = 0) {
    sStack.events.push_back({Clock::now() + std::chrono::milliseconds(afterMs), generation, std::move(run)});
    sStack.wake.notify_all();
}

std::string addressText(const bt_bdaddr_t& a) {
    // Six pairs of digits, five colons and the terminator: 12 + 5 + 1 = 18.
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", a.address[0], a.address[1], a.address[2],
                  a.address[3], a.address[4], a.address[5]);
    return buf;
}

void reportAdapter(bt_callbacks_t* cb, int state) {
    vhandset::record(KIND, "callback adapter_state %d", state);
    cb->adapter_state_changed_cb(state);
}

void reportDiscovery(bt_callbacks_t* cb, unsigned generation, int state) {
    {
        std::lock_guard<std::mutex> lock(sStack.lock);
        // Say a start sets the number to 4 and posts its reports with 4; a cancel raises it to 5
        // and posts one stop with 5. The events numbered 4 still come due but end here, so the
        // user sees a single stop.
        if (generation != sStack.discovery) return;
        // Cleared before the callback, so that the callback itself can start the next discovery
        // without getting a busy status.
        if (state == BT_DISCOVERY_STOPPED) sStack.discovering = false;
    }
    vhandset::record(KIND, "callback discovery_state %d", state);
    cb->discovery_state_changed_cb(state);
}

// Takes the device by value: the properties point into this copy and at the local rssi, so they
// hold only until the callback returns.
void reportDevice(bt_callbacks_t* cb, unsigned generation, Device d) {
    {
        std::lock_guard<std::mutex> lock(sStack.lock);
        if (generation != sStack.discovery) return;
    }
    std::vector<bt_property_t> props;
    int8_t rssi = static_cast<int8_t>(d.rssi);
    if (!d.name.empty()) props.push_back({BT_PROPERTY_BDNAME, static_cast<int>(d.name.size()), &d.name[0]});
    if (d.hasAddress) props.push_back({BT_PROPERTY_BDADDR, static_cast<int>(sizeof d.addr), &d.addr});
    props.push_back({BT_PROPERTY_RSSI, static_cast<int>(sizeof rssi), &rssi});
    vhandset::record(KIND, "callback device_found %s %s", d.hasAddress ? addressText(d.addr).c_str() : "-",
                     d.name.empty() ? "-" : d.name.c_str());
    cb->device_found_cb(static_cast<int>(props.size()), props.data());
}

int stackInit(bt_callbacks_t* callbacks) {
    Settings s = readSettings();
    std::lock_guard<std::mutex> lock(sStack.lock);
    if (callbacks == nullptr || callbacks->size != sizeof(bt_callbacks_t)) {
        vhandset::record(KIND, "init refused: callback record of %zu bytes, expected %zu",
                         callbacks ? callbacks->size : 0, sizeof(bt_callbacks_t));
        return BT_STATUS_PARM_INVALID;
    }
    vhandset::record(KIND, "init %d", s.initStatus);
    // BT_STATUS_DONE counts as success here: the callbacks are registered and the status is passed
    // on. Other statuses leave an earlier registration alone.
    if (s.initStatus != BT_STATUS_SUCCESS && s.initStatus != BT_STATUS_DONE) return s.initStatus;
    sStack.callbacks = callbacks;
    // A repeated init replaces the callbacks but starts no second thread. Events already queued
    // keep the pointer they captured.
    if (!sStack.threadStarted) {
        sStack.threadStarted = true;
        std::thread(callbackThread).detach();
    }
    return s.initStatus;
}

int stackEnable() {
    Settings s = readSettings();
    std::lock_guard<std::mutex> lock(sStack.lock);
    vhandset::record(KIND, "enable %d", s.enableStatus);
    if (sStack.callbacks == nullptr) return BT_STATUS_FAIL;
    if (s.enableStatus != BT_STATUS_SUCCESS) return s.enableStatus;
    sStack.on = true;
    bt_callbacks_t* cb = sStack.callbacks;
    if (!s.enableSilent) post(s.enableMs, [cb] { reportAdapter(cb, BT_STATE_ON); });
    return BT_STATUS_SUCCESS;
}

int stackDisable() {
    Settings s = readSettings();
    std::lock_guard<std::mutex> lock(sStack.lock);
    vhandset::record(KIND, "disable %d", s.disableStatus);
    if (sStack.callbacks == nullptr) return BT_STATUS_FAIL;
    if (s.disableStatus != BT_STATUS_SUCCESS) return s.disableStatus;
    if (!sStack.on) return BT_STATUS_NOT_READY;  // as a handset's stack: nothing to disable
    bt_callbacks_t* cb = sStack.callbacks;
    if (sStack.discovering) {  // the running discovery ends with the radio
        // Raising the number drops the start, device and stop events still queued; the stop posted
        // with the new number takes their place.
        unsigned g = ++sStack.discovery;
        post(STOP_MS, [cb, g] { reportDiscovery(cb, g, BT_DISCOVERY_STOPPED); }, g);
    }
    // Posted after the discovery's stop with the same delay, so the user hears that discovery
    // stopped before the adapter is off.
    if (sStack.on) post(STOP_MS, [cb] { reportAdapter(cb, BT_STATE_OFF); });
    sStack.on = false;
    return BT_STATUS_SUCCESS;
}

int stackStartDiscovery() {
    Settings s = readSettings();
    std::lock_guard<std::mutex> lock(sStack.lock);
    if (sStack.callbacks == nullptr || !sStack.on) {
        vhandset::record(KIND, "start_discovery: not ready");
        return BT_STATUS_NOT_READY;
    }
    if (sStack.discovering) {  // one discovery at a time; the running one goes on
        vhandset::record(KIND, "start_discovery: busy");
        return BT_STATUS_BUSY;
    }
    vhandset::record(KIND, "start_discovery");
    bt_callbacks_t* cb = sStack.callbacks;
    unsigned g = ++sStack.discovery;
    sStack.discovering = true;
    post(DISCOVERY_START_MS, [cb, g] { reportDiscovery(cb, g, BT_DISCOVERY_STARTED); }, g);
    // Devices timed at or after the end are not posted: with discovery_ms 5000, one at 4999 is
    // reported and one at 5000 is not. The shared offset puts a device at 0 after the started
    // report. Each closure holds its own copy of the device, as the settings are gone by then.
    for (const Device& d : s.devices)
        if (d.atMs < s.discoveryMs)
            post(DISCOVERY_START_MS + d.atMs, [cb, g, d] { reportDevice(cb, g, d); }, g);
    post(DISCOVERY_START_MS + s.discoveryMs, [cb, g] { reportDiscovery(cb, g, BT_DISCOVERY_STOPPED); }, g);
    return BT_STATUS_SUCCESS;
}

int stackCancelDiscovery() {
    std::lock_guard<std::mutex> lock(sStack.lock);
    vhandset::record(KIND, "cancel_discovery");
    // With no discovery running there is nothing to report. Past this line callbacks is set, as a
    // discovery starts only once init has stored it.
    if (!sStack.discovering) return BT_STATUS_SUCCESS;
    bt_callbacks_t* cb = sStack.callbacks;
    // discovering is left set, so a new start is answered busy until the stop is reported. A
    // second cancel meanwhile drops the first stop and posts its own.
    unsigned g = ++sStack.discovery;
    post(STOP_MS, [cb, g] { reportDiscovery(cb, g, BT_DISCOVERY_STOPPED); }, g);
    return BT_STATUS_SUCCESS;
}

void stackCleanup() { vhandset::record(KIND, "cleanup"); }

const bt_interface_t sInterface = {
    sizeof(bt_interface_t), stackInit, stackEnable, stackDisable, stackCleanup, stackStartDiscovery,
    stackCancelDiscovery,
};

const bt_interface_t* getInterface(bluetooth_device_t* device) {
    bool none = readSettings().noInterface;
    vhandset::record(KIND, "get_bluetooth_interface%s", none ? ": none" : "");
    return none ? nullptr : &sInterface;
}

int btDeviceClose(hw_device_t* device) {
    // Undoes the new in btModuleOpen. The cast holds as long as common is the first member of
    // bluetooth_device_t.
    delete reinterpret_cast<bluetooth_device_t*>(device);
    return 0;
}

int btModuleOpen(const hw_module_t* module, const char* name, hw_device_t** device) {
    if (name == nullptr || std::strcmp(name, BT_STACK_DEVICE_NAME) != 0 || device == nullptr) return -EINVAL;
    auto* d = new bluetooth_device_t{};
    d->common = {HARDWARE_DEVICE_TAG, 1, const_cast<hw_module_t*>(module), btDeviceClose};
    d->get_bluetooth_interface = getInterface;
    *device = &d->common;
    vhandset::record(KIND, "open %s", name);
    return 0;
}

hw_module_methods_t sMethods = {btModuleOpen};

}  // namespace

extern "C" {
// Exported under its plain C name so that a loader can look the module up by symbol.
__attribute__((visibility("default"))) hw_module_t HAL_MODULE_INFO_SYM = {
    HARDWARE_MODULE_TAG, BT_HARDWARE_MODULE_ID, "virtual Bluetooth stack", &sMethods, nullptr};
}
