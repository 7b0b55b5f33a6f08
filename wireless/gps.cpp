// The GPS test: opens the GPS interface through its hardware module, initialises it on a
// processing thread (init may take long), carries out start and stop requests that came in
// meanwhile, and keeps the satellite count that the receiver reports.
#include "wireless/gps.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <unistd.h>

#include "core/detached_thread.h"
#include "core/error_text.h"
#include "core/dispatcher.h"
#include "core/never_destroyed.h"
#include "core/trace.h"

const pthread_t GPS_NO_THREAD = static_cast<pthread_t>(-1);

const hw_module_t* sGpsModule = nullptr;
gps_device_t* sGpsDevice = nullptr;
const GpsInterface* sGpsInterface = nullptr;
std::atomic<int> sSvNum{0};
// Whether the receiver navigates: from a start on, until the stop or the close. A receiver may
// still deliver a report after stop or cleanup returned; that one counts for nothing.
std::atomic<bool> sGpsNavigating{false};
GpsCallbacks sGpsCallbacks = {
    sizeof(GpsCallbacks),      location_callback,         status_callback,
    sv_status_callback,        nmea_callback,             set_capabilities_callback,
    acquire_wakelock_callback, release_wakelock_callback, create_thread_callback,
    request_utc_time_callback,
};

namespace {

constexpr int SUB_OPEN = 1;
constexpr int SUB_START = 2;
constexpr int SUB_SATELLITES = 3;
constexpr int SUB_CLOSE = 4;

constexpr int CLOSE_WAIT_CHECKS = 10;
constexpr useconds_t CLOSE_WAIT_US = 100000;
constexpr size_t THREAD_NAME_MAX = 15;  // the kernel's limit, without the NUL
constexpr int ERROR_TEXT_SIZE = 64;
constexpr int THREAD_START_WAIT_MS = 1000;  // a new thread reports its handle well before this

// Processing-thread results.
constexpr intptr_t PROCESS_DONE = 0;
constexpr intptr_t PROCESS_NO_INTERFACE = -1;
constexpr intptr_t PROCESS_INIT_FAILED = -2;
constexpr intptr_t PROCESS_START_FAILED = -3;

// Never destroyed: the processing thread may still hold it while the process exits.
NeverDestroyed<std::mutex> sGpsMutex;
int sGpsFlags = 0;
pthread_t sGpsThread = GPS_NO_THREAD;
// Every open and every close begins a new session, under sGpsMutex. A processing thread whose
// init outlives close belongs to a session that has ended: it leaves the flags alone and never
// calls into the interface that close dropped.
unsigned sGpsSession = 0;
// A processing thread is inside the interface's init, of this session or an ended one. An init
// that never returns keeps its thread for ever; while it does, no open starts another.
bool sGpsInitBusy = false;

struct ThreadRequest {
    void (*start)(void*);
    void* arg;
    char name[THREAD_NAME_MAX + 1];
};

// Where a new thread leaves its own handle for the one that started it; shared, so that either
// side may be the last to let go of it.
struct HandleSlot {
    std::mutex lock;
    std::condition_variable ready;
    bool set = false;
    pthread_t handle{};
};

struct ThreadStart {
    void* (*body)(void*);
    void* arg;
    std::shared_ptr<HandleSlot> slot;
};

void* runThread(void* raw) {
    ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    {
        std::lock_guard<std::mutex> lock(start.slot->lock);
        start.slot->handle = pthread_self();
        start.slot->set = true;
    }
    start.slot->ready.notify_all();
    start.slot.reset();
    return start.body(start.arg);
}

// Starts body(arg) on a detached thread; false when it could not start, and then body never sees
// arg. *handle is the thread's handle, or stays as it was if the thread has not reported in time.
bool startThread(void* (*body)(void*), void* arg, pthread_t* handle) {
    auto slot = std::make_shared<HandleSlot>();
    auto* start = new ThreadStart{body, arg, slot};
    if (startDetachedThread(runThread, start) != 0) {
        delete start;
        return false;
    }
    std::unique_lock<std::mutex> lock(slot->lock);
    if (slot->ready.wait_for(lock, std::chrono::milliseconds(THREAD_START_WAIT_MS), [&] { return slot->set; }))
        *handle = slot->handle;
    else
        LOGW("%s(): a new thread did not report its handle\n", __func__);
    return true;
}

void* runRequest(void* arg) {
    ThreadRequest request = *static_cast<ThreadRequest*>(arg);
    delete static_cast<ThreadRequest*>(arg);
    // Named from inside: the creator's handle may already be stale once the thread has run.
    if (request.name[0] != '\0') pthread_setname_np(pthread_self(), request.name);
    if (request.start != nullptr) request.start(request.arg);
    return nullptr;
}

void* result(intptr_t r) { return reinterpret_cast<void*>(r); }

// The processing thread's end, under sGpsMutex: it clears the record only while the record is
// its own, since after a close a later open may have recorded a thread of its own.
void* endProcessing(intptr_t r) {
    if (pthread_equal(sGpsThread, pthread_self())) sGpsThread = GPS_NO_THREAD;
    return result(r);
}

}  // namespace

