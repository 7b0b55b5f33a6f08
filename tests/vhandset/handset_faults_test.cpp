// Each failure mode of a real handset, set from the handset's own files, reaches the agent.
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "devices/sim_card.h"
#include "driver/test_driver.h"
#include "input/keypad.h"
#include "platform/handset_io.h"
#include "platform/wifi.h"
#include "power/charger.h"
#include "tests/support/handler_call.h"
#include "tests/support/handset_test.h"
#include "vhandset/handset.h"

namespace {

// A supplicant with its control connection open, as the WiFi test leaves it after opening.
void supplicantUp() {
    // The order matters: driver, then supplicant, then the control connection. A failed ASSERT
    // returns from this helper only, so the caller still runs on, with the test already marked
    // failed.
    ASSERT_EQ(wifi_load_driver(), 0);
    ASSERT_EQ(wifi_start_supplicant(0), 0);
    ASSERT_EQ(wifi_connect_to_supplicant(), 0);
}

// "result errno reply" of one SCAN, and how long it took.
std::string scanOnce(int* tookMs) {
    char reply[64];
    size_t len = sizeof reply - 1;
    // Cleared so that a time-out left over from an earlier call is not taken for this one's.
    errno = 0;
    auto t0 = std::chrono::steady_clock::now();
    int r = wifi_command("IFNAME=wlan0 SCAN", reply, &len);
    *tookMs = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
    // Any failure counts as -1, so a refused scan that hands back its reply reads "-1 FAIL\n". A
    // time-out puts "ETIMEDOUT " before the reply.
    return std::to_string(r != 0 ? -1 : 0) + " " + (errno == ETIMEDOUT ? "ETIMEDOUT " : "") +
           std::string(reply, r == 0 || len < sizeof reply ? len : 0);
}

// One case: the files are written in list order, then act runs and its whole text must equal
// expected.
struct Fault {
    const char* name;
    std::vector<std::pair<const char*, const char*>> files;  // handset path, content
    std::function<std::string()> act;                       // what the agent (or its platform) sees
    std::string expected;
};

std::string simResult() { return "simCheck " + std::to_string(simCheck(0)); }

// Called while the tests are being registered, before any handset exists. Whatever touches the
// handset therefore belongs inside act, which runs in the test body.
std::vector<Fault> faults() {
    return {
        {"supplicant_fail_reply_fails_the_call",
         {{"/virtual/wifi_control", "command_refuse 1 SCAN\nfail_reply_fails 1\n"}},
         [] {
             supplicantUp();
             int ms;
             return scanOnce(&ms);
         },
         "-1 FAIL\n"},
        {"supplicant_time_out_blocks_each_try",
         {{"/virtual/wifi_control", "command_error 2 SCAN\ncommand_timeout_ms 300\n"}},
         [] {
             supplicantUp();
             std::string out;
             // The file sets two errors, so the third try must get through without waiting.
             for (int i = 0; i < 3; ++i) {
                 int ms;
                 std::string r = scanOnce(&ms);
                 // The lower bound leaves 10 ms of slack under the 300 ms set above: 300 gives
                 // "blocked", 5 gives "at once".
                 bool blocked = ms >= 290 && ms < 1500;
                 // Only the part before the first space is kept, "-1" or "0"; the time-out mark
                 // and the reply text drop out.
                 out += r.substr(0, r.find(' ')) + (blocked ? " blocked" : " at once") + ";";
             }
             return out;
         },
         "-1 blocked;-1 blocked;0 at once;"},
        // The agent judges the first read alone: a reply split before its digit is no SIM answer.
        {"modem_reply_split", {{"/virtual/modem/CHNPTYW13", "reply split 5 gap_ms 200\n+EUICC: 1\r\nOK\r\n"}},
         simResult, "simCheck -5"},
        {"modem_echo_first", {{"/virtual/modem/CHNPTYW13", "reply echo gap_ms 200\n+EUICC: 1\r\nOK\r\n"}}, simResult,
         "simCheck -4"},
        {"modem_unsolicited_line_first",
         {{"/virtual/modem/CHNPTYW13", "reply unsolicited gap_ms 200\n+CREG: 1\r\n+EUICC: 1\r\nOK\r\n"}}, simResult,
         "simCheck -5"},
        {"modem_write_fails", {{"/virtual/modem/CHNPTYW13", "write_fails\n"}},
         [] {
             std::string out = simResult();
             // Read after simResult() has run, since that call causes the message. Each match is
             // appended, so a second one would fail the comparison too.
             for (const auto& text : vhandset::logTexts())
                 if (text.rfind("simCheck(): write fail: ", 0) == 0) out += ", " + text.substr(24);
             // 24 is the length of the prefix matched above, which leaves just the error text.
             return out;
         },
         "simCheck -1, Input/output error"},
        {"modem_read_fails", {{"/virtual/modem/CHNPTYW13", "read_fails\n"}}, simResult, "simCheck -3"},
        {"input_node_fails_to_open",
         {{"/virtual/input_faults", "event0 open_fails\n"}, {"/virtual/keypad_script", ""}},
         [] {
             int open = callHandler(testKPD, {1}).result;
             callHandler(testKPD, {3});
             std::string out = open == 0 ? "found" : "none";
             // The handler answers 0 despite the fault, so only a direct open shows that event0 is
             // refused.
             int direct = platform::open("/dev/input/event0", O_RDONLY);
             return out + " " + std::to_string(direct) + " " + std::strerror(errno);
         },
         "found -1 Permission denied"},
        {"device_without_a_name",
         {{"/virtual/keypad_script", ""}},
         [] {
             ::unlink(vhandset::hostPath("/sys/class/input/event1/device/name").c_str());
             int fd = platform::open("/dev/input/event1", O_RDONLY);
             char name[32] = {};
             int r = platform::ioctl(fd, 0x80204506UL, name);
             // The error text is taken before close, which could change errno.
             std::string out = std::to_string(r) + " " + std::strerror(errno);
             ::close(fd);
             return out + " " + std::to_string(callHandler(testKPD, {1}).result);
         },
         "-1 No such file or directory -1"},
        {"stop_charge_write_fails",
         {{"/virtual/battery/stop_charge.write_fails", "1\n"}, {"/sys/class/power_supply/battery/stop_charge", "1"}},
         [] {
             int r = batEnableCharger(1);
             std::string bytes;
             // Reading the file back shows that the "1" put there beforehand outlived the failed
             // call.
             vhandset::readFile("/sys/class/power_supply/battery/stop_charge", &bytes);
             return std::to_string(r) + " " + bytes;
         },
         "-1 1"},
        // The agent waits 100 ms after the load; a node that comes later is a failed open.
        {"driver_node_appears_late",
         {{"/virtual/test_driver", "device_node appears\ndevice_node_delay_ms 400\n"}},
         [] {
             int r = drvOpen();
             // The driver's last record shows that the failed open also took the module out again.
             bool later = vhandset::records("driver").back() == "delete_module virelkan 0x880 -> 0";
             return std::to_string(r) + (later ? " unloaded" : "");
         },
         "-2 unloaded"},
        {"driver_node_appears_soon_enough",
         {{"/virtual/test_driver", "device_node_delay_ms 30\n"}},
         [] {
             // 30 ms falls within the agent's 100 ms wait, so this open succeeds.
             int r = drvOpen();
             drvClose();
             return std::to_string(r);
         },
         "0"},
        {"driver_already_loaded",
         {{"/virtual/test_driver", "already_loaded 1\n"}},
         [] {
             int r = drvOpen();
             // The refused load is the last record, so no unload followed it: a module that was
             // already there stays loaded.
             return std::to_string(r) + " " + vhandset::records("driver").back();
         },
         "-1 init_module 178 bytes \"\" -> EEXIST"},
    };
}

// GoogleTest finds this by argument type, so it must stay in Fault's namespace; without it a
// failure would print the struct's raw bytes.
void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

// HandsetTest already derives from Test, so only the parameter interface is added. Each case gets
// a fresh root, and no fault file reaches the next.
class HandsetFaultTest : public HandsetTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(HandsetFaultTest, ReachesTheAgent) {
    // The files go in before act, and a failed write ends the case there.
    for (const auto& file : GetParam().files) ASSERT_TRUE(vhandset::writeFile(file.first, file.second));
    EXPECT_EQ(GetParam().act(), GetParam().expected);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Profile, HandsetFaultTest, ::testing::ValuesIn(faults()),
                         [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace
