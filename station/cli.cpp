// The station's command line: options, verbs, sessions and plan runs, and the agents it starts.
#include "station/cli.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vhandset/profile.h"
#include "station/agent_process.h"
#include "station/catalogue.h"
#include "station/exit_codes.h"
#include "station/interrupt.h"
#include "station/plan.h"
#include "station/report.h"
#include "station/runner.h"

namespace station {
namespace {

constexpr const char* PROG = "virelkan-station";
constexpr double DEFAULT_CONNECT_S = 10;  // a started agent needs about 2 s to connect
constexpr double DEFAULT_WAIT_S = 30;     // an agent started by hand may take a while
constexpr double DEFAULT_REPLY_S = 10;
constexpr int ACCEPT_SLICE_MS = 200;      // how often a started agent is checked while we wait
constexpr int MAX_HANDSETS = 32;
constexpr const char* DEFAULT_RESULTS = "results";

struct Options {
    bool wait = false;
    double timeoutS = -1;
    double replyTimeoutS = DEFAULT_REPLY_S;
    std::string agent, root, scope, results;
    int handsets = 0;
    std::vector<std::string> scopes;
    bool help = false;
    std::vector<std::string> words;  // verb, arguments, or run PLAN
};

void say(const std::string& line) { std::fprintf(stderr, "%s: %s\n", PROG, line.c_str()); }

int usageError(const std::string& why) {
    say(why);
    std::fprintf(stderr, "Try '%s --help'.\n", PROG);
    return EXIT_USAGE;
}

std::vector<std::string> splitList(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (;;) {
        size_t e = s.find(sep, pos);
        out.push_back(s.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
        if (e == std::string::npos) break;
        pos = e + 1;
    }
    return out;
}

bool parseSeconds(const std::string& s, double* out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || errno || *end || !(v > 0) || v > 86400) return false;
    *out = v;
    return true;
}

// Reads the options wherever they stand; the other words are the verb and its arguments.
int parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() < 2 || a[0] != '-' || (a[1] != '-' && a != "-h")) {
            o->words.push_back(a);
            continue;
        }
        std::string name = a, value;
        bool hasValue = false;
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            hasValue = true;
        }
        auto need = [&](std::string* v) {
            if (hasValue) { *v = value; return true; }
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        std::string v;
        if (name == "--help" || name == "-h") {
            o->help = true;
        } else if (name == "--help-plan") {
            o->words = {"help", "plans"};
        } else if (name == "--wait") {
            o->wait = true;
        } else if (name == "--timeout" || name == "--reply-timeout") {
            if (!need(&v)) return usageError(name + " needs SECONDS");
            double* dst = name == "--timeout" ? &o->timeoutS : &o->replyTimeoutS;
            if (!parseSeconds(v, dst)) return usageError(name + " must be a number of seconds above 0 (got \"" + v + "\")");
        } else if (name == "--agent" || name == "--root" || name == "--scope" || name == "--results") {
            if (!need(&v) || v.empty()) return usageError(name + " needs a value");
            (name == "--agent" ? o->agent : name == "--root" ? o->root : name == "--scope" ? o->scope : o->results) = v;
        } else if (name == "--handsets") {
            if (!need(&v)) return usageError("--handsets needs N");
            char* end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || n < 1 || n > MAX_HANDSETS)
                return usageError("--handsets must be from 1 to " + std::to_string(MAX_HANDSETS) + " (got \"" + v + "\")");
            o->handsets = static_cast<int>(n);
        } else if (name == "--scopes") {
            if (!need(&v)) return usageError("--scopes needs a list like a,b,c");
            o->scopes = splitList(v, ',');
            for (const auto& s : o->scopes)
                if (s.empty()) return usageError("--scopes has an empty name (got \"" + v + "\")");
        } else {
            return usageError("unknown option " + name);
        }
    }
    if (o->wait && !o->agent.empty()) return usageError("--wait and --agent do not go together: --wait starts no agent");
    if (o->wait && !o->root.empty()) return usageError("--wait and --root do not go together: --root is for a started agent");
    if (o->handsets && !o->scopes.empty()) return usageError("--handsets and --scopes do not go together");
    if (o->handsets > 1 && (o->wait || !o->root.empty()))
        return usageError("--handsets starts fresh handsets; it goes with neither --wait nor --root");
    if (o->handsets > 1 && !o->scope.empty()) return usageError("--handsets gives each handset its own scope; drop --scope");
    return -1;
}

