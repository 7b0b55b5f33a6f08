// Links in the handset tree never lead out of the root: a canary directory beside the root stays
// as it was, whatever the agent and the stand-ins do through them.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/handset_io.h"
#include "platform/log.h"
#include "power/charger.h"
#include "tests/support/handset_test.h"
#include "vhandset/handset.h"

namespace {

namespace fs = std::filesystem;

// "ok", or "-1 " and the errno of a call that failed.
std::string outcome(int result) {
    int err = errno;
    if (result >= 0) return "ok";
    return std::string("-1 ") +
           (err == ENOENT ? "ENOENT" : err == ELOOP ? "ELOOP" : err == ESRCH ? "ESRCH" : std::strerror(err));
}

// A handset root with a canary directory next to it (outside it): a file and a subdirectory.
class RootEscapeTest : public HandsetTest {
protected:
    void SetUp() override {
        HandsetTest::SetUp();
        canary_ = root_ + "-canary";
        fs::create_directories(canary_ + "/sub");
        writeHost(canary_ + "/keep", "canary\n");
        writeHost(canary_ + "/sub/keep", "canary\n");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(canary_, ignored);
        HandsetTest::TearDown();
    }
    static void writeHost(const std::string& file, const std::string& text) {
        FILE* f = std::fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    // A link at handsetPath in the root (its old entry replaced) with the given target.
    void link(const std::string& handsetPath, const std::string& target) {
        std::string at = root_ + handsetPath;
        std::error_code ignored;
        fs::remove_all(at, ignored);
        fs::create_directories(fs::path(at).parent_path());
        ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
    }
    // Everything under the canary, as "path=content" lines.
    std::vector<std::string> canary() const {
        std::vector<std::string> out;
        for (auto& e : fs::recursive_directory_iterator(canary_)) {
            std::string line = e.path().string().substr(canary_.size());
            if (e.is_regular_file()) {
                std::string content;
                FILE* f = std::fopen(e.path().c_str(), "r");
                char buf[256];
                size_t n = f ? std::fread(buf, 1, sizeof buf, f) : 0;
                if (f) std::fclose(f);
                line += "=" + std::string(buf, n);
            }
            out.push_back(line);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string canary_;
};

struct Escape {
    const char* name;
    const char* at;                                   // the link, in the handset tree
    std::function<std::string(const std::string&)> target;  // from the canary's host path
    std::function<std::string()> act;
    std::string expected;
};

std::string relativeOut(const std::string& canary, int depth) {
    std::string up;
    for (int i = 0; i < depth; ++i) up += "../";
    return up + fs::path(canary).filename().string();
}

std::vector<Escape> escapes() {
    auto openWrite = [](const char* path) {
        int fd = platform::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ssize_t ignored = ::write(fd, "x", 1);
            (void)ignored;
            ::close(fd);
        }
        return fd;
    };
    return {
        // The system server's entry is a link out: the kill stand-in must not remove the canary.
        {"proc_entry_relative", "/proc/842", [](const std::string& c) { return relativeOut(c, 2); },
         [] { return outcome(platform::kill(842, SIGTERM)); }, "-1 ESRCH"},
        {"proc_entry_absolute", "/proc/842", [](const std::string& c) { return c; },
         [] { return outcome(platform::kill(842, SIGTERM)); }, "-1 ESRCH"},
        {"proc_itself", "/proc", [](const std::string& c) { return relativeOut(c, 1); },
         [] { return outcome(platform::kill(842, SIGTERM)); }, "-1 ESRCH"},
        // The charging switch links to a file outside: the charger test must not overwrite it.
        {"stop_charge_file", "/sys/class/power_supply/battery/stop_charge",
         [](const std::string& c) { return relativeOut(c, 5) + "/keep"; },
         [] { return std::to_string(batEnableCharger(1)); }, "-1"},
        {"data_dir_write", "/data", [](const std::string& c) { return relativeOut(c, 1); },
         [openWrite] { return outcome(openWrite("/data/keep")); }, "-1 ENOENT"},
        {"data_dir_list", "/data", [](const std::string& c) { return relativeOut(c, 1); },
         [] { return platform::opendir("/data/sub") ? "listed" : outcome(-1); }, "-1 ENOENT"},
        {"dangling_link_out", "/data/new", [](const std::string& c) { return relativeOut(c, 2) + "/made"; },
         [openWrite] { return outcome(openWrite("/data/new")); }, "-1 ENOENT"},
        {"loop", "/data/loop", [](const std::string&) { return "/data/loop"; },
         [] { return outcome(platform::open("/data/loop", O_RDONLY)); }, "-1 ELOOP"},
        {"shell_redirection", "/data/out", [](const std::string& c) { return relativeOut(c, 2) + "/keep"; },
         [] { return platform::system("echo 1 > /data/out") == 0 ? "ran" : "refused"; }, "refused"},
        {"shell_remove", "/data/old", [](const std::string& c) { return relativeOut(c, 2) + "/sub"; },
         [] {
             platform::system("rm -r /data/old/keep");
             return std::string("done");
         },
         "done"},
        // The log's shared state links to a file outside: the writers must not put their lock there.
        {"log_state", "/dev/log/main.state", [](const std::string& c) { return relativeOut(c, 3) + "/keep"; },
         [] {
             __android_log_print(ANDROID_LOG_INFO, "Virelkan", "a line");
             return std::string("logged");
         },
         "logged"},
        {"log_newer_half", "/dev/log/main", [](const std::string& c) { return relativeOut(c, 3) + "/keep"; },
         [] {
             __android_log_print(ANDROID_LOG_INFO, "Virelkan", "a line");
             return std::string("logged");
         },
         "logged"},
        {"module_image", "/system/lib/modules/virelkan.ko", [](const std::string& c) { return relativeOut(c, 4) + "/keep"; },
         [] {
             unsigned size = 0;
             void* image = platform::load_file("/system/lib/modules/virelkan.ko", &size);
             std::free(image);
             return image ? "read" : outcome(-1);
         },
         "-1 ENOENT"},
    };
}

void PrintTo(const Escape& e, std::ostream* os) { *os << e.name; }

class OutwardLinkTest : public RootEscapeTest, public ::testing::WithParamInterface<Escape> {};

TEST_P(OutwardLinkTest, NothingOutsideTheRootChanges) {
    auto before = canary();
    link(GetParam().at, GetParam().target(canary_));
    EXPECT_EQ(GetParam().act(), GetParam().expected);
    EXPECT_EQ(canary(), before);
    EXPECT_FALSE(fs::exists(canary_ + "/made"));
}

INSTANTIATE_TEST_SUITE_P(Links, OutwardLinkTest, ::testing::ValuesIn(escapes()),
                         [](const ::testing::TestParamInfo<Escape>& info) { return std::string(info.param.name); });

// Links that stay inside work as on the handset: an absolute target starts at the root.
TEST_F(RootEscapeTest, LinksInsideTheRootAreFollowed) {
    link("/data/props", "/system/build.prop");
    link("/data/sys", "../sys/class");
    struct ::stat st;
    EXPECT_EQ(platform::stat("/data/props", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(platform::access("/data/sys/power_supply/battery/stop_charge", F_OK), 0);
    char target[64] = {};
    EXPECT_EQ(platform::readlink("/data/props", target, sizeof target - 1), 18);
    EXPECT_STREQ(target, "/system/build.prop");
    EXPECT_EQ(platform::lstat("/data/props", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(platform::unlink("/data/props"), 0);  // the link goes, its target stays
    EXPECT_EQ(platform::access("/system/build.prop", F_OK), 0);
    // A device node reached through a link is still the device.
    link("/dev/keys", "input/event1");
    int fd = platform::open("/dev/keys", O_RDONLY);
    ASSERT_GE(fd, 0);
    char name[32] = {};
    EXPECT_GT(platform::ioctl(fd, 0x80204506UL, name), 0);
    EXPECT_STREQ(name, "vexo-keypad");
    ::close(fd);
}

// A killed process loses its own entry and nothing else, even when the entry holds links out.
TEST_F(RootEscapeTest, KillRemovesOnlyTheProcessEntry) {
    auto before = canary();
    link("/proc/842/cwd", canary_);
    link("/proc/842/fd/3", relativeOut(canary_, 4) + "/keep");
    EXPECT_EQ(platform::kill(842, SIGTERM), 0);
    EXPECT_FALSE(fs::exists(root_ + "/proc/842"));
    EXPECT_TRUE(fs::exists(root_ + "/proc/127/status"));
    EXPECT_EQ(canary(), before);
}

}  // namespace
