// A shift on the production line: adb track-devices wakes the station when handsets come and go,
// adb devices says what is plugged in, and each new handset gets a slot and a thread of its own.
#include "station/console/line.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "station/base/exit_codes.h"
#include "station/base/interrupt.h"
#include "station/board/web_board.h"
#include "station/console/progress.h"
#include "station/console/terminal.h"
#include "station/link/adb_client.h"
#include "station/link/adb_link.h"
#include "station/plan/on_handsets.h"
#include "station/results/history.h"
#include "station/results/report.h"
#include "station/results/write_record.h"

namespace station {
namespace {

constexpr int LOOK_EVERY_MS = 500;        // adb devices is asked at least this often
constexpr int TRACKER_RESTART_MS = 1000;  // a tracker that ended (its server went) starts again
constexpr const char* ADB_ANY_HANDSET = "any";
constexpr const char* UNPLUG_IT = "unplug it for the next one";

// What a slot shows when its handset is done: a run that Ctrl-C cut short is no failure of the handset.
std::string slotVerdict(Verdict v) {
    return v == Verdict::Passed ? "PASS" : v == Verdict::Interrupted ? "INTERRUPTED" : "FAIL";
}

struct Slot {
    int number = 0;
    std::string serial;
    std::thread thread;
    std::atomic<bool> done{false};
    std::unique_ptr<Progress> progress;
};

// adb track-devices, kept running; its output only wakes the loop (adb devices is the truth:
// a network handset that drops is not always reported by the tracker).
class Tracker {
public:
    explicit Tracker(const AdbClient& adb) : adb_(adb) {}
    ~Tracker() { stop(); }
    void start() {
        stop();
        fd_ = startReading(adb_.command("", {"track-devices"}), &pid_);
        startedMs_ = nowMs();
    }
    void stop() {
        endReading(pid_, fd_);
        pid_ = -1;
        fd_ = -1;
    }
    // Waits up to ms for news; restarts a tracker that ended.
    void wait(int ms, int alsoFd) {
        if (fd_ < 0 && nowMs() - startedMs_ >= TRACKER_RESTART_MS) start();
        struct pollfd p[2] = {{fd_, POLLIN, 0}, {alsoFd, POLLIN, 0}};
        if (::poll(p, 2, ms) <= 0) return;
        if (p[0].revents) {
            char buf[4096];
            if (::read(fd_, buf, sizeof buf) <= 0) stop();
        }
    }

private:
    static long long nowMs() {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
    }
    const AdbClient& adb_;
    pid_t pid_ = -1;
    int fd_ = -1;
    long long startedMs_ = 0;
};

}  // namespace

int runLine(const Plan& plan, const LineSetup& setup) {
    AdbClient adb(AdbClient::serverPortFrom(setup.handsets.adbServerPort));
    std::string why;
    if (!adb.available(&why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return EXIT_START;
    }
    std::mutex outLock, askLock, historyLock;
    auto say = [&](const std::string& line) {
        std::lock_guard<std::mutex> g(outLock);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    std::string err;
    if (!makeDirs(setup.resultsRoot, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return EXIT_START;
    }
    say("line: plan \"" + plan.name + "\"; waiting for handsets (plug one in; Ctrl-C ends the shift)");

    if (setup.web) setup.web->setSlots({}, stepCount(plan));
    std::map<std::string, std::unique_ptr<Slot>> slots;  // by adb serial, while it is plugged in
    std::map<std::string, std::string> told;  // the state each untestable handset was said to be in
    std::atomic<int> internalFailures{0};
    Tracker tracker(adb);
    tracker.start();
    bool ending = false;
    for (;;) {
        if (shiftEnded() && !ending) {
            ending = true;
            say("line: the shift ends once the running handsets finish (Ctrl-C again interrupts them)");
        }
        std::map<std::string, std::string> plugged;  // the handsets of this shift (--adb SERIAL: that one)
        for (const auto& d : adb.devices(ADB_COMMAND_MS))
            if (setup.handsets.adb == ADB_ANY_HANDSET || setup.handsets.adb == d.serial) plugged[d.serial] = d.state;
        // A slot whose handset is done and gone is free again.
        for (auto it = slots.begin(); it != slots.end();) {
            Slot& s = *it->second;
            auto p = plugged.find(s.serial);
            bool gone = p == plugged.end() || p->second != ADB_READY_STATE;
            if (s.done && (gone || ending)) {
                s.thread.join();
                if (gone) {
                    say("slot " + std::to_string(s.number) + ": " + s.serial + " unplugged; the slot is free");
                    if (setup.web) setup.web->freeSlot(static_cast<size_t>(s.number - 1));
                }
                it = slots.erase(it);
            } else {
                ++it;
            }
        }
        if (ending && slots.empty()) break;
        // A handset that is plugged in but cannot be tested (not authorised, no permissions, in
        // its boot loader) is said once, with what to do, and again only when that changes.
        for (auto it = told.begin(); it != told.end();)
            it = plugged.count(it->first) ? std::next(it) : told.erase(it);
        for (const auto& [serial, state] : plugged) {
            if (state == ADB_READY_STATE || adbStatePasses(state) || told[serial] == state) continue;
            told[serial] = state;
            say("line: " + adbStateReason(serial, state));
        }
        for (const auto& [serial, state] : plugged) {
            if (ending || state != ADB_READY_STATE || slots.count(serial)) continue;
            if (setup.maxSlots > 0 && static_cast<int>(slots.size()) >= setup.maxSlots) break;
            int number = 1;  // the lowest free slot
            auto taken = [&](int n) {
                for (const auto& s : slots)
                    if (s.second->number == n) return true;
                return false;
            };
            while (taken(number)) ++number;
            auto slot = std::make_unique<Slot>();
            slot->number = number;
            slot->serial = serial;
            slot->progress = std::make_unique<Progress>(stdout, false, "[slot " + std::to_string(number) + " " + serial + "] ",
                                                         &outLock);
            Slot* s = slot.get();
            say("slot " + std::to_string(number) + ": " + serial + " plugged in; testing it");
            if (setup.web) setup.web->openSlot(static_cast<size_t>(number - 1), "slot " + std::to_string(number), serial, serial);
            s->thread = std::thread([&, s] {
                HandsetSetup hs = setup.handsets;
                hs.adb = s->serial;
                hs.say = [&, s](const std::string& line) { s->progress->note(line); };
                Handset h;
                h.name = "slot" + std::to_string(s->number);
                size_t tile = static_cast<size_t>(s->number - 1);
                // The terminal's lines and, with the web board, the slot's tile.
                std::vector<RunObserver*> watching = {s->progress.get()};
                if (setup.web) watching.push_back(&setup.web->observer(tile));
                Observers seen(watching);
                std::string why;
                int rc = prepareAdbHandset(h, hs, &why);
                resolveIdentity(h, std::string());
                if (setup.web) setup.web->setIdentity(tile, h.identity);
                TerminalDesk terminal = setup.desk;
                terminal.lock = &askLock;
                HandsetDesk desk(terminal, h.root, h.name, setup.web, tile);
                RunResult r = rc != EXIT_OK ? handsetNotReached(plan, h, hs, why, rc, seen)
                                            : runOnHandset(plan, h, hs, seen, desk);
                std::string werr;
                std::string dir = makeFreshDir(setup.resultsRoot, resultsStamp() + "-" + safeName(r.identity), &werr);
                std::vector<std::string> errors, historyErrors;
                LineDbSend line;
                line.url = setup.lineDb;
                bool written = false;
                if (dir.empty()) {
                    errors.push_back(werr);
                } else {
                    // As a run's record: the verdict files, the history row (one writer at a
                    // time), the pictures, the line database.
                    RunBatch batch{{r}, {dir}, dir};
                    std::lock_guard<std::mutex> g(historyLock);
                    written = writeRunRecord(batch, setup.resultsRoot, &errors, &historyErrors, &line);
                    r = std::move(batch.runs[0]);
                }
                for (const auto& e : historyErrors) {
                    s->progress->note("not in the station history: " + e);
                    ++internalFailures;
                }
                for (const auto& e : line.errors) s->progress->note(e);
                if (!written) {
                    for (const auto& e : errors) s->progress->note("reports not written: " + e);
                    ++internalFailures;
                }
                say("slot " + std::to_string(s->number) + ": " + s->serial + " (" + r.identity + "): " +
                    slotVerdict(r.verdict) + " in " + std::to_string(static_cast<int>(r.seconds + 0.5)) +
                    " s; results in " + dir + "; " + UNPLUG_IT);
                if (setup.web) {
                    // The yield panel counts the handset by the time its tile asks for the unplug.
                    setup.web->refreshYield();
                    setup.web->waitForUnplug(tile, UNPLUG_IT);
                }
                s->done = true;
            });
            slots[serial] = std::move(slot);
        }
        tracker.wait(LOOK_EVERY_MS, ending ? -1 : shiftEndFd());
    }
    say("line: shift ended");
    return internalFailures ? EXIT_INTERNAL : interrupted(InterruptLevel::Steps) ? EXIT_INTERRUPTED : EXIT_OK;
}

}  // namespace station