void printHelp() {
    std::printf(
        "usage: %s [OPTIONS] VERB [ARGS...] [, VERB [ARGS...]]...\n"
        "       %s [OPTIONS] session             verbs from stdin, one per line\n"
        "       %s [OPTIONS] run PLAN            run a factory test plan\n"
        "       %s help plans                    the plan format\n"
        "\n"
        "The test station's end of the agent's socket. Without --wait it starts the agent\n"
        "(`virelkan` beside this program, or --agent) on a fresh virtual handset made from the\n"
        "default profile, tells where that handset is, and ends the agent when done. Several\n"
        "verbs in one connection: separate them with \",\" (a word of its own or at a word's end),\n"
        "or use `session` and give one verb per line on stdin (# starts a comment).\n"
        "\n"
        "Options (anywhere on the line):\n"
        "  --wait                wait for an agent started separately (no agent is started)\n"
        "  --timeout SECONDS     how long to wait for the agent to connect, and to reconnect\n"
        "                        after a lost connection (default %g; %g with --wait)\n"
        "  --reply-timeout SECONDS  how long one request may take (default %g; a plan step's\n"
        "                        timeout_ms overrides it)\n"
        "  --agent PATH          the agent program to start\n"
        "  --root DIR            start the agent on this existing handset root\n"
        "  --scope NAME          socket scope (as VIRELKAN_SOCKET_SCOPE; default: that variable,\n"
        "                        or a unique one for a started agent)\n"
        "  --results DIR         run: where the reports go (default %s/<timestamp>)\n"
        "  --handsets N          run: start N fresh virtual handsets and test them side by side\n"
        "  --scopes A,B,...      run: wait for separately started agents with these scopes\n"
        "  --help-plan           the plan format (same as `help plans`)\n"
        "  -h, --help            this text\n"
        "\n"
        "Verbs:\n",
        PROG, PROG, PROG, PROG, DEFAULT_CONNECT_S, DEFAULT_WAIT_S, DEFAULT_REPLY_S, DEFAULT_RESULTS);
    for (const auto& entry : catalogue()) {
        std::string usage = usageOf(entry);
        std::printf("  %-28s %s\n", usage.c_str(), entry.help.c_str());
        for (const auto& a : entry.args) {
            if (!a.choices.empty()) continue;
            std::printf("  %-28s   %s: %s%ld..%ld\n", "", a.name.c_str(), a.hex ? "hex " : "", a.min, a.max);
        }
    }
    std::printf(
        "\n"
        "Exit codes:\n"
        "  %3d  success: the verbs succeeded / every required step of the plan passed\n"
        "  %3d  the agent answered a failure / a required step failed\n"
        "  %3d  usage error: unknown verb or option, bad argument\n"
        "  %3d  the plan file cannot be read or is not valid (file:line:column shown)\n"
        "  %3d  no agent connected within the time-out\n"
        "  %3d  the peer's hello was not the agent's (or the peer is another user's)\n"
        "  %3d  the connection was lost mid-reply (run: the agent did not come back)\n"
        "  %3d  the agent did not answer within the reply time-out\n"
        "  %3d  the agent could not be started (no program, no handset)\n"
        "  %3d  interrupted by Ctrl-C (run: after the teardown)\n"
        "With several handsets, the exit code is the worst one among them.\n",
        EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_PLAN, EXIT_NO_AGENT, EXIT_BAD_HELLO, EXIT_LINK_LOST, EXIT_NO_REPLY,
        EXIT_START, EXIT_INTERRUPTED);
}

// One handset the station talks to: its link and, when the station started it, its agent.
struct Handset {
    std::string name, scope, root;
    bool started = false;
    AgentLink link;
    AgentProcess agent;
};

int linkExit(LinkError e) {
    switch (e) {
    case LinkError::Timeout: return EXIT_NO_AGENT;
    case LinkError::BadHello: return EXIT_BAD_HELLO;
    case LinkError::Interrupted: return EXIT_INTERRUPTED;
    default: return EXIT_LINK_LOST;
    }
}

// Accepts the agent within the time-out, watching a started agent so that one that died
// is reported at once with the place of its output.
bool acceptAgent(Handset& h, int timeoutMs, std::string* why) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        int slice = h.started ? static_cast<int>(std::min<long long>(std::max<long long>(left, 0), ACCEPT_SLICE_MS))
                              : static_cast<int>(std::max<long long>(left, 0));
        if (h.link.accept(slice, why)) return true;
        if (h.link.lastError() != LinkError::Timeout) return false;
        if (h.started && !h.agent.running()) {
            *why = h.agent.exitText() + " before it connected; its output is in " + h.agent.outputPath();
            return false;
        }
        if (left <= slice) {
            char secs[32];
            std::snprintf(secs, sizeof secs, "%.1f", timeoutMs / 1000.0);
            *why = "no agent connected to @" + h.link.socketName() + " within " + secs + " s";
            return false;
        }
    }
}