int gpsFlags() {
    std::lock_guard<std::mutex> lock(*sGpsMutex);
    return sGpsFlags;
}

pthread_t gpsThread() {
    std::lock_guard<std::mutex> lock(*sGpsMutex);
    return sGpsThread;
}

int gpsGetSvNum() { return sSvNum; }

void* processThread(void* arg) {
    const unsigned session = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
    std::unique_lock<std::mutex> lock(*sGpsMutex);
    const GpsInterface* iface = session == sGpsSession ? sGpsInterface : nullptr;
    if (iface == nullptr) return endProcessing(PROCESS_NO_INTERFACE);
    if (sGpsFlags & GPS_INIT_REQ) {
        sGpsInitBusy = true;
        lock.unlock();
        LOGD("%s(): gps interface do init.\n", __func__);
        int status = iface->init(&sGpsCallbacks);
        int err = errno;
        lock.lock();
        sGpsInitBusy = false;
        if (session != sGpsSession) {
            LOGW("%s(): gps closed during init; interface dropped\n", __func__);
            return endProcessing(status != 0 ? PROCESS_INIT_FAILED : PROCESS_DONE);
        }
        sGpsFlags &= ~GPS_INIT_REQ;
        if (status != 0) {
            char text[ERROR_TEXT_SIZE];
            LOGE("%s(): gps interface init error: %s\n", __func__, errorText(err, text, sizeof text));
            sGpsFlags |= GPS_INIT_FAIL;
            return endProcessing(PROCESS_INIT_FAILED);
        }
        sGpsFlags |= GPS_INITED;
    }
    if (sGpsFlags & GPS_START_REQ) {
        sGpsFlags &= ~GPS_START_REQ;
        LOGD("%s(): gps interface do start.\n", __func__);
        sGpsNavigating = true;
        if (iface->start() != 0) {
            sGpsNavigating = false;
            char text[ERROR_TEXT_SIZE];
            LOGE("%s(): gps interface start error: %s\n", __func__, errorText(errno, text, sizeof text));
            return endProcessing(PROCESS_START_FAILED);
        }
    }
    if (sGpsFlags & GPS_STOP_REQ) {
        sGpsFlags &= ~GPS_STOP_REQ;
        LOGD("%s(): gps interface do stop.\n", __func__);
        sGpsNavigating = false;
        if (iface->stop() != 0) {
            char text[ERROR_TEXT_SIZE];
            LOGE("%s(): gps interface stop error: %s\n", __func__, errorText(errno, text, sizeof text));
        }
    }
    return endProcessing(PROCESS_DONE);
}

