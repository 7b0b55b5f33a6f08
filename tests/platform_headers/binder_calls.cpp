// The agent's binder calls (audio/perm_service.cpp, devices/sensor.cpp) as one table, built
// against the platform's own binder headers in the check and against platform/binder.h beside
// the agent, so both must accept them. perm_service.cpp itself is not built against the
// platform's: the controller interface Debian packages (Android 10) has four calls besides the
// one the agent's platform offers, so the agent's controller would be abstract there; the one it
// overrides must have the platform's signature.
#include <cstdint>
#include <type_traits>

#ifdef VIRELKAN_PLATFORM_HEADERS_CHECK
#include <memory>  // the platform's IPermissionController.h uses std::unique_ptr without it

#include <binder/Binder.h>
#include <binder/IPermissionController.h>
#include <binder/IServiceManager.h>
#include <utils/String16.h>
#else
#include "platform/binder.h"
#endif

namespace {

using android::BBinder;
using android::BnPermissionController;
using android::IBinder;
using android::IPermissionController;
using android::IServiceManager;
using android::sp;
using android::String16;

static_assert(std::is_same<decltype(&IPermissionController::checkPermission),
                           bool (IPermissionController::*)(const String16&, int32_t, int32_t)>::value,
              "the check the agent's controller overrides");
static_assert(std::is_base_of<IPermissionController, BnPermissionController>::value &&
                  std::is_base_of<BBinder, BnPermissionController>::value,
              "the agent's controller is a local binder of the interface");

// permInstallService's look-up and registration, and the sensor test's look-up.
[[maybe_unused]] void binderCalls(const sp<IBinder>& controller) {
    const String16 name("permission");
    sp<IServiceManager> sm = android::defaultServiceManager();
    sp<IBinder> binder = sm->checkService(name);
    if (binder == nullptr) sm->addService(name, controller, false);
    bool present = sm->checkService(String16("sensorservice")) != nullptr;
    (void)present;
}

}  // namespace
