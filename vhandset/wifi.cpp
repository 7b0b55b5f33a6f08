// The virtual handset's legacy WiFi library: a driver flag and a supplicant stand-in that
// answers control commands and reports scan and termination events.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/wifi.h"
#include "vhandset/handset.h"
#include "vhandset/settings.h"
#include "vhandset/wifi.h"

namespace vhandset {
namespace wifi {

// Imitates a phone's WiFi control library in memory, with faults switched on through text files.
// The setters write those files, and the wifi_ calls that obey faults read them afresh, then act
// under one mutex on shared flags, counters and an event queue. A session needs the driver loaded,
// then the supplicant started, then a connection; commands sent over it queue timed events that a
// thread blocked in wifi_wait_for_event collects. Connections are numbered, so a waiter that
// outlives its connection still learns of that connection's end and not of a later one's events.
const char* const SCAN_RESULTS_HEADER = "bssid / frequency / signal level / flags / ssid\n";

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kApsFile = "/virtual/wifi_aps";
constexpr const char* kControlFile = "/virtual/wifi_control";
constexpr const char* kResultsFile = "/virtual/wifi_scan_results";
constexpr const char* kInterface = "wlan0";
constexpr const char* kEventScanResults = "CTRL-EVENT-SCAN-RESULTS ";
constexpr const char* kEventTerminating = "CTRL-EVENT-TERMINATING - connection closed";
constexpr int kDefaultScanEventDelayMs = 800;
constexpr long long kMaxDelayMs = 3600 * 1000;
constexpr long long kMaxCount = 1000000;

// Applies to the first times sendings of command, or to each sending when times is ALWAYS. The
// command is kept without its IFNAME prefix.
struct Rule {
    int times;
    std::string command;
};

// What virtual/wifi_control says, read afresh on every call.
struct Control {
    bool loadDriverFails = false;
    bool startSupplicantFails = false;
    int connectFailures = 0;
    int scanEventDelayMs = kDefaultScanEventDelayMs;
    bool scanEventDropped = false;
    int emptyScans = 0;
    int terminateDelayMs = 0;
    int commandTimeoutMs = 0;
    bool failReplyFails = false;
    std::vector<Rule> errors, refusals;
};

// Stays in the queue until due has passed and a waiter of the same connection takes it.
struct Event {
    Clock::time_point due;
    unsigned connection;
    std::string text;
};

// Guards the state below. It is not recursive, so a function called with it held, such as answer()
// or accessPoints(), must not lock it again.
std::mutex sLock;
// Notified whenever an event is queued or an end is scheduled, because sleeping waiters must then
// work out a new wake-up time.
std::condition_variable sChanged;
bool sDriverLoaded = false;
bool sSupplicantRunning = false;
// Stays true when the supplicant is stopped; closing the connection or a reset clears it.
bool sConnected = false;
unsigned sConnection = 0;  // numbers the connections; a waiter belongs to one
std::map<unsigned, Clock::time_point> sEnded;  // when each connection's TERMINATING is due
std::deque<Event> sEvents;
int sWaiters = 0, sMaxWaiters = 0;
int sConnectAttempts = 0;
int sScans = 0;
// Errors and refusals share this count, so one sending advances both kinds of rule.
std::map<std::string, int> sSent;  // sendings per command

const ResetHook sReset([] {
    std::lock_guard<std::mutex> lock(sLock);
    auto now = Clock::now();
    // emplace leaves an existing entry alone, so an end that was already scheduled keeps its time.
    for (unsigned c = 0; c <= sConnection; ++c) sEnded.emplace(c, now);  // old waiters leave
    sDriverLoaded = sSupplicantRunning = sConnected = false;
    // The current number has just been marked as ended, so the next state needs one without an
    // entry in sEnded.
    ++sConnection;
    sEvents.clear();
    // Threads still blocked at the reset are counted in sWaiters and will decrement it themselves,
    // so the maximum restarts from them and not from zero.
    sMaxWaiters = sWaiters;
    sConnectAttempts = sScans = 0;
    sSent.clear();
    sChanged.notify_all();
});

// Starts from the defaults and overlays each line of the file. For single settings a later valid
// line wins, command rules add up, and unknown keys are skipped without a report.
Control readControl() {
    Control c;
    int number = 0;
    for (std::string line : readLines(kControlFile)) {
        // Blank lines and comments count too, so that a reported number matches the line in the
        // file.
        ++number;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        size_t space = line.find(' ');
        std::string key = line.substr(0, space);
        std::string value = space == std::string::npos ? "" : trim(line.substr(space + 1));
        std::string first = value.substr(0, value.find(' '));
        auto num = [&](long long min, long long max, int* out) {
            return settingNumber(kControlFile, number, first, key.c_str(), min, max, out);
        };
        int n = 0;
        if (key == "load_driver_fail") { if (num(0, 1, &n)) c.loadDriverFails = n != 0; }
        else if (key == "start_supplicant_fail") { if (num(0, 1, &n)) c.startSupplicantFails = n != 0; }
        else if (key == "connect_failures") num(ALWAYS, kMaxCount, &c.connectFailures);
        else if (key == "scan_event_delay_ms") num(0, kMaxDelayMs, &c.scanEventDelayMs);
        else if (key == "scan_event_drop") { if (num(0, 1, &n)) c.scanEventDropped = n != 0; }
        else if (key == "empty_scans") num(0, kMaxCount, &c.emptyScans);
        else if (key == "terminate_delay_ms") num(0, kMaxDelayMs, &c.terminateDelayMs);
        else if (key == "command_timeout_ms") num(0, kMaxDelayMs, &c.commandTimeoutMs);
        else if (key == "fail_reply_fails") { if (num(0, 1, &n)) c.failReplyFails = n != 0; }
        else if (key == "command_error" || key == "command_refuse") {
            // The value holds a count and then the command, which may itself contain spaces:
            // "command_error 2 DRIVER SCAN-ACTIVE" gives times 2 and command "DRIVER SCAN-ACTIVE".
            size_t gap = value.find(' ');
            Rule r{0, gap == std::string::npos ? "" : trim(value.substr(gap + 1))};
            if (num(ALWAYS, kMaxCount, &r.times)) (key == "command_error" ? c.errors : c.refusals).push_back(r);
        }
    }
    return c;
}

// Rewrites the control file with key's lines replaced by line (or only removed when empty).
void setControl(const std::string& key, const std::string& line, bool replace = true) {
    std::string out;
    for (const auto& l : readLines(kControlFile))
        if (!replace || trim(l).compare(0, key.size() + 1, key + " ") != 0) out += l + "\n";
    if (!line.empty()) out += line + "\n";
    writeFile(kControlFile, out);
}

// sent counts from 1 and includes the present sending: with times 2, sendings 1 and 2 match and
// the third does not. Several rules for one command do not add up; the largest count decides.
bool hits(const std::vector<Rule>& rules, const std::string& command, int sent) {
    for (const auto& r : rules)
        if (r.command == command && (r.times == ALWAYS || sent <= r.times)) return true;
    return false;
}

// A results file replaces the whole reply, whatever emptyScans says. Needs sLock held, since it
// reads sScans.
std::string resultsTable(const Control& c) {
    std::string raw;
    if (readFile(kResultsFile, &raw)) return raw;
    std::string out = SCAN_RESULTS_HEADER;
    // Before the first SCAN this holds even with emptyScans 0 (0 <= 0), so only the header is
    // returned. With emptyScans 2, scans 1 and 2 find nothing and the third lists the access
    // points.
    if (sScans <= c.emptyScans) return out;
    for (const auto& ap : accessPoints())
        out += ap.bssid + "\t" + std::to_string(ap.frequency) + "\t" + std::to_string(ap.level) + "\t" +
               ap.flags + "\t" + ap.ssid + "\n";
    return out;
}

// The supplicant's answer to one command without its interface prefix (sLock held).
std::string answer(const std::string& command, const Control& c) {
    if (command == "DRIVER SCAN-ACTIVE") return "OK\n";
    if (command == "SCAN") {
        // Counted even when the event is dropped, so SCAN_RESULTS can show the access points
        // although no event announced them.
        ++sScans;
        if (!c.scanEventDropped) {
            sEvents.push_back({Clock::now() + std::chrono::milliseconds(c.scanEventDelayMs), sConnection,
                               std::string("IFNAME=") + kInterface + " " + kEventScanResults});
            sChanged.notify_all();
        }
        return "OK\n";
    }
    if (command == "SCAN_RESULTS") return resultsTable(c);
    return "UNKNOWN COMMAND\n";
}

// The connection's end: blocked waiters see TERMINATING after the configured delay.
void endConnection(const Control& c) {
    // The first end wins: a close that follows a stop does not push the scheduled time back.
    if (sEnded.count(sConnection) == 0)
        sEnded[sConnection] = Clock::now() + std::chrono::milliseconds(c.terminateDelayMs);
    // Results still pending are discarded, so during the terminate delay a waiter is not handed a
    // scan event queued before the end.
    sEvents.erase(std::remove_if(sEvents.begin(), sEvents.end(),
                                 [](const Event& e) { return e.connection == sConnection; }),
                  sEvents.end());
    sChanged.notify_all();
}

}  // namespace

// Passing false removes the key's line, which brings back the default; the other on/off setters
// work the same way.
void setLoadDriverFails(bool fails) { setControl("load_driver_fail", fails ? "load_driver_fail 1" : ""); }
void setStartSupplicantFails(bool fails) {
    setControl("start_supplicant_fail", fails ? "start_supplicant_fail 1" : "");
}
void setConnectFailures(int n) { setControl("connect_failures", "connect_failures " + std::to_string(n)); }
void setScanEventDelayMs(int ms) {
    setControl("scan_event_delay_ms", "scan_event_delay_ms " + std::to_string(ms));
}
void setScanEventDropped(bool dropped) { setControl("scan_event_drop", dropped ? "scan_event_drop 1" : ""); }
void setEmptyScans(int n) { setControl("empty_scans", "empty_scans " + std::to_string(n)); }
void setTerminateDelayMs(int ms) {
    setControl("terminate_delay_ms", "terminate_delay_ms " + std::to_string(ms));
}
void setCommandTimeoutMs(int ms) { setControl("command_timeout_ms", "command_timeout_ms " + std::to_string(ms)); }
void setFailReplyFails(bool fails) { setControl("fail_reply_fails", fails ? "fail_reply_fails 1" : ""); }
// Appends a rule and leaves earlier ones in force, so a smaller count given later does not shorten
// an earlier, larger one.
void failCommand(const std::string& command, int times) {
    setControl("command_error", "command_error " + std::to_string(times) + " " + command, false);
}
void refuseCommand(const std::string& command, int times) {
    setControl("command_refuse", "command_refuse " + std::to_string(times) + " " + command, false);
}

void setAccessPoints(const std::vector<AccessPoint>& aps) {
    std::string out = "# BSSID FREQUENCY LEVEL FLAGS SSID\n";
    for (const auto& ap : aps)
        out += ap.bssid + " " + std::to_string(ap.frequency) + " " + std::to_string(ap.level) + " " +
               ap.flags + " " + ap.ssid + "\n";
    writeFile(kApsFile, out);
}

// Also called from resultsTable() while sLock is held, so it must not take that lock. A faulty
// line is reported and skipped, and the others still count.
std::vector<AccessPoint> accessPoints() {
    std::vector<AccessPoint> aps;
    int number = 0;
    for (std::string line : readLines(kApsFile)) {
        ++number;
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        AccessPoint ap{};
        // Read as text first, so that a bad number is reported by settingNumber with its line
        // instead of merely failing the stream.
        std::string frequency, level;
        if (!(fields >> ap.bssid >> frequency >> level >> ap.flags)) {
            settingError(kApsFile, number, "an access point is BSSID FREQUENCY LEVEL FLAGS SSID");
            continue;
        }
        if (!settingNumber(kApsFile, number, frequency, "frequency", 0, INT32_MAX, &ap.frequency) ||
            !settingNumber(kApsFile, number, level, "level", INT32_MIN, INT32_MAX, &ap.level))
            continue;
        // The SSID is the rest of the line, so it may contain spaces; a line that ends after the
        // flags gives an empty SSID.
        std::string rest;
        std::getline(fields, rest);
        ap.ssid = trim(rest);
        aps.push_back(ap);
    }
    return aps;
}

void setScanResultsReply(const std::string& reply) { writeFile(kResultsFile, reply); }

// Changes only this process's flag, unlike the setters that go through the files.
void setDriverLoaded(bool loaded) {
    std::lock_guard<std::mutex> lock(sLock);
    sDriverLoaded = loaded;
}

bool driverLoaded() {
    std::lock_guard<std::mutex> lock(sLock);
    return sDriverLoaded;
}
bool supplicantRunning() {
    std::lock_guard<std::mutex> lock(sLock);
    return sSupplicantRunning;
}
bool connected() {
    std::lock_guard<std::mutex> lock(sLock);
    return sConnected;
}
int eventWaiters() {
    std::lock_guard<std::mutex> lock(sLock);
    return sWaiters;
}
int maxEventWaiters() {
    std::lock_guard<std::mutex> lock(sLock);
    return sMaxWaiters;
}
int scanRequests() {
    std::lock_guard<std::mutex> lock(sLock);
    return sScans;
}

}  // namespace wifi
}  // namespace vhandset