// Listens and, unless waiting, starts the agent; returns an exit code (EXIT_OK when ready
// to accept).
int prepare(Handset& h, const Options& o, std::string* why) {
    if (!h.link.listenScope(h.scope, why)) return EXIT_START;
    if (!h.started) return EXIT_OK;
    std::string program = o.agent.empty() ? agentBesideStation() : o.agent;
    if (program.empty()) {
        *why = "no agent program beside this station; give one with --agent PATH";
        return EXIT_START;
    }
    if (h.root.empty()) {
        h.root = vhandset::makeFreshHandset(why);
        if (h.root.empty()) return EXIT_START;
    }
    if (!h.agent.start(program, h.root, h.scope, why)) return EXIT_START;
    say(h.name + ": started the agent (pid " + std::to_string(h.agent.pid()) + ") on the virtual handset at " + h.root +
        "; its output goes to " + h.agent.outputPath() + "; socket @" + h.link.socketName());
    return EXIT_OK;
}

std::string userScope(const Options& o) {
    if (!o.scope.empty()) return o.scope;
    const char* env = std::getenv("VIRELKAN_SOCKET_SCOPE");
    return env ? env : "";
}

std::vector<std::unique_ptr<Handset>> planHandsets(const Options& o) {
    std::vector<std::unique_ptr<Handset>> hs;
    if (!o.scopes.empty()) {
        for (const auto& s : o.scopes) {
            auto h = std::make_unique<Handset>();
            h->name = s;
            h->scope = s;
            hs.push_back(std::move(h));
        }
        return hs;
    }
    int n = o.handsets > 0 ? o.handsets : 1;
    std::string base = userScope(o);
    for (int i = 1; i <= n; ++i) {
        auto h = std::make_unique<Handset>();
        h->started = !o.wait;
        h->name = n == 1 ? "handset" : "handset" + std::to_string(i);
        h->root = o.root;
        if (n == 1)
            h->scope = !base.empty() || o.wait ? base : uniqueScope();
        else
            h->scope = (base.empty() ? uniqueScope() : base) + "-" + h->name;
        hs.push_back(std::move(h));
    }
    return hs;
}

int connectTimeoutMs(const Options& o) {
    double s = o.timeoutS > 0 ? o.timeoutS : (o.wait || !o.scopes.empty() ? DEFAULT_WAIT_S : DEFAULT_CONNECT_S);
    return static_cast<int>(s * 1000);
}

// Splits the words at "," into verbs; checks every verb before anything is sent.
struct Invocation {
    const CommandSpec* entry;
    std::vector<long> ints;
    std::vector<std::string> words;
    std::string line;
};

int checkInvocation(const std::vector<std::string>& words, Invocation* inv) {
    size_t used = 0;
    const CommandSpec* entry = findCommand(words, &used);
    if (!entry) {
        say("unknown verb \"" + (words.empty() ? std::string() : words[0]) + "\"; verbs: " + verbList());
        return EXIT_USAGE;
    }
    std::vector<std::string> args(words.begin() + static_cast<long>(used), words.end());
    std::string why;
    if (!checkArgs(*entry, args, &inv->ints, &inv->words, &why)) {
        say(why);
        return EXIT_USAGE;
    }
    inv->entry = entry;
    inv->line.clear();
    for (const auto& w : words) inv->line += (inv->line.empty() ? "" : " ") + w;
    return EXIT_OK;
}

std::vector<std::vector<std::string>> splitVerbs(const std::vector<std::string>& words) {
    std::vector<std::vector<std::string>> out(1);
    for (std::string w : words) {
        bool endsVerb = !w.empty() && w.back() == ',';
        while (!w.empty() && w.back() == ',') w.pop_back();
        if (!w.empty()) out.back().push_back(w);
        if (endsVerb) out.emplace_back();
    }
    std::vector<std::vector<std::string>> kept;
    for (auto& v : out)
        if (!v.empty()) kept.push_back(std::move(v));
    return kept;
}

int runInvocation(Handset& h, const Invocation& inv, int replyMs) {
    CommandContext ctx{h.link, replyMs, [](const std::string& state) { std::fprintf(stderr, "  %s\n", state.c_str()); }};
    Outcome o = inv.entry->run(ctx, inv.ints, inv.words);
    if (o.ok) {
        std::printf("%s\n", o.text.empty() ? ("result " + std::to_string(o.result)).c_str() : o.text.c_str());
        std::fflush(stdout);
        return EXIT_OK;
    }
    if (o.linkLost) {
        say(inv.line + ": " + o.error);
        return h.link.lastError() == LinkError::Timeout ? EXIT_NO_REPLY : linkExit(h.link.lastError());
    }
    if (!o.text.empty()) std::printf("%s\n", o.text.c_str());
    std::fflush(stdout);
    say(inv.line + ": " + o.error);
    return EXIT_FAILED;
}

