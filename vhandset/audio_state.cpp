// The audio system's shared state (vhandset/audio_state.h): made once, emptied with the handset,
// and the permission check that playback and capture make of their clients.
#include "vhandset/audio_state.h"

#include <cstdio>
#include <mutex>
#include <new>
#include <unistd.h>

#include "vhandset/binder.h"
#include "vhandset/handset.h"

namespace vhandset {
namespace audio {

// Playback, capture and routing meet in this one System, and its lock guards their shared fields.
// The helpers here refuse allocations on request, count live objects and ask the permission
// service about this process, logging what they did once any lock they took is released.
NeverDestroyed<System> sSystem;

namespace {

using namespace android;

// Returns routing and playback figures to their defaults. The live counts are left alone, because
// objects that still exist will subtract themselves when deleted.
const ResetHook sReset([] {
    std::lock_guard<std::mutex> guard(sSystem->lock);
    sSystem->phoneState = AUDIO_MODE_NORMAL;
    sSystem->connected.clear();
    for (int& f : sSystem->forced) f = AUDIO_POLICY_FORCE_NONE;
    sSystem->outputs.clear();
    sSystem->deliveries.clear();
    sSystem->requestBytes = sSystem->delivered = 0;
});

}  // namespace

std::string hex(uint32_t v) {
    // The longest result, 0x and eight digits with the terminator, takes 11 bytes.
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", v);
    return buf;
}

bool clientAllowed(const char* permission) {
    static const String16& name = *new String16("permission");
    sp<IBinder> service = defaultServiceManager()->checkService(name);
    int pid = static_cast<int>(::getpid()), uid = static_cast<int>(::getuid());
    // Refusal is the starting point; a missing service, a failed call, an exception or a zero
    // answer all leave it so.
    const char* verdict = "refused";
    bool allowed = false;
    if (!service) {
        verdict = "refused (no permission service)";
    } else {
        Parcel data, reply;
        // The token, permission, pid and uid must be written in the order the service reads them.
        data.writeInterfaceToken(IPermissionController::descriptor);
        data.writeString16(String16(permission));
        data.writeInt32(pid);
        data.writeInt32(uid);
        status_t status = binder::transactFromOtherProcess(
            service, IPermissionController::CHECK_PERMISSION_TRANSACTION, data, &reply);
        // The reply is read after a successful call, exception code first, since the answer
        // follows it.
        if (status != NO_ERROR) {
            verdict = "refused (the call failed)";
        } else if (reply.readExceptionCode() == 0 && reply.readInt32() != 0) {
            verdict = "granted";
            allowed = true;
        }
    }
    record(kAudioKind, "permission %s pid=%d uid=%d -> %s", permission, pid, uid, verdict);
    return allowed;
}

void* newUnlessRefused(size_t size, bool refused, const char* what) {
    if (refused) {
        record(kAudioKind, "%s new -> none", what);
        return nullptr;
    }
    // The nothrow form reports exhausted memory as null too, which the noexcept operators calling
    // this need.
    return ::operator new(size, std::nothrow);
}

// The member pointer picks the counter, so tracks and records share this code; the sign of by
// picks the logged word.
void countLive(int System::*live, int by, const char* what) {
    {
        std::lock_guard<std::mutex> guard(sSystem->lock);
        (*sSystem).*live += by;
    }
    record(kAudioKind, "%s %s", what, by > 0 ? "new" : "delete");
}

}  // namespace audio
}  // namespace vhandset