using namespace vhandset::wifi;

int is_wifi_driver_loaded() {
    std::lock_guard<std::mutex> lock(sLock);
    return sDriverLoaded ? 1 : 0;
}

// A configured failure leaves the flag as it was, so a driver that was already loaded stays
// loaded.
int wifi_load_driver() {
    Control c = readControl();
    std::lock_guard<std::mutex> lock(sLock);
    vhandset::record("wifi", "load_driver%s", c.loadDriverFails ? " fail" : "");
    if (c.loadDriverFails) return -1;
    sDriverLoaded = true;
    return 0;
}

int wifi_unload_driver() {
    std::lock_guard<std::mutex> lock(sLock);
    vhandset::record("wifi", "unload_driver");
    sDriverLoaded = false;
    return 0;
}

int wifi_start_supplicant(int p2pSupported) {
    Control c = readControl();
    std::lock_guard<std::mutex> lock(sLock);
    // Without its driver the supplicant finds no interface and exits.
    bool fails = c.startSupplicantFails || !sDriverLoaded;
    vhandset::record("wifi", "start_supplicant %d%s", p2pSupported, fails ? " fail" : "");
    if (fails) return -1;
    sSupplicantRunning = true;
    return 0;
}

// Leaves sConnected set, yet commands fail from here on because wifi_command also requires a
// running supplicant.
int wifi_stop_supplicant(int p2pSupported) {
    Control c = readControl();
    std::lock_guard<std::mutex> lock(sLock);
    vhandset::record("wifi", "stop_supplicant %d", p2pSupported);
    if (sSupplicantRunning && sConnected) endConnection(c);
    sSupplicantRunning = false;
    return 0;
}