int connectOne(Handset& h, const Options& o) {
    std::string why;
    int rc = prepare(h, o, &why);
    if (rc != EXIT_OK) {
        say(why);
        return rc;
    }
    if (!h.started) say("waiting for an agent on @" + h.link.socketName());
    if (!acceptAgent(h, connectTimeoutMs(o), &why)) {
        say(why);
        return h.link.lastError() == LinkError::Timeout ? EXIT_NO_AGENT : linkExit(h.link.lastError());
    }
    return EXIT_OK;
}

int verbsMain(const Options& o) {
    std::vector<Invocation> invs;
    for (const auto& words : splitVerbs(o.words)) {
        Invocation inv;
        int rc = checkInvocation(words, &inv);
        if (rc != EXIT_OK) {
            std::fprintf(stderr, "Try '%s --help'.\n", PROG);
            return rc;
        }
        invs.push_back(inv);
    }
    auto hs = planHandsets(o);
    Handset& h = *hs[0];
    int rc = connectOne(h, o);
    if (rc != EXIT_OK) return rc;
    int worst = EXIT_OK;
    for (const auto& inv : invs) {
        rc = runInvocation(h, inv, static_cast<int>(o.replyTimeoutS * 1000));
        if (rc == EXIT_FAILED) {
            worst = rc;
            continue;
        }
        if (rc != EXIT_OK) return rc;
    }
    return worst;
}

