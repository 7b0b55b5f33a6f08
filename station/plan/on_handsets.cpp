// One thread per handset for a plan run, each ending its own agent and its passed fresh root.
#include "station/plan/on_handsets.h"

#include <filesystem>
#include <cerrno>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

#include "station/base/exit_codes.h"
#include "station/base/interrupt.h"
#include "station/base/regex.h"
#include "station/base/side_by_side.h"
#include "vhandset/profile.h"

namespace station {
namespace {

constexpr size_t LABEL_MAX = 128;  // a label's serial is far shorter; the rest of a long line is dropped
// One scanner at the station: one handset's label at a time.
std::mutex sScanLock;

// One line from the desk (a barcode scanner types one and Enter); false at its end or on Ctrl-C.
bool readLabelLine(int fd, std::string* line) {
    line->clear();
    for (;;) {
        struct pollfd p[2] = {{fd, POLLIN, 0}, {interruptFd(InterruptLevel::Steps), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (p[1].revents) return false;
        char c;
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return !line->empty();
        if (c == '\n') return true;
        if (c != '\r' && line->size() < LABEL_MAX) *line += c;
    }
}

// The plan's scan: the operator scans the handset's label until it has the serial's form; it
// becomes the handset's identity.
bool scanLabel(const Plan& plan, Handset& h, const HandsetSetup& o, RunObserver& seen, std::string* why) {
    std::regex form(plan.serialPattern);
    std::unique_lock<std::mutex> one(sScanLock);
    for (;;) {
        seen.note(">>> scan the label of " + h.place() + " (its serial: " + plan.serialPattern + ") <<<");
        std::string label;
        if (!readLabelLine(o.labelFd, &label)) {
            *why = "no label was scanned for " + h.place();
            return false;
        }
        if (std::regex_match(label, form)) {
            h.identity = label;
            h.identitySource = "scan";
            seen.note("label " + label);
            return true;
        }
        seen.note("the label \"" + label + "\" is not a serial of the form " + plan.serialPattern + "; scan it again");
    }
}

}  // namespace

// What the reports say of the handset, whether or not its plan ran: the handset, the station and
// the selection.
RunOptions whereOf(const Handset& h, const HandsetSetup& o) {
    RunOptions where;
    where.handset = h.name;
    where.identity = h.identity;
    where.identitySource = h.identitySource;
    where.adbSerial = h.adbSerial;
    where.model = h.model;
    where.root = h.root;
    where.scope = h.scope;
    where.station = o.station;
    where.only = o.only;
    where.skip = o.skip;
    return where;
}

size_t stepCount(const Plan& plan) {
    size_t steps = plan.teardown.size();
    for (const auto& g : plan.groups) steps += g.steps.size();
    return steps;
}

RunResult notRun(const Plan& plan, const Handset& h, const HandsetSetup& o, const std::string& why, int code) {
    return unreachedRun(plan, whereOf(h, o), why, code);
}

RunResult handsetNotReached(const Plan& plan, Handset& h, const HandsetSetup& o, const std::string& why, int code,
                            RunObserver& seen) {
    seen.note(why);
    std::string endWhy;
    if (!endAdbHandset(h, &endWhy)) seen.note(endWhy);
    RunResult r = notRun(plan, h, o, why, code);
    seen.runDone(r);
    return r;
}

RunResult runOnHandset(const Plan& plan, Handset& h, const HandsetSetup& o, RunObserver& seen, OperatorDesk& desk) {
    std::string why, endWhy;
    auto unreached = [&](int code) { return handsetNotReached(plan, h, o, why, code, seen); };
    if (plan.scanSerial && !scanLabel(plan, h, o, seen, &why))
        return unreached(interrupted(InterruptLevel::Steps) ? EXIT_INTERRUPTED : EXIT_START);
    if (!h.started) seen.note("waiting for an agent on " + h.place());
    if (!acceptAgent(h, o.connectTimeoutMs, &why))
        return unreached(h.lastError() == LinkError::Timeout ? EXIT_NO_AGENT : linkExit(h.lastError()));
    RunOptions ro = whereOf(h, o);
    ro.log = h.log.get();
    ro.replyTimeoutMs = o.replyTimeoutMs;
    ro.reconnectTimeoutMs = o.connectTimeoutMs;
    ro.reconnect = [&h](Transport& t, int ms, std::string* w) { return h.adb ? t.reconnect(ms, w) : acceptAgent(h, ms, w); };
    ro.observers = {&seen};
    ro.desk = &desk;
    ro.only = o.only;
    ro.skip = o.skip;
    ro.keywords = o.keywords;
    RunResult result = runPlan(plan, h.transport(), ro);
    if (!endAdbHandset(h, &endWhy)) seen.note(endWhy);
    return result;
}

std::vector<RunResult> runOnHandsets(const Plan& plan, Handsets& hs, const HandsetSetup& o, HandsetsWatch& watch) {
    bool many = hs.size() > 1;
    // Agents are started here, on the calling thread, which outlives them all.
    std::vector<int> rc(hs.size(), EXIT_OK);
    std::vector<std::string> err(hs.size());
    // Fresh handset roots are many files each: made side by side, not one after the other.
    if (many)
        sideBySide(hs.size(), FILE_WORKERS, [&](size_t i) {
            Handset& h = *hs[i];
            if (!h.started || !h.root.empty()) return;
            h.root = vhandset::makeFreshHandset(&err[i]);
            h.freshRoot = !h.root.empty();
        });
    for (size_t i = 0; i < hs.size(); ++i) {
        if (hs[i]->started && hs[i]->root.empty() && !err[i].empty()) {
            rc[i] = EXIT_START;
            continue;
        }
        rc[i] = prepareHandset(*hs[i], o, &err[i]);
        resolveIdentity(*hs[i], i < o.serials.size() ? o.serials[i] : std::string());
    }
    std::vector<RunResult> results(hs.size());
    watch.begin(hs, stepCount(plan));
    auto work = [&](size_t i) {
        Handset& h = *hs[i];
        RunObserver& seen = watch.observer(i);
        if (rc[i] != EXIT_OK) {
            results[i] = notRun(plan, h, o, err[i], rc[i]);
            seen.runDone(results[i]);
            return;
        }
        results[i] = runOnHandset(plan, h, o, seen, watch.desk(i));
        // Its own end, while the others still run: a hundred agents' shut-downs and roots
        // are then not left for one thread to work through once the last handset is done.
        h.agent.stop();
        removeFreshRoot(h, results[i].verdict == Verdict::Passed, o.keepHandsets);
    };
    if (many) {
        std::vector<std::thread> threads;
        for (size_t i = 0; i < hs.size(); ++i) threads.emplace_back(work, i);
        for (auto& t : threads) t.join();
    } else {
        work(0);
    }
    watch.end();
    std::vector<AgentProcess*> agents;
    for (auto& h : hs) agents.push_back(&h->agent);
    stopAgents(agents);
    return results;
}

}  // namespace station
