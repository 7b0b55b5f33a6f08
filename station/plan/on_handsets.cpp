// One thread per handset for a plan run, each ending its own agent and its passed fresh root.
#include "station/plan/on_handsets.h"

#include <filesystem>
#include <thread>

#include "station/base/exit_codes.h"
#include "station/base/side_by_side.h"
#include "vhandset/profile.h"

namespace station {
namespace {

RunResult notRun(const Plan& plan, const Handset& h, const std::string& why, int code) {
    RunOptions where;
    where.handset = h.name;
    where.identity = h.identity;
    where.identitySource = h.identitySource;
    where.root = h.root;
    where.scope = h.scope;
    return unreachedRun(plan, where, why, code);
}

}  // namespace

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
    size_t steps = plan.teardown.size();
    for (const auto& g : plan.groups) steps += g.steps.size();
    watch.begin(hs, steps);
    auto work = [&](size_t i) {
        Handset& h = *hs[i];
        RunObserver& seen = watch.observer(i);
        if (rc[i] != EXIT_OK) {
            results[i] = notRun(plan, h, err[i], rc[i]);
            seen.runDone(results[i]);
            return;
        }
        std::string why;
        if (!h.started) seen.note("waiting for an agent on @" + h.link.socketName());
        if (!acceptAgent(h, o.connectTimeoutMs, &why)) {
            int code = h.link.lastError() == LinkError::Timeout ? EXIT_NO_AGENT : linkExit(h.link.lastError());
            seen.note(why);
            results[i] = notRun(plan, h, why, code);
            seen.runDone(results[i]);
            return;
        }
        RunOptions ro;
        ro.handset = h.name;
        ro.identity = h.identity;
        ro.identitySource = h.identitySource;
        ro.root = h.root;
        ro.log = h.log.get();
        ro.scope = h.scope;
        ro.replyTimeoutMs = o.replyTimeoutMs;
        ro.reconnectTimeoutMs = o.connectTimeoutMs;
        ro.reconnect = [&h](Transport&, int ms, std::string* w) { return acceptAgent(h, ms, w); };
        ro.observers = {&seen};
        ro.desk = &watch.desk(i);
        ro.only = o.only;
        ro.skip = o.skip;
        ro.keywords = o.keywords;
        results[i] = runPlan(plan, h.link, ro);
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
