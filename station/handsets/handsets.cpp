// The handsets of a station run: making them, starting and accepting their agents, their logs.
#include "station/handsets/handsets.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "core/version.h"
#include "station/base/exit_codes.h"
#include "station/base/interrupt.h"
#include "station/handsets/failure_detail.h"
#include "vhandset/profile.h"

namespace station {
namespace {

// Applies only to agents the station started itself: one that dies at launch is reported within
// about this time instead of after the whole connect timeout.
constexpr int ACCEPT_SLICE_MS = 200;  // how often a started agent is checked while we wait
// What one handset costs the station: its listening socket, the connection, the agent's output
// and pipes; the agent, its log capture and their threads.
constexpr rlim_t FDS_PER_HANDSET = 8;
constexpr rlim_t PROCS_PER_HANDSET = 24;
constexpr rlim_t RESERVED_FDS = 64;      // the station's own files
constexpr rlim_t RESERVED_PROCS = 256;   // the user's other processes
// Also stands in for an unlimited ulimit in handsetLimit.
constexpr long long MAX_HANDSET_LIMIT = 1024;  // one station, one PC: more is a typo
constexpr const char* SERIAL_PROPERTY = "ro.serialno";
// Must equal the length of SERIAL_PROPERTY: serialOfRoot compares that many characters and looks
// for the '=' from there on.
constexpr size_t SERIAL_PROPERTY_LEN = 11;
constexpr const char* ADB_ANY = "any";
constexpr size_t LABEL_MAX = 128;  // a label's serial is far shorter; the rest of a long line is dropped
constexpr int ADB_LOOK_MS = 250;       // how often adb devices is asked while waiting for a handset

std::string joined(const std::vector<std::string>& words, const char* sep) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : sep) + w;
    return out;
}

// The one handset adb lists as ready; waits up to timeoutMs for it. "" with why when none or several.
std::string anyAdbHandset(const AdbClient& adb, int timeoutMs, std::string* why) {
    // The deadline is tested only after adb has been asked, so even a timeout of 0 gets one look.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Rebuilt on each look, so the final message tells the latest states. "device" is adb's
        // word for ready; another state stays with its serial, as in "SERIAL (unauthorized)".
        std::vector<std::string> ready, other;
        for (const auto& d : adb.devices(ADB_COMMAND_MS))
            (d.state == "device" ? ready : other).push_back(d.serial + (d.state == "device" ? "" : " (" + d.state + ")"));
        if (ready.size() == 1) return ready[0];
        // More waiting cannot settle which one is meant, so this ends at once.
        if (ready.size() > 1) {
            *why = "several handsets are attached (" + joined(ready, ", ") + "): name one with --adb SERIAL";
            return std::string();
        }
        // An interrupt leaves by the same path as a timeout, with ""; prepareAdbHandset asks
        // interrupted() again to pick the exit code.
        if (interrupted(InterruptLevel::Steps) || std::chrono::steady_clock::now() >= end) {
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.1f", timeoutMs / 1000.0);
            *why = std::string("no handset attached within ") + secs + " s" +
                   (other.empty() ? std::string(" (adb devices lists none): plug one in and check its cable")
                                  : " (adb devices lists " + joined(other, ", ") + ")");
            return std::string();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ADB_LOOK_MS));
    }
}

constexpr const char* ARM_TREE = "build-arm";
constexpr const char* MODULE_SUFFIX = ".so";

