// The agent's permission controller and its registration under "permission" in the service manager.
#include "audio/perm_service.h"

#include <unistd.h>

#include "core/trace.h"
#include "platform/binder.h"

using android::String16;
using android::sp;

namespace {

constexpr const char* PERM_SERVICE_NAME = "permission";

// Built once at process start; serves both the look-up and the registration.
const String16 sPermServiceName(PERM_SERVICE_NAME);

// Answers the media server's checks while the framework's own controller is gone. It grants the
// agent's process alone: with the framework stopped nothing else guards the microphones, and the
// media server asks about the agent when the agent opens audio.
class PermController : public android::BnPermissionController {
public:
    bool checkPermission(const String16& permission, int32_t pid, int32_t uid) override {
        LOGD("%s(): checkPermission: pid = %d, uid = %d\n", __func__, pid, uid);
        bool own = pid == static_cast<int32_t>(getpid()) || uid == static_cast<int32_t>(getuid());
        if (!own) LOGW("%s(): refused: pid = %d, uid = %d is not this process\n", __func__, pid, uid);
        return own;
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