int gpsOpen() {
    if (sGpsModule != nullptr) {
        AT_ASSERT(sGpsDevice != nullptr);
        LOGD("%s(): already init!\n", __func__);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(*sGpsMutex);
        if (sGpsInitBusy) {
            LOGE("%s(): the receiver is still initialising (an earlier init has not returned)\n", __func__);
            return -2;
        }
    }
    sSvNum = 0;
    int err = hw_get_module(GPS_HARDWARE_MODULE_ID, &sGpsModule);
    if (err != 0) sGpsModule = nullptr;  // nothing was obtained
    if (err == 0) {
        hw_device_t* device = nullptr;
        err = sGpsModule->methods->open(sGpsModule, GPS_DEVICE_NAME, &device);
        if (err == 0 && device == nullptr) err = -ENODEV;
        if (err == 0) sGpsDevice = reinterpret_cast<gps_device_t*>(device);
    }
    if (err == 0) {
        const GpsInterface* iface = sGpsDevice->get_gps_interface(sGpsDevice);
        std::lock_guard<std::mutex> lock(*sGpsMutex);
        sGpsInterface = iface;
    }
    if (err != 0 || sGpsInterface == nullptr) {
        LOGE("%s(): error: %d\n", __func__, err);
        return -2;
    }

    std::lock_guard<std::mutex> lock(*sGpsMutex);
    sGpsFlags = GPS_INIT_REQ;
    ++sGpsSession;
    // Recorded under the lock, so that a thread ending at once clears its record after this.
    pthread_t thread = GPS_NO_THREAD;
    startThread(processThread, reinterpret_cast<void*>(static_cast<uintptr_t>(sGpsSession)), &thread);
    sGpsThread = thread;
    return 0;
}

int gpsStart() {
    std::lock_guard<std::mutex> lock(*sGpsMutex);
    sSvNum = 0;
    if (sGpsFlags & GPS_INITED) {
        sGpsNavigating = true;
        int status = sGpsInterface->start();
        if (status != 0) sGpsNavigating = false;
        LOGD("%s(): gps interface start: %d\n", __func__, status);
        return status;
    }
    LOGD("%s(): gps initlizing...\n", __func__);
    sGpsFlags |= GPS_START_REQ;
    return 0;
}

int gpsStop() {
    std::lock_guard<std::mutex> lock(*sGpsMutex);
    sGpsNavigating = false;
    int status = 0;
    if (sGpsFlags & GPS_INITED) {
        status = sGpsInterface->stop();
        LOGD("%s(): gps interface stop: %d\n", __func__, status);
    } else {
        LOGD("%s(): gps initlizing...\n", __func__);
        sGpsFlags &= ~GPS_START_REQ;
        sGpsFlags |= GPS_STOP_REQ;
    }
    sSvNum = 0;
    return status;
}

int gpsClose() {
    const GpsInterface* iface;
    bool threadRunning;
    {
        std::lock_guard<std::mutex> lock(*sGpsMutex);
        sGpsFlags = 0;
        sGpsNavigating = false;
        ++sGpsSession;
        iface = sGpsInterface;
        threadRunning = sGpsThread != GPS_NO_THREAD;
    }
    if (iface != nullptr) iface->cleanup();
    if (threadRunning) {
        LOGW("%s(): gps thread is running...\n", __func__);
        // The thread clears its record as it ends; the record is read under the lock, so the
        // check never touches the handle of a thread that has gone.
        for (int i = 0; i < CLOSE_WAIT_CHECKS && gpsThread() != GPS_NO_THREAD; ++i) {
            LOGW("%s(): gps thread is running!\n", __func__);
            usleep(CLOSE_WAIT_US);
        }
    }
    std::lock_guard<std::mutex> lock(*sGpsMutex);
    sGpsThread = GPS_NO_THREAD;
    if (sGpsDevice != nullptr && sGpsDevice->common.close != nullptr) sGpsDevice->common.close(&sGpsDevice->common);
    sGpsInterface = nullptr;
    sGpsDevice = nullptr;
    sGpsModule = nullptr;
    return 0;
}

void gpsReset_for_testing() {
    gpsClose();
    sSvNum = 0;
}