// The processor an ELF file is built for, from its header's e_machine ("" when it is no ELF).
std::string elfMachine(const std::string& path) {
    // Just enough of the ELF header: e_machine is the two bytes at offsets 18 and 19, the same
    // place in 32-bit and 64-bit files.
    unsigned char head[20] = {0};
    std::ifstream in(path, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(head), sizeof head) || head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' ||
        head[3] != 'F')
        return std::string();
    // Byte 5 gives the file's byte order, 2 being big-endian. A little-endian ARM module holds 28
    // 00 here, which gives 0x00 << 8 | 0x28 = 0x28.
    unsigned machine = head[5] == 2 ? (head[18] << 8 | head[19]) : (head[19] << 8 | head[18]);
    switch (machine) {
    case 0x03: return "x86";
    case 0x28: return "ARM";
    case 0x3e: return "x86-64";
    case 0xb7: return "AArch64";
    default: return "machine " + std::to_string(machine);
    }
}

}  // namespace

// Deletes only a root that prepareHandset made for this run, and only after a pass; a failed run
// keeps its root, with the logs in it. The agent has to be ended first, since its files and its
// output log lie in this directory.
void removeFreshRoot(Handset& h, bool passed, bool keep) {
    if (!h.started || !h.freshRoot || !passed || keep) return;
    std::error_code ec;
    // With an error code remove_all does not throw: it returns the largest uintmax_t on failure,
    // so both that value and ec are checked.
    if (std::filesystem::remove_all(h.root, ec) != static_cast<std::uintmax_t>(-1) && !ec)
        h.removed = true;
    else
        h.removeError = ec.message();
}

// Only fills in the plan; no socket is opened and no process started until prepareHandset. An adb
// handset wins over listed scopes, and listed scopes win over a count.
Handsets makeHandsets(const HandsetSetup& o) {
    Handsets hs;
    if (!o.adb.empty()) {
        auto h = std::make_unique<Handset>();
        h->name = "handset";
        hs.push_back(std::move(h));
        return hs;
    }
    if (!o.scopes.empty()) {
        for (const auto& s : o.scopes) {
            auto h = std::make_unique<Handset>();
            h->name = s;
            h->scope = s;
            hs.push_back(std::move(h));
        }
        return hs;
    }
    // A count of zero or less means one handset.
    int n = o.handsets > 0 ? o.handsets : 1;
    const std::string& base = o.scope;
    for (int i = 1; i <= n; ++i) {
        auto h = std::make_unique<Handset>();
        h->started = !o.wait;
        h->name = n == 1 ? "handset" : "handset" + std::to_string(i);
        // May be empty: prepareHandset then makes a fresh root for a handset it starts.
        h->root = o.root;
        // A single handset takes the given scope unchanged; when waiting for an agent without a
        // scope it stays empty, otherwise a unique one is made. Several need distinct sockets, so
        // each gets its name as a suffix: "lab" with two handsets gives "lab-handset1" and
        // "lab-handset2".
        if (n == 1)
            h->scope = !base.empty() || o.wait ? base : uniqueScope();
        else
            h->scope = (base.empty() ? uniqueScope() : base) + "-" + h->name;
        hs.push_back(std::move(h));
    }
    return hs;
}

// Finds the ARM tree as a sibling of the agent's directory: an agent at /w/out/agent gives
// /w/out/../build-arm/modules. Without an agent the path is relative to the working directory.
// Whether it exists is left to newHandsetRoot.
std::string armModulesDir() {
    std::string agent = agentBesideStation();
    std::string tree = agent.empty() ? std::string(".") : agent.substr(0, agent.rfind('/')) + "/..";
    return tree + "/" + ARM_TREE + "/modules";
}