int wifi_connect_to_supplicant() {
    Control c = readControl();
    std::lock_guard<std::mutex> lock(sLock);
    // Attempts made while no supplicant runs count too and use up configured failures. With
    // connectFailures 2, the third attempt is the first that can succeed.
    ++sConnectAttempts;
    bool fails = !sSupplicantRunning || (c.connectFailures == ALWAYS || sConnectAttempts <= c.connectFailures);
    vhandset::record("wifi", "connect_to_supplicant%s", fails ? " fail" : "");
    if (fails) return -1;
    // A connection still open is ended first, under its old number, so that its waiters leave.
    if (sConnected) endConnection(c);
    ++sConnection;
    sConnected = true;
    return 0;
}

void wifi_close_supplicant_connection() {
    Control c = readControl();
    std::lock_guard<std::mutex> lock(sLock);
    vhandset::record("wifi", "close_supplicant_connection");
    if (sConnected) endConnection(c);
    sConnected = false;
}

// On entry *replyLen is the buffer's capacity, on a reply the number of bytes stored. No NUL is
// added, and a longer reply is cut. Failures that set errno leave both reply and *replyLen
// untouched.
int wifi_command(const char* command, char* reply, size_t* replyLen) {
    Control c = readControl();
    std::unique_lock<std::mutex> lock(sLock);
    vhandset::record("wifi", "command %s", command);
    if (!sConnected || !sSupplicantRunning) {
        errno = ENOTCONN;
        return -1;
    }
    std::string text = command;
    std::string prefix = std::string("IFNAME=") + kInterface + " ";
    std::string out;
    // Three cases: "IFNAME=other SCAN" names a foreign interface, plain "SCAN" has no prefix, and
    // "IFNAME=wlan0 SCAN" goes on as "SCAN". Only the last is counted in sSent.
    if (text.rfind("IFNAME=", 0) == 0 && text.rfind(prefix, 0) != 0) {
        out = "FAIL-NO-IFNAME-MATCH\n";
    } else if (text.rfind(prefix, 0) != 0) {
        out = "UNKNOWN COMMAND\n";  // the global interface knows no station commands
    } else {
        text = text.substr(prefix.size());
        int sent = ++sSent[text];
        // Errors are tested before refusals. With an error count of 1 and a refusal count of 2 for
        // one command, the first sending times out, the second gets FAIL and the third is
        // answered.
        if (hits(c.errors, text, sent)) {
            // A control socket that does not answer keeps the caller until its time-out.
            lock.unlock();
            // The lock is already released, so event waiters and other calls carry on during the
            // sleep.
            if (c.commandTimeoutMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.commandTimeoutMs));
            // Set after the sleep, which may change errno itself.
            errno = ETIMEDOUT;
            return -1;
        }
        if (hits(c.refusals, text, sent)) {
            out = "FAIL\n";
            if (c.failReplyFails) {
                // The handset's library turns a reply that begins with FAIL into a failed call.
                size_t n = std::min(out.size(), *replyLen);
                std::memcpy(reply, out.data(), n);
                *replyLen = n;
                return -1;
            }
        } else {
            out = answer(text, c);
        }
    }
    size_t n = std::min(out.size(), *replyLen);
    std::memcpy(reply, out.data(), n);
    *replyLen = n;
    return 0;
}

