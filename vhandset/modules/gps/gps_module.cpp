// The virtual handset's GPS module: an interface whose init takes its time and has its threads
// created by its user, and a receiver that reports satellites, NMEA sentences and a fix from
// virtual/gps while it navigates.
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <sstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/gps.h"
#include "vhandset/gps.h"
#include "vhandset/handset.h"
#include "vhandset/settings.h"

namespace {

using namespace vhandset::gps;
using Clock = std::chrono::steady_clock;

// Plays a GPS receiver from the control file. Init waits for its start-up time and then has the
// user's callback create two threads, which run one loop. Start marks the receiver as navigating;
// at each period the loop copies the shared state, checks that navigation still goes on and
// delivers satellites and a fix, or sentences. Stop and cleanup wait for a report under way, and
// cleanup ends the threads by raising the generation. Where both mutexes are held, reporting is
// taken before lock. The order of calls is init, start, stop, cleanup.
struct Satellite {
    GpsSvInfo info;
    int atMs;
};

struct Settings {
    int initMs = DEFAULT_INIT_MS;
    int initStatus = 0;
    bool initNeverReturns = false;
    bool noInterface = false;
    int startStatus = 0;
    int stopStatus = 0;
    int lateReportMs = 0;  // 0: no report after stop or cleanup
    int reportMs = DEFAULT_REPORT_MS;
    std::vector<Satellite> satellites;
    std::vector<std::string> nmea;
    bool hasLocation = false;
    GpsLocation location{};
};

// The keys with one number and the range of each.
const vhandset::SettingKey kNumbers[] = {
    {"init_ms", 0, MAX_DELAY_MS},   {"init_status", INT32_MIN, INT32_MAX}, {"init_never_returns", 0, 1},
    {"no_interface", 0, 1},         {"start_status", INT32_MIN, INT32_MAX}, {"stop_status", INT32_MIN, INT32_MAX},
    {"late_report_ms", 0, MAX_DELAY_MS},
    {"report_ms", 1, MAX_DELAY_MS},  // a period of 0 would spin the reporting thread
};

// A line with a bad number is reported and left out.
Settings readSettings() {
    Settings s;
    int number = 0;
    for (const std::string& line : vhandset::readLines(CONTROL_FILE)) {
        ++number;
        std::istringstream words(vhandset::trim(line));
        std::string key;
        if (!(words >> key) || key[0] == '#') continue;
        if (key == "sat") {
            Satellite sat{};
            sat.info.size = sizeof(GpsSvInfo);
            std::string prn, at, extra;
            // PRN and time are read as text so that settingNumber can check their ranges. A word
            // too many refuses the line, just as a missing one does.
            if (!(words >> prn >> sat.info.snr >> sat.info.elevation >> sat.info.azimuth >> at) || (words >> extra))
                vhandset::settingError(CONTROL_FILE, number, "a satellite is sat PRN SNR ELEVATION AZIMUTH AT_MS");
            else if (vhandset::settingNumber(CONTROL_FILE, number, prn, "PRN", 1, MAX_PRN, &sat.info.prn) &&
                     vhandset::settingNumber(CONTROL_FILE, number, at, "AT_MS", 0, MAX_DELAY_MS, &sat.atMs))
                s.satellites.push_back(sat);
        } else if (key == "nmea") {
            std::string sentence;
            if (std::getline(words >> std::ws, sentence)) s.nmea.push_back(sentence);
        } else if (key == "location") {
            GpsLocation& l = s.location;
            l.size = sizeof(GpsLocation);
            // All six numbers must be read. A later location line that falls short also switches
            // off the one before it.
            s.hasLocation = static_cast<bool>(words >> l.latitude >> l.longitude >> l.altitude >> l.speed >>
                                              l.bearing >> l.accuracy);
        } else {
            int value = 0;
            std::vector<std::string> rest{std::istream_iterator<std::string>(words), {}};
            if (!vhandset::settingKeyNumber(CONTROL_FILE, number, key, rest, kNumbers, std::size(kNumbers), &value))
                continue;
            if (key == "init_ms") s.initMs = value;
            else if (key == "init_status") s.initStatus = value;
            else if (key == "init_never_returns") s.initNeverReturns = value != 0;
            else if (key == "no_interface") s.noInterface = value != 0;
            else if (key == "start_status") s.startStatus = value;
            else if (key == "stop_status") s.stopStatus = value;
            else if (key == "late_report_ms") s.lateReportMs = value;
            else if (key == "report_ms") s.reportMs = value;
        }
    }
    return s;
}

// Never destroyed: the receiver's threads may still wait while the process exits.
struct Receiver {
    std::mutex lock;
    // Notified by cleanup alone; a start is noticed at the reporters' next period.
    std::condition_variable wake;
    // Held while a report is delivered, so that stop and cleanup return only after it.
    std::mutex reporting;
    GpsCallbacks* callbacks = nullptr;
    unsigned generation = 0;  // cleanup ends the threads of the interface's earlier life
    bool navigating = false;
    Clock::time_point started;
    Settings settings;
};
Receiver& sReceiver = *new Receiver;

// The satellites in view `elapsed` ms after the start.
GpsSvStatus satellitesAt(const Settings& s, long long elapsed) {
    GpsSvStatus status{};
    status.size = sizeof status;
    // Satellites past GPS_MAX_SVS are left out, in file order. With satellites timed 0, 1000 and
    // 3000, an elapsed time of 1500 gives num_svs 2.
    for (const Satellite& sat : s.satellites)
        if (sat.atMs <= elapsed && status.num_svs < GPS_MAX_SVS) status.sv_list[status.num_svs++] = sat.info;
    return status;
}

// As a handset's receiver may: one satellite report still on its way when navigation ends,
// delivered lateReportMs after stop or cleanup returned. Called with the lock held.
void sendLateReportLocked() {
    const Settings& s = sReceiver.settings;
    // Needs navigating and callbacks as they were before the end, so callers clear them
    // afterwards. A cleanup after a stop finds navigating false and sends no second report.
    if (!sReceiver.navigating || s.lateReportMs <= 0 || sReceiver.callbacks == nullptr) return;
    GpsCallbacks* cb = sReceiver.callbacks;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sReceiver.started).count();
    GpsSvStatus status = satellitesAt(s, elapsed);
    int delay = s.lateReportMs;
    // The thread works on copies and takes neither mutex, so cleanup does not hold it back; the
    // user's callback record must still exist when the delay is over. The satellites are those in
    // view when navigation ended.
    std::thread([cb, status, delay]() mutable {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        vhandset::record(KIND, "late callback sv_status %d", status.num_svs);
        cb->sv_status_cb(&status);
    }).detach();
}