// Counts the modules before extracting anything, so a missing or empty module directory fails
// without touching dir.
bool newHandsetRoot(const std::string& dir, const std::string& modules, std::string* what, std::string* why) {
    namespace fs = std::filesystem;
    std::error_code ec;
    int count = 0;
    std::string machine;
    // The walk uses ec throughout instead of exceptions: an entry whose type can't be read is
    // skipped, and a failed step ends the walk with the count reached so far.
    if (!modules.empty() && fs::is_directory(modules, ec))
        for (fs::recursive_directory_iterator it(modules, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string p = it->path().string();
            if (!it->is_regular_file(ec) || p.size() < 3 || p.compare(p.size() - 3, 3, MODULE_SUFFIX) != 0) continue;
            ++count;
            // The first module with an ELF header speaks for the whole set; a .so that is no ELF
            // gives "" and leaves the question to the next one.
            if (machine.empty()) machine = elfMachine(p);
        }
    if (count == 0) {
        *why = "no hardware modules in " + (modules.empty() ? std::string("this build") : modules) +
               " (./build.sh build makes this build's, ./build.sh arm the ARM tree's)";
        return false;
    }
    if (!vhandset::extractDefaultProfile(dir, why, modules)) return false;
    *what = std::to_string(count) + " hardware modules" + (machine.empty() ? "" : " for " + machine) + " from " + modules;
    return true;
}

std::string serialOfRoot(const std::string& root) {
    if (root.empty()) return std::string();
    // Read in init's order; an ro. property keeps the first value it was given.
    for (const char* file : {"/default.prop", "/system/build.prop"}) {
        std::ifstream in(root + file);
        for (std::string line; std::getline(in, line);) {
            size_t b = line.find_first_not_of(" \t");
            if (b == std::string::npos || line.compare(b, SERIAL_PROPERTY_LEN, SERIAL_PROPERTY) != 0) continue;
            // The next non-blank must be '=', which rejects longer names that merely begin with
            // ro.serialno. In "ro.serialno = ABC" the search starts at 11 and finds '=' at 12.
            size_t eq = line.find_first_not_of(" \t", b + SERIAL_PROPERTY_LEN);
            if (eq == std::string::npos || line[eq] != '=') continue;
            std::string v = line.substr(eq + 1);
            // For an all-blank value both searches give npos: the first erase empties the string
            // and the second starts at npos + 1 = 0. The empty result is passed over and the
            // search goes on.
            v.erase(0, v.find_first_not_of(" \t"));
            v.erase(v.find_last_not_of(" \t\r") + 1);
            if (!v.empty()) return v;
        }
    }
    return std::string();
}

// Takes the first source that has a value, from the user's explicit choice down to the handset's
// name. Call it after prepareHandset, which fills in serialno, adbSerial and a fresh root.
void resolveIdentity(Handset& h, const std::string& serial) {
    if (!serial.empty()) {
        h.identity = serial;
        h.identitySource = "--serial";
    } else if (!h.serialno.empty()) {
        h.identity = h.serialno;
        h.identitySource = SERIAL_PROPERTY;
    } else if (!h.adbSerial.empty()) {
        h.identity = h.adbSerial;
        h.identitySource = "adb";
    } else if (std::string s = serialOfRoot(h.root); !s.empty()) {
        h.identity = s;
        h.identitySource = SERIAL_PROPERTY;
    } else {
        h.identity = h.name;
        h.identitySource = "label";
    }
}

// Besides computing the limit, this raises the process's soft open-file limit to the hard one.
// With 1024 files and 4096 processes: (1024 - 64) / 8 = 120 and (4096 - 256) / 24 = 160, so the
// answer is 120 and why names the open files.
int handsetLimit(std::string* why) {
    struct rlimit fds {}, procs {};
    ::getrlimit(RLIMIT_NOFILE, &fds);
    if (fds.rlim_cur < fds.rlim_max) {
        // Raised in a copy, so that if setrlimit refuses, the sum below still uses the limit
        // really in force.
        struct rlimit raised = fds;
        raised.rlim_cur = fds.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) fds = raised;
    }
    ::getrlimit(RLIMIT_NPROC, &procs);
    auto room = [](rlim_t limit, rlim_t reserve, rlim_t each) -> long long {
        if (limit == RLIM_INFINITY) return MAX_HANDSET_LIMIT;
        // rlim_t is unsigned: without the comparison, a limit below the reserve would wrap to a
        // huge number.
        return limit > reserve ? static_cast<long long>((limit - reserve) / each) : 0;
    };
    long long byFds = room(fds.rlim_cur, RESERVED_FDS, FDS_PER_HANDSET);
    long long byProcs = room(procs.rlim_cur, RESERVED_PROCS, PROCS_PER_HANDSET);
    long long n = std::min<long long>({byFds, byProcs, MAX_HANDSET_LIMIT});
    if (why) {
        *why = n == byFds && byFds < MAX_HANDSET_LIMIT
                   ? "open files (ulimit -n " + std::to_string(fds.rlim_cur) + ") allow " + std::to_string(n)
               : n == byProcs && byProcs < MAX_HANDSET_LIMIT
                   ? "processes (ulimit -u " + std::to_string(procs.rlim_cur) + ") allow " + std::to_string(n)
                   : "the station's own bound is " + std::to_string(n);
    }
    // At least one handset is allowed even when the limits leave no computed room.
    return static_cast<int>(std::max<long long>(n, 1));
}

