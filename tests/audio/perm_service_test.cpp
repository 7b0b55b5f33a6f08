// The agent's permission service: registered once when the name is free, never over another
// process's, and granting the agent's own process alone.
#include <unistd.h>

#include "audio/perm_service.h"
#include "tests/audio/audio_fixture.h"
#include "tests/support/log_checks.h"
#include "vhandset/binder.h"

namespace {

using android::IBinder;
using android::IPermissionController;
using android::Parcel;
using android::String16;
using android::sp;

class PermServiceTest : public AudioTest {
protected:
    static sp<IBinder> permissionService() {
        return android::defaultServiceManager()->checkService(String16("permission"));
    }
    // A check as the media server makes it: through the binder, from another thread.
    static int ask(const sp<IBinder>& service, const char* permission, int pid, int uid) {
        Parcel data, reply;
        data.writeInterfaceToken(IPermissionController::descriptor);
        data.writeString16(String16(permission));
        data.writeInt32(pid);
        data.writeInt32(uid);
        int status = vhandset::binder::transactFromOtherProcess(
            service, IPermissionController::CHECK_PERMISSION_TRANSACTION, data, &reply);
        if (status != 0) return status;
        EXPECT_EQ(reply.readExceptionCode(), 0);
        return reply.readInt32();
    }
};

TEST_F(PermServiceTest, RegistersOnceWhenTheNameIsFree) {
    EXPECT_EQ(permInstallService(), 0);
    EXPECT_EQ(permInstallService(), 0);
    EXPECT_EQ(vhandset::records("binder"),
              (std::vector<std::string>{"checkService permission -> none",
                                        "addService permission allowIsolated=0 -> 0",
                                        "checkService permission -> this process"}));
    EXPECT_EQ(countLog("permInstallService(): !! permission service is null !!"), 1);
    EXPECT_EQ(countLog("[ permInstallService ++ ]"), 2);
    EXPECT_EQ(countLog("[ permInstallService -- ]"), 2);
    EXPECT_EQ(vhandset::binder::localServices(), std::vector<std::string>{"permission"});

    // The service manager's reference is the only one left besides this look-up's.
    sp<IBinder> service = permissionService();
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->getStrongCount(), 2);
    EXPECT_EQ(service->getInterfaceDescriptor(), IPermissionController::descriptor);
    EXPECT_NE(service->queryLocalInterface(IPermissionController::descriptor), nullptr);
}

TEST_F(PermServiceTest, LeavesAnotherProcessesServiceAlone) {
    for (const char* answer : {"grants", "refuses"}) {
        vhandset::binder::setOtherProcessService("permission", answer);
        EXPECT_EQ(permInstallService(), 0);
    }
    for (const auto& r : vhandset::records("binder")) EXPECT_EQ(r.find("addService"), std::string::npos) << r;
    EXPECT_TRUE(vhandset::binder::localServices().empty());
    EXPECT_FALSE(loggedPart("permission service is null"));
}

// The agent runs as root, and the native daemons that may ask (the media server, the engineering
// daemon) run under system uids: those are granted, applications' uids are not.
TEST_F(PermServiceTest, GrantsTheAgentAndSystemUidsAndRefusesApplications) {
    permInstallService();
    sp<IBinder> service = permissionService();
    ASSERT_NE(service, nullptr);
    const int pid = getpid();
    const struct {
        int pid, uid, granted;
    } cases[] = {
        {pid, 12345, 1},  {4321, 0, 1},      {4321, 1013, 1}, {4321, 9999, 1},
        {4321, 10000, 0}, {4321, 12345, 0},  {-1, -1, 0},     {-2147483647 - 1, -7, 0},
    };
    for (const auto& c : cases) {
        for (const char* permission : {"android.permission.RECORD_AUDIO", "any.other.permission"}) {
            EXPECT_EQ(ask(service, permission, c.pid, c.uid), c.granted) << c.pid << " " << c.uid;
        }
        std::string line = "checkPermission(): checkPermission: pid = " + std::to_string(c.pid) +
                           ", uid = " + std::to_string(c.uid);
        EXPECT_EQ(countLog(line), 2) << line;
        std::string refusal = "checkPermission(): refused: pid = " + std::to_string(c.pid) + ", uid = " +
                              std::to_string(c.uid) + " is an application's";
        EXPECT_EQ(countLog(refusal), c.granted ? 0 : 2) << refusal;
    }
}

}  // namespace