struct ThreadArg {
    unsigned generation;
    const char* name;
    bool nmea;
};

// One loop for both reporter threads: satellites and the fix, or the NMEA sentences.
void reporter(void* raw) {
    // Allocated by gpsInit and owned by this thread, which frees it once copied. name points to a
    // string literal and stays valid.
    ThreadArg arg = *static_cast<ThreadArg*>(raw);
    delete static_cast<ThreadArg*>(raw);
    vhandset::record(KIND, "thread %s running", arg.name);
    int lastCount = -1;
    bool locationSent = false, nmeaSent = false;
    std::unique_lock<std::mutex> lock(sReceiver.lock);
    for (;;) {
        // Sleeps for a whole period with the lock released, unless cleanup changes the generation,
        // which ends the wait at once.
        sReceiver.wake.wait_for(lock, std::chrono::milliseconds(sReceiver.settings.reportMs),
                                [&] { return sReceiver.generation != arg.generation; });
        if (sReceiver.generation != arg.generation) {
            vhandset::record(KIND, "thread %s ends", arg.name);
            return;
        }
        if (!sReceiver.navigating) {
            lastCount = -1;
            locationSent = nmeaSent = false;
            continue;
        }
        GpsCallbacks* cb = sReceiver.callbacks;
        Settings s = sReceiver.settings;
        auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sReceiver.started).count();
        // lock must be released before reporting is taken. gpsStop holds reporting while it waits
        // for lock, so keeping lock here could leave the two waiting for each other.
        lock.unlock();
        {
            std::lock_guard<std::mutex> report(sReceiver.reporting);
            // Stop or cleanup may have finished since the unlock, so the state is checked again.
            // With reporting held, neither can finish before the callbacks below return. Those
            // callbacks therefore must not call gpsStop or gpsCleanup themselves: the mutex is not
            // recursive.
            bool still;
            {
                std::lock_guard<std::mutex> again(sReceiver.lock);
                still = sReceiver.navigating && sReceiver.generation == arg.generation;
            }
            if (still && !arg.nmea) {
                GpsSvStatus status = satellitesAt(s, elapsed);
                // The callback goes out each period, the record only when the count changes:
                // counts of 0, 0, 2, 2 give two records, as lastCount starts at -1.
                if (status.num_svs != lastCount) vhandset::record(KIND, "callback sv_status %d", status.num_svs);
                lastCount = status.num_svs;
                cb->sv_status_cb(&status);
                if (s.hasLocation && status.num_svs >= FIX_SATELLITES) {
                    if (!locationSent) vhandset::record(KIND, "callback location");
                    locationSent = true;
                    GpsLocation loc = s.location;
                    cb->location_cb(&loc);
                }
            } else if (still) {
                for (const std::string& sentence : s.nmea) {
                    if (!nmeaSent) vhandset::record(KIND, "callback nmea %s", sentence.c_str());
                    cb->nmea_cb(elapsed, sentence.c_str(), static_cast<int>(sentence.size()));
                }
                // Set after the loop, so that the whole first round is recorded and later rounds
                // are only delivered.
                nmeaSent = true;
            }
        }
        lock.lock();
    }
}