// The order matters: the link is opened and the log capture started before the installed agent, so
// that it finds its socket and its first lines are caught.
int prepareAdbHandset(Handset& h, const HandsetSetup& o, std::string* why) {
    AdbClient adb(AdbClient::serverPortFrom(o.adbServerPort));
    if (!adb.available(why)) return EXIT_START;
    std::string serial = o.adb == ADB_ANY ? anyAdbHandset(adb, o.connectTimeoutMs, why) : o.adb;
    if (serial.empty()) return interrupted(InterruptLevel::Steps) ? EXIT_INTERRUPTED : EXIT_NO_AGENT;
    h.adbSerial = serial;
    h.adb = std::make_unique<AdbLink>(adb, serial);
    // attached() separates a handset that is not there from a link that could not be set up on one
    // that is.
    if (!h.adb->open(why)) return h.adb->attached() ? EXIT_START : EXIT_NO_AGENT;
    for (const auto& d : adb.devices(ADB_COMMAND_MS))
        if (d.serial == serial) h.model = d.model;
    AdbRun prop = adb.on(serial, {"shell", "getprop", SERIAL_PROPERTY}, ADB_COMMAND_MS);
    // A failed getprop is no error: serialno stays as it was, and resolveIdentity can fall back on
    // adb's serial.
    if (prop.status == 0) h.serialno = prop.printed();
    auto log = std::make_unique<AdbLogcat>(adb, serial);
    // A plain pointer to the object that h.log owns from the next line on, kept for the start and
    // stop calls; it is valid only as long as h.log holds that object.
    h.adbLog = log.get();
    h.log = std::move(log);
    std::string logWhy;
    // Running without a log is allowed: it costs only the quoted lines, so it is announced and the
    // preparation goes on.
    if (!h.adbLog->start(&logWhy) && o.say) o.say(logWhy + "; failures will not quote the agent's log");
    std::string note;
    if (!o.install.empty() && !h.installed.start(adb, serial, o.install, h.adbLog, why, &note)) return EXIT_START;
    if (!note.empty() && o.say) o.say(note);
    if (o.say)
        o.say(serial + (h.model.empty() ? "" : " (" + h.model + ")") + ": the agent's socket is reversed to " +
              h.adb->tcp().place() + (o.install.empty() ? "" : "; started " + std::string(INSTALLED_AGENT)));
    return EXIT_OK;
}

bool endAdbHandset(Handset& h, std::string* why) {
    // The agent first, while its log still shows its shut-down.
    bool ended = h.installed.stop(why);
    // Log and link are closed even when the agent's stop failed, and the result reports that stop
    // alone. The null checks let a handset whose preparation broke off early be ended too.
    if (h.adbLog) h.adbLog->stop();
    if (h.adb) h.adb->close();
    return ended;
}

int linkExit(LinkError e) {
    switch (e) {
    case LinkError::Timeout: return EXIT_NO_AGENT;
    case LinkError::BadHello: return EXIT_BAD_HELLO;
    case LinkError::Interrupted: return EXIT_INTERRUPTED;
    default: return EXIT_LINK_LOST;
    }
}