int testGps(const uint8_t* data, int dataLen, uint8_t* rsp, int rspSize) {
    FUN_ENTER();
    if (!testPayloadHolds(__func__, dataLen, 1)) {
        FUN_EXIT();
        return -1;
    }
    LOGI("data[0] = %d\n", data[0]);
    int result = 0;
    switch (data[0]) {
    case SUB_OPEN:
        result = gpsOpen() >= 0 ? 0 : -1;
        break;
    case SUB_START:
        result = gpsStart() >= 0 ? 0 : -1;
        break;
    case SUB_SATELLITES:
        if (rspSize < 1) {
            result = -1;
            break;
        }
        rsp[0] = static_cast<uint8_t>(gpsGetSvNum() & 0xff);
        result = 1;
        break;
    case SUB_CLOSE:
        gpsStop();
        gpsClose();
        break;
    default:
        result = -1;
        break;
    }
    FUN_EXIT();
    return result;
}

void location_callback(GpsLocation* location) {
    FUN_ENTER();
    AT_ASSERT(location != nullptr);
    if (location != nullptr) {
        LOGD("%s(): loc: latitude  = %02f\n", __func__, location->latitude);
        LOGD("%s(): loc: longitude = %02f\n", __func__, location->longitude);
        LOGD("%s(): loc: altitude  = %02f\n", __func__, location->altitude);
        LOGD("%s(): loc: speed     = %02f\n", __func__, location->speed);
        LOGD("%s(): loc: bearing   = %02f\n", __func__, location->bearing);
        LOGD("%s(): loc: accuracy  = %02f\n", __func__, location->accuracy);
    }
    FUN_EXIT();
}

void status_callback(GpsStatus* status) {
    FUN_ENTER();
    AT_ASSERT(status != nullptr);
    if (status != nullptr) LOGD("%s(): GpsStatus: status  = %d\n", __func__, status->status);
    FUN_EXIT();
}

void sv_status_callback(GpsSvStatus* svStatus) {
    FUN_ENTER();
    AT_ASSERT(svStatus != nullptr);
    if (svStatus != nullptr && !sGpsNavigating) {
        LOGD("%s(): GpsSvStatus: num_svs  = %d (not navigating: not counted)\n", __func__, svStatus->num_svs);
    } else if (svStatus != nullptr) {
        sSvNum = svStatus->num_svs;
        LOGD("%s(): GpsSvStatus: num_svs  = %d\n", __func__, svStatus->num_svs);
        for (int i = 0; i < svStatus->num_svs && i < GPS_MAX_SVS; ++i) {
            const GpsSvInfo& sv = svStatus->sv_list[i];
            LOGD("%s(): GpsSvStatus lst[%d]: prn       = %d\n", __func__, i, sv.prn);
            LOGD("%s(): GpsSvStatus lst[%d]: snr       = %02f\n", __func__, i, sv.snr);
            LOGD("%s(): GpsSvStatus lst[%d]: elevation = %02f\n", __func__, i, sv.elevation);
            LOGD("%s(): GpsSvStatus lst[%d]: azimuth   = %02f\n", __func__, i, sv.azimuth);
        }
    }
    FUN_EXIT();
}

void nmea_callback(int64_t timestamp, const char* nmea, int length) {
    if (length != 0 && nmea != nullptr) LOGD("%s(): length = %d, nmea = %s\n", __func__, length, nmea);
}

void set_capabilities_callback(uint32_t capabilities) {
    FUN_ENTER();
    FUN_EXIT();
}

void acquire_wakelock_callback() {
    FUN_ENTER();
    FUN_EXIT();
}

void release_wakelock_callback() {
    FUN_ENTER();
    FUN_EXIT();
}

void request_utc_time_callback() {
    FUN_ENTER();
    FUN_EXIT();
}

pthread_t create_thread_callback(const char* name, void (*start)(void*), void* arg) {
    FUN_ENTER();
    // Each thread gets a request of its own: several may be created before the first one runs.
    auto* request = new ThreadRequest{start, arg, {}};
    if (name != nullptr) std::snprintf(request->name, sizeof request->name, "%s", name);
    pthread_t thread{};
    if (!startThread(runRequest, request, &thread)) delete request;
    FUN_EXIT();
    return thread;
}