int sessionMain(const Options& o) {
    auto hs = planHandsets(o);
    Handset& h = *hs[0];
    installInterruptHandler();
    int rc = connectOne(h, o);
    if (rc != EXIT_OK) return rc;
    int worst = EXIT_OK;
    std::string line;
    while (std::getline(std::cin, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::vector<std::string> words;
        for (auto& w : splitList(line, ' '))
            for (auto& x : splitList(w, '\t'))
                if (!x.empty()) words.push_back(x);
        if (words.empty()) continue;
        if (words[0] == "quit" || words[0] == "exit") break;
        Invocation inv;
        rc = checkInvocation(words, &inv);
        if (rc == EXIT_OK) rc = runInvocation(h, inv, static_cast<int>(o.replyTimeoutS * 1000));
        if (rc == EXIT_USAGE || rc == EXIT_FAILED) {
            if (worst == EXIT_OK || rc == EXIT_USAGE) worst = rc;
            continue;
        }
        if (rc != EXIT_OK) return rc;
        if (interrupted(InterruptLevel::Steps)) return EXIT_INTERRUPTED;
    }
    return interrupted(InterruptLevel::Steps) ? EXIT_INTERRUPTED : worst;
}

// The worst of several handsets' exit codes: a broken run outranks a failed test.
int worstExit(const std::vector<int>& codes) {
    const int order[] = {EXIT_INTERRUPTED, EXIT_START, EXIT_BAD_HELLO, EXIT_NO_AGENT, EXIT_LINK_LOST, EXIT_NO_REPLY, EXIT_FAILED};
    for (int c : order)
        for (int x : codes)
            if (x == c) return c;
    for (int x : codes)
        if (x != EXIT_OK) return x;
    return EXIT_OK;
}

RunResult notRun(const Plan& plan, const Handset& h, const std::string& why, int code) {
    RunResult r;
    r.plan = plan.name;
    r.planFile = plan.file;
    r.handset = h.name;
    r.root = h.root;
    r.scope = h.scope;
    r.verdict = Verdict::Failed;
    r.exitCode = code;
    r.notes.push_back(why);
    for (const auto& g : plan.groups) {
        GroupResult gr;
        gr.name = g.name;
        for (const auto& s : g.steps) {
            StepResult sr = blankResult(g.name, s);
            sr.reason = "not run: " + why;
            gr.steps.push_back(sr);
        }
        r.groups.push_back(gr);
    }
    return r;
}

int runMain(const Options& o) {
    if (o.words.size() != 2) return usageError("usage: run PLAN [--results DIR] [--handsets N | --scopes A,B]");
    Plan plan;
    std::string why;
    if (!loadPlan(o.words[1], &plan, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        say("the plan is not valid; see `" + std::string(PROG) + " help plans`");
        return EXIT_PLAN;
    }
    installInterruptHandler();
    auto hs = planHandsets(o);
    bool many = hs.size() > 1;
    std::string dir = o.results.empty() ? freshResultsDir(DEFAULT_RESULTS) : o.results;

    // Agents are started here, on the main thread, which outlives them all.
    std::vector<int> rc(hs.size(), EXIT_OK);
    std::vector<std::string> err(hs.size());
    for (size_t i = 0; i < hs.size(); ++i) rc[i] = prepare(*hs[i], o, &err[i]);
    int connectMs = connectTimeoutMs(o);
    std::vector<RunResult> results(hs.size());
    std::mutex outLock;
    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<Progress>> progress;
    for (size_t i = 0; i < hs.size(); ++i)
        progress.push_back(std::make_unique<Progress>(stdout, !many && ::isatty(1), many ? "[" + hs[i]->name + "] " : "",
                                                      &outLock));
    auto work = [&](size_t i) {
        Handset& h = *hs[i];
        if (rc[i] != EXIT_OK) {
            results[i] = notRun(plan, h, err[i], rc[i]);
            return;
        }
        std::string why;
        if (!h.started) progress[i]->note("waiting for an agent on @" + h.link.socketName());
        if (!acceptAgent(h, connectMs, &why)) {
            int code = h.link.lastError() == LinkError::Timeout ? EXIT_NO_AGENT : linkExit(h.link.lastError());
            progress[i]->note(why);
            results[i] = notRun(plan, h, why, code);
            return;
        }
        RunOptions ro;
        ro.handset = h.name;
        ro.root = h.root;
        ro.scope = h.scope;
        ro.replyTimeoutMs = static_cast<int>(o.replyTimeoutS * 1000);
        ro.reconnectTimeoutMs = connectMs;
        ro.reconnect = [&h](AgentLink&, int ms, std::string* w) { return acceptAgent(h, ms, w); };
        ro.progress = progress[i].get();
        results[i] = runPlan(plan, h.link, ro);
    };
    if (many) {
        for (size_t i = 0; i < hs.size(); ++i) threads.emplace_back(work, i);
        for (auto& t : threads) t.join();
    } else {
        work(0);
    }
    for (auto& h : hs) h->agent.stop();

    std::vector<std::string> dirs;
    std::vector<int> codes;
    int writeFailed = 0;
    for (size_t i = 0; i < hs.size(); ++i) {
        std::string d = many ? dir + "/" + hs[i]->name : dir;
        dirs.push_back(d);
        codes.push_back(results[i].exitCode);
        std::printf("\n%s", many ? ("== " + hs[i]->name + "\n").c_str() : "");
        std::printf("%s", summaryTable(results[i]).c_str());
        for (const auto& n : results[i].notes) std::printf("  note: %s\n", n.c_str());
        std::string werr;
        if (!writeReports(results[i], d, &werr)) {
            say(werr);
            writeFailed = 1;
        }
    }
    if (many) {
        std::printf("\n%s", combinedTable(results, dirs).c_str());
        FILE* f = std::fopen((dir + "/" + COMBINED_JSON).c_str(), "wb");
        if (f) {
            std::string j = combinedJson(results, dirs).dump(2) + "\n";
            std::fwrite(j.data(), 1, j.size(), f);
            std::fclose(f);
        }
    }
    std::printf("results in %s\n", dir.c_str());
    for (auto& h : hs)
        if (h->started) std::printf("%s: virtual handset at %s\n", h->name.c_str(), h->root.c_str());
    std::fflush(stdout);
    int code = worstExit(codes);
    if (code == EXIT_OK && writeFailed) code = EXIT_FAILED;
    return code;
}

}  // namespace

int stationMain(int argc, char** argv) {
    Options o;
    int rc = parseOptions(argc, argv, &o);
    if (rc >= 0) return rc;
    if (o.help) {
        printHelp();
        return EXIT_OK;
    }
    if (o.words.empty()) return usageError("no verb given");
    if (o.words[0] == "help") {
        if (o.words.size() > 1 && o.words[1] == "plans") {
            std::printf("%s", planHelpText());
        } else {
            printHelp();
        }
        return EXIT_OK;
    }
    if (o.words[0] == "run") return runMain(o);
    if (!o.results.empty() || o.handsets || !o.scopes.empty())
        return usageError("--results, --handsets and --scopes are for `run`");
    if (o.words[0] == "session") {
        if (o.words.size() > 1) return usageError("session takes its verbs from stdin, one per line");
        return sessionMain(o);
    }
    return verbsMain(o);
}

}  // namespace station