int gpsInit(GpsCallbacks* callbacks) {
    if (callbacks == nullptr || callbacks->size != sizeof(GpsCallbacks)) {
        vhandset::record(KIND, "init refused: callback record of %zu bytes, expected %zu",
                         callbacks ? callbacks->size : 0, sizeof(GpsCallbacks));
        errno = EINVAL;
        return -1;
    }
    Settings s = readSettings();
    unsigned generation;
    {
        std::unique_lock<std::mutex> lock(sReceiver.lock);
        vhandset::record(KIND, "init");
        // Taken before the waits below, which release the lock: if cleanup runs meanwhile, the
        // threads made here carry an old generation and end at their first check.
        generation = sReceiver.generation;
        if (s.initNeverReturns) {
            vhandset::record(KIND, "init hangs");
            // The predicate stays false, so no notification ends this wait, and other calls can
            // take the lock meanwhile. The start-up wait below works alike but ends after init_ms.
            sReceiver.wake.wait(lock, [] { return false; });
        }
        // The receiver's start-up takes its time, whatever its user does meanwhile.
        sReceiver.wake.wait_for(lock, std::chrono::milliseconds(s.initMs), [] { return false; });
        // A failed init leaves the earlier callbacks and settings in place and creates no threads.
        if (s.initStatus != 0) {
            vhandset::record(KIND, "init returned %d", s.initStatus);
            errno = EIO;
            return s.initStatus;
        }
        sReceiver.callbacks = callbacks;
        sReceiver.settings = s;
    }
    for (const char* name : {"gps_sv", "gps_nmea"}) {
        vhandset::record(KIND, "create_thread %s", name);
        // The fifth letter tells the two names apart: 's' in gps_sv for satellites, 'n' in
        // gps_nmea for sentences.
        callbacks->create_thread_cb(name, reporter, new ThreadArg{generation, name, name[4] == 'n'});
    }
    callbacks->set_capabilities_cb(0);
    vhandset::record(KIND, "init returned 0");
    return 0;
}

int gpsStart() {
    Settings s = readSettings();
    std::lock_guard<std::mutex> lock(sReceiver.lock);
    vhandset::record(KIND, "start %d", s.startStatus);
    if (s.startStatus != 0 || sReceiver.callbacks == nullptr) {
        errno = EIO;
        return s.startStatus != 0 ? s.startStatus : -1;
    }
    // Replaces the settings read by init, so edits made since then apply from here. started is the
    // zero point for AT_MS; a start while navigating resets it.
    sReceiver.settings = s;
    sReceiver.navigating = true;
    sReceiver.started = Clock::now();
    return 0;
}

int gpsStop() {
    Settings s = readSettings();
    // Waits for a report being delivered, so once a successful stop returns only the late report
    // can still come.
    std::lock_guard<std::mutex> report(sReceiver.reporting);
    std::lock_guard<std::mutex> lock(sReceiver.lock);
    vhandset::record(KIND, "stop %d", s.stopStatus);
    if (s.stopStatus != 0) {
        errno = EIO;
        return s.stopStatus;
    }
    // Uses late_report_ms as kept in sReceiver.settings, not as read just now.
    sendLateReportLocked();
    sReceiver.navigating = false;
    return 0;
}

void gpsCleanup() {
    std::lock_guard<std::mutex> report(sReceiver.reporting);
    std::lock_guard<std::mutex> lock(sReceiver.lock);
    vhandset::record(KIND, "cleanup");
    // Both reporters compare this number with their own and return; the notification below cuts
    // their sleep short. Cleanup does not join them, so they may end after it returns, but without
    // another report.
    ++sReceiver.generation;
    sendLateReportLocked();
    sReceiver.navigating = false;
    sReceiver.callbacks = nullptr;
    sReceiver.wake.notify_all();
}

const GpsInterface sInterface = {sizeof(GpsInterface), gpsInit, gpsStart, gpsStop, gpsCleanup};

const GpsInterface* getInterface(gps_device_t* device) {
    bool none = readSettings().noInterface;
    vhandset::record(KIND, "get_gps_interface%s", none ? ": none" : "");
    return none ? nullptr : &sInterface;
}

int gpsDeviceClose(hw_device_t* device) {
    vhandset::record(KIND, "close");
    // Frees the device alone; the reporter threads end through cleanup, not through close.
    delete reinterpret_cast<gps_device_t*>(device);
    return 0;
}

int gpsModuleOpen(const hw_module_t* module, const char* name, hw_device_t** device) {
    // Refused before the allocation, so there is nothing to free and *device stays unwritten.
    if (name == nullptr || std::strcmp(name, GPS_DEVICE_NAME) != 0 || device == nullptr) return -EINVAL;
    auto* d = new gps_device_t{};
    d->common = {HARDWARE_DEVICE_TAG, 1, const_cast<hw_module_t*>(module), gpsDeviceClose};
    d->get_gps_interface = getInterface;
    *device = &d->common;
    vhandset::record(KIND, "open %s", name);
    return 0;
}

hw_module_methods_t sMethods = {gpsModuleOpen};

}  // namespace

extern "C" {
__attribute__((visibility("default"))) hw_module_t HAL_MODULE_INFO_SYM = {
    HARDWARE_MODULE_TAG, GPS_HARDWARE_MODULE_ID, "virtual GPS receiver", &sMethods, nullptr};
}
