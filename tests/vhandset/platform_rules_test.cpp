// The virtual handset keeps the platform's rules and stays inside its root.
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include "platform/handset_io.h"
#include "platform/power.h"
#include "platform/properties.h"
#include "tests/support/handset_test.h"

namespace {

// Calls the platform functions as handset code would, and checks both what they return and what
// they leave behind: record lists, files under root_ and entries below /proc. The tests work in
// the root_ that HandsetTest supplies, and a test that needs particular settings writes them
// before the first call that depends on them. Record lists are compared whole, so an extra,
// missing or reordered record fails the test.
class PlatformRulesTest : public HandsetTest {};

TEST_F(PlatformRulesTest, PropertiesFollowTheBuildFilesAndTheirLimits) {
    char value[PROPERTY_VALUE_MAX];
    // The result is the length without the NUL: "2.3.7" gives 5. For a missing key it is the
    // length of the default, so a null default gives 0 and "fallback" gives 8.
    EXPECT_EQ(property_get("ro.build.version.release", value, nullptr), 5);
    EXPECT_STREQ(value, "2.3.7");
    EXPECT_EQ(property_get("no.such.key", value, nullptr), 0);
    EXPECT_EQ(property_get("no.such.key", value, "fallback"), 8);

    EXPECT_EQ(property_set("ro.build.version.release", "9"), -1);  // ro. is set once
    // This key has no value yet, so the first set is accepted and the second refused. The release
    // key above already has one from the build files, so even its first set is refused.
    EXPECT_EQ(property_set("ro.new.key", "1"), 0);
    EXPECT_EQ(property_set("ro.new.key", "2"), -1);
    EXPECT_EQ(property_set("sys.usb", std::string(91, 'x').c_str()), 0);
    EXPECT_EQ(property_set("sys.usb", std::string(92, 'x').c_str()), -1);  // 91 characters and the NUL
    EXPECT_EQ(property_get("ro.new.key", value, nullptr), 1);
    EXPECT_EQ(vhandset::records("properties"),
              (std::vector<std::string>{"refused ro.build.version.release (read-only)", "set ro.new.key 1",
                                        "refused ro.new.key (read-only)", "set sys.usb " + std::string(91, 'x'),
                                        "refused sys.usb (too long)"}));
}

TEST_F(PlatformRulesTest, InitMovesServicesPerItsTable) {
    // The stop request leaves b running because its entry says it refuses. For c the sequence
    // below matters: it still reads running after the first stop and stopped only after the
    // second.
    ASSERT_TRUE(vhandset::writeFile("/virtual/services", "a stopped obeys\nb running refuses\nc running lags 2\n"));
    char value[PROPERTY_VALUE_MAX];
    property_set("ctl.start", "a");
    property_set("ctl.stop", "b");
    property_set("ctl.stop", "c");
    property_set("ctl.stop", "unknown");
    property_get("init.svc.a", value, nullptr);
    EXPECT_STREQ(value, "running");
    property_get("init.svc.b", value, nullptr);
    EXPECT_STREQ(value, "running");
    property_get("init.svc.c", value, nullptr);
    EXPECT_STREQ(value, "running");
    property_set("ctl.stop", "c");
    property_get("init.svc.c", value, nullptr);
    EXPECT_STREQ(value, "stopped");
    // A request for a service outside the table creates no state property, hence length 0.
    EXPECT_EQ(property_get("init.svc.unknown", value, nullptr), 0);
}

TEST_F(PlatformRulesTest, SignalsReachOnlyTheHandsetsProcesses) {
    // Signal 0 delivers nothing and only asks whether the process exists, so ESRCH here means the
    // handset does not know this pid.
    EXPECT_EQ(platform::kill(getpid(), 0), -1);  // this very process is not one of the handset's
    EXPECT_EQ(errno, ESRCH);
    // For pid -1 POSIX kill signals every process the caller may reach, so passing this on would
    // hit the host.
    EXPECT_EQ(platform::kill(-1, SIGTERM), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(platform::kill(127, SIGHUP), 0);  // recorded, and the process lives on
    EXPECT_EQ(platform::access("/proc/127/status", F_OK), 0);
    EXPECT_EQ(platform::kill(842, SIGTERM), 0);
    EXPECT_EQ(platform::access("/proc/842", F_OK), -1);
    // The probe of this process's own pid is absent from the list, while the refused broadcast is
    // in it. SIGHUP is 1 and SIGTERM is 15.
    EXPECT_EQ(vhandset::records("signals"),
              (std::vector<std::string>{"refused kill -1 15", "kill 127 1", "kill 842 15"}));
}

TEST_F(PlatformRulesTest, PathsNeverLeaveTheRoot) {
    // The parent of the root is the root itself: the first ".." leaves /data and the other two
    // stay at the top, so the rest is appended to root_.
    EXPECT_EQ(vhandset::hostPath("/data/../../../etc/passwd"), root_ + "/etc/passwd");
    EXPECT_EQ(vhandset::hostPath("/"), root_);
    int fd = platform::open("/../../data/x", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    // This is the host's own access on a host path, so it shows where the file really landed
    // without relying on the path mapping under test.
    EXPECT_EQ(access((root_ + "/data/x").c_str(), F_OK), 0);
}

TEST_F(PlatformRulesTest, ShellCommandsRunInsideTheRootAndTakeNoSyntaxFromWords) {
    ASSERT_TRUE(vhandset::writeFile("/data/victim", "here"));
    EXPECT_EQ(platform::system("echo 255 > /data/out"), 0);
    std::string out;
    ASSERT_TRUE(vhandset::readFile("/data/out", &out));
    EXPECT_EQ(out, "255\n");
    // Words are quoted: a semicolon or $(...) is text, never a second command.
    EXPECT_EQ(platform::system("echo a;rm$IFS/data/victim > /data/out2"), 0);
    std::string victim;
    EXPECT_TRUE(vhandset::readFile("/data/victim", &victim));
    ASSERT_TRUE(vhandset::readFile("/data/out2", &out));
    EXPECT_EQ(out, "a;rm$IFS/data/victim\n");
    // A plain rm does work, so the file survived the earlier command because its text was not run,
    // not because rm is unavailable.
    EXPECT_EQ(platform::system("rm /data/victim"), 0);
    EXPECT_FALSE(vhandset::readFile("/data/victim", &victim));
}

TEST_F(PlatformRulesTest, WakeLocksShowInTheKernelFiles) {
    EXPECT_GT(acquire_wake_lock(PARTIAL_WAKE_LOCK, "one"), 0);
    EXPECT_GT(acquire_wake_lock(PARTIAL_WAKE_LOCK, "two"), 0);
    // Releasing moves the name from the held list to the released one, which the two files read
    // below show.
    EXPECT_GT(release_wake_lock("one"), 0);
    std::string held, released;
    ASSERT_TRUE(vhandset::readFile("/sys/power/wake_lock", &held));
    ASSERT_TRUE(vhandset::readFile("/sys/power/wake_unlock", &released));
    EXPECT_EQ(held, "two\n");
    EXPECT_EQ(released, "one\n");
    std::filesystem::remove(vhandset::hostPath("/sys/power/wake_lock"));  // a kernel without wake locks
    EXPECT_LT(acquire_wake_lock(PARTIAL_WAKE_LOCK, "three"), 0);
}

}  // namespace