// Blocks until an event of its connection is due or that connection ends. Returns the text's
// length without the NUL.
int wifi_wait_for_event(char* buf, size_t len) {
    std::string text;
    {
        std::unique_lock<std::mutex> lock(sLock);
        // Fixed for the whole wait: after a reconnect this thread still waits for the end of the
        // connection it began with.
        const unsigned mine = sConnection;
        if (!sConnected) {
            // Without a connection the end is reported at once, with no terminate delay, and the
            // thread is not counted as a waiter.
            text = std::string("IFNAME=") + kInterface + " " + kEventTerminating;
        } else {
            ++sWaiters;
            sMaxWaiters = std::max(sMaxWaiters, sWaiters);
            for (;;) {
                auto now = Clock::now();
                // Looked up again on each pass, since the lock was released during the wait and an
                // end may have been scheduled meanwhile.
                auto ended = sEnded.find(mine);
                if (ended != sEnded.end() && now >= ended->second) {
                    text = std::string("IFNAME=") + kInterface + " " + kEventTerminating;
                    break;
                }
                // Takes the first due event in queue order, not the one due earliest. Erasing it
                // means that each event reaches a single waiter.
                auto due = std::find_if(sEvents.begin(), sEvents.end(),
                                        [&](const Event& e) { return e.connection == mine && e.due <= now; });
                if (due != sEvents.end()) {
                    text = due->text;
                    sEvents.erase(due);
                    break;
                }
                // Sleeps until the nearest of the end and this connection's events: with an event
                // due in 800 ms and the end in 500 ms, it wakes after 500. The maximum stands for
                // nothing scheduled, and then only a notification wakes it.
                Clock::time_point next = Clock::time_point::max();
                if (ended != sEnded.end()) next = ended->second;
                for (const auto& e : sEvents)
                    if (e.connection == mine) next = std::min(next, e.due);
                if (next == Clock::time_point::max())
                    sChanged.wait(lock);
                else
                    sChanged.wait_until(lock, next);
            }
            --sWaiters;
        }
    }
    // Without this check len - 1 would wrap round to a huge size. The event has already been taken
    // from the queue by now.
    if (len == 0) return 0;
    size_t n = std::min(text.size(), len - 1);
    std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
    return static_cast<int>(n);
}
