// The agent's permission controller and its registration under "permission" in the service manager.
#include "audio/perm_service.h"

#include <cstdint>
#include <unistd.h>

#include "core/trace.h"
#include "platform/binder.h"

using android::String16;
using android::sp;

namespace {

constexpr const char* PERM_SERVICE_NAME = "permission";

// Built once at process start; serves both the look-up and the registration.
const String16 sPermServiceName(PERM_SERVICE_NAME);

// Below it, uids are the platform's own (root, system, media, the native daemons); from it on,
// applications'.
constexpr uint32_t FIRST_APPLICATION_UID = 10000;

// Answers the media server's checks while the framework's own controller is gone. It grants the
// agent's process and every system uid: the agent runs as root, and the native daemons that may
// ask (the media server, the engineering daemon) run under system uids. Applications' uids are
// refused: with the framework stopped nothing else guards the microphones. A uid is taken as the
// kernel's unsigned number, so a negative one is an application's too.
class PermController : public android::BnPermissionController {
public:
    bool checkPermission(const String16& permission, int32_t pid, int32_t uid) override {
        LOGD("%s(): checkPermission: pid = %d, uid = %d\n", __func__, pid, uid);
        bool granted = pid == static_cast<int32_t>(getpid()) || static_cast<uint32_t>(uid) < FIRST_APPLICATION_UID;
        if (!granted) LOGW("%s(): refused: pid = %d, uid = %d is an application's\n", __func__, pid, uid);
        return granted;
    }
};

}  // namespace

int permInstallService() {
    FUN_ENTER();
    sp<android::IServiceManager> sm = android::defaultServiceManager();
    sp<android::IBinder> binder = sm->checkService(sPermServiceName);
    if (binder == nullptr) {
        LOGD("%s(): !! permission service is null !!\n", __func__);
        sp<PermController> controller = new PermController;
        sm->addService(sPermServiceName, controller, false);
    }
    FUN_EXIT();
    return 0;
}