// Waits in slices for an agent the station started, checking between them that it still lives; for
// any other agent there is no process to check, so one accept takes the whole time. With 500 ms
// the slices are 200, 200 and about 100.
bool acceptAgent(Handset& h, int timeoutMs, std::string* why) {
    if (h.adb) return h.adb->accept(timeoutMs, why);
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        int slice = h.started ? static_cast<int>(std::min<long long>(std::max<long long>(left, 0), ACCEPT_SLICE_MS))
                              : static_cast<int>(std::max<long long>(left, 0));
        if (h.link.accept(slice, why)) return true;
        // Only a timeout is worth another slice; other link errors end the wait with the reason
        // accept gave.
        if (h.lastError() != LinkError::Timeout) return false;
        if (h.started && !h.agent.running()) {
            *why = h.agent.exitText() + " before it connected; its output is in " + h.agent.outputPath();
            return false;
        }
        // The slice just waited covered all that was left, so the time is up.
        if (left <= slice) {
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.1f", timeoutMs / 1000.0);
            *why = "no agent connected to " + h.link.place() + " within " + secs + " s";
            return false;
        }
    }
}

// A virtual handset's log is read in its root; an agent started by hand elsewhere has none here.
void attachLog(Handset& h) {
    // Without a root h.log is not set here, so it can be null for a handset that is waited for.
    if (!h.root.empty()) h.log = std::make_unique<VirtualHandsetLog>(h.root);
}

int prepareHandset(Handset& h, const HandsetSetup& o, std::string* why) {
    if (!o.adb.empty()) return prepareAdbHandset(h, o, why);
    // Listening comes before the agent's start, so the socket is there when the agent tries to
    // connect.
    if (!h.link.listenScope(h.scope, why)) return EXIT_START;
    if (!h.started) {
        attachLog(h);
        return EXIT_OK;
    }
    std::string program = o.agent.empty() ? agentBesideStation() : o.agent;
    if (program.empty()) {
        *why = "no agent program beside this station; give one with --agent PATH";
        return EXIT_START;
    }
    if (h.root.empty()) {
        h.root = vhandset::makeFreshHandset(why);
        if (h.root.empty()) return EXIT_START;
        // Marks the root as this run's own, which is what allows removeFreshRoot to delete it.
        h.freshRoot = true;
    }
    // The agent is also ended when the thread that calls this goes away, so handsets must be
    // prepared from a thread that outlives their use.
    if (!h.agent.start(program, h.root, h.scope, why)) return EXIT_START;
    // Only now, because the root may have been made just above.
    attachLog(h);
    if (o.say)
        o.say(h.name + ": started the agent (pid " + std::to_string(h.agent.pid()) + ") on the virtual handset at " +
              h.root + "; its output goes to " + h.agent.outputPath() + "; socket " + h.link.place());
    return EXIT_OK;
}

// Prepares the handset and waits for its agent, turning either failure into an exit code. Nothing
// is undone on failure: a started agent runs on until h.agent is stopped or destroyed.
int connectHandset(Handset& h, const HandsetSetup& o) {
    std::string why;
    int rc = prepareHandset(h, o, &why);
    if (rc != EXIT_OK) {
        if (o.say) o.say(why);
        return rc;
    }
    if (!h.started && o.say) o.say("waiting for an agent on " + h.place());
    if (!acceptAgent(h, o.connectTimeoutMs, &why)) {
        if (o.say) o.say(why);
        // A started agent that died before connecting also ends up as EXIT_NO_AGENT, since the
        // link's last error is then still the timeout of the slice before.
        return h.lastError() == LinkError::Timeout ? EXIT_NO_AGENT : linkExit(h.lastError());
    }
    return EXIT_OK;
}

}  // namespace station
