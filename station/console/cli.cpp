// The station's command line: options, help, and the dispatch of verbs, sessions and plan runs.
#include "station/console/cli.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/version.h"
#include "station/catalogue/catalogue.h"
#include "station/catalogue/engine.h"
#include "station/base/exit_codes.h"
#include "station/handsets/handsets.h"
#include "station/results/history.h"
#include "station/base/interrupt.h"
#include "station/plan/on_handsets.h"
#include "station/plan/plan.h"
#include "station/results/report.h"
#include "station/plan/runner.h"
#include "station/base/side_by_side.h"
#include "station/console/progress.h"
#include "station/console/terminal.h"
#include "station/base/text.h"
#include "vhandset/profile.h"

namespace station {
namespace {

constexpr const char* PROG = "virelkan-station";
constexpr double DEFAULT_CONNECT_S = 10;  // a started agent needs about 2 s to connect
constexpr double DEFAULT_WAIT_S = 30;     // an agent started by hand may take a while
constexpr double DEFAULT_REPLY_S = 10;
constexpr const char* DEFAULT_RESULTS = "results";
constexpr int MAX_HISTORY_DAYS = 3660;
constexpr int MAX_HISTORY_LAST = 10000;

struct Options {
    bool wait = false;
    double timeoutS = -1;
    double replyTimeoutS = DEFAULT_REPLY_S;
    std::string agent, root, scope, results;
    int handsets = 0;
    std::vector<std::string> scopes;
    std::vector<std::string> only, skip;  // run: GROUP[/STEP] selectors
    std::vector<std::string> keywords;    // run: -k patterns
    std::string rerunFailed;              // run: the results folder of an earlier run
    bool list = false;                    // run: show what would run, send nothing
    std::vector<std::string> serials;     // run: --serial S or --serials A,B,...
    bool help = false;
    bool version = false;
    bool yes = false;  // run: confirmations take the plan's auto answers
    bool json = false; // history: as JSON
    bool keepHandsets = false;  // run: keep the fresh virtual handsets that passed too
    bool arm = false;           // handset new: the ARM tree's hardware modules
    std::string modules;        // handset new: these hardware modules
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
        if (a.size() < 2 || a[0] != '-' || (a[1] != '-' && a != "-h" && a != "-k") || isVerbOption(a)) {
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
        } else if (name == "--version") {
            o->version = true;
        } else if (name == "--yes") {
            o->yes = true;
        } else if (name == "--json") {
            o->json = true;
        } else if (name == "--keep-handsets") {
            o->keepHandsets = true;
        } else if (name == "--arm") {
            o->arm = true;
        } else if (name == "--modules") {
            if (!need(&v) || v.empty()) return usageError("--modules needs DIR");
            o->modules = v;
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
            std::string limitWhy;
            int limit = handsetLimit(&limitWhy);
            if (v.empty() || *end || n < 1 || n > limit)
                return usageError("--handsets must be from 1 to " + std::to_string(limit) + " (got \"" + v + "\"; " +
                                  limitWhy + ")");
            o->handsets = static_cast<int>(n);
        } else if (name == "-k") {
            if (!need(&v) || v.empty()) return usageError("-k needs PATTERN (a part of GROUP/STEP, or a glob)");
            o->keywords.push_back(v);
        } else if (name == "--list") {
            o->list = true;
        } else if (name == "--rerun-failed") {
            if (!need(&v) || v.empty()) return usageError("--rerun-failed needs RESULTS_DIR, an earlier run's results folder");
            o->rerunFailed = v;
        } else if (name == "--only" || name == "--skip") {
            if (!need(&v) || v.empty()) return usageError(name + " needs GROUP or GROUP/STEP");
            (name == "--only" ? o->only : o->skip).push_back(v);
        } else if (name == "--serial" || name == "--serials") {
            if (!need(&v) || v.empty()) return usageError(name + (name == "--serial" ? " needs S" : " needs a list like A,B,C"));
            if (!o->serials.empty()) return usageError("give the serials once, with --serial S or --serials A,B,...");
            o->serials = name == "--serial" ? std::vector<std::string>{v} : splitList(v, ',');
            for (const auto& s : o->serials)
                if (s.empty()) return usageError(name + " has an empty serial (got \"" + v + "\")");
            for (size_t a = 0; a < o->serials.size(); ++a)
                for (size_t b = a + 1; b < o->serials.size(); ++b)
                    if (o->serials[a] == o->serials[b]) return usageError(name + " names " + o->serials[a] + " twice");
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
    if (!o->serials.empty()) {
        size_t n = !o->scopes.empty() ? o->scopes.size() : o->handsets > 0 ? static_cast<size_t>(o->handsets) : 1;
        if (o->serials.size() != n)
            return usageError(std::to_string(o->serials.size()) + " serial" + (o->serials.size() == 1 ? "" : "s") +
                              " for " + std::to_string(n) + " handset" + (n == 1 ? "" : "s") +
                              ": give one per handset (--serial S for one, --serials A,B,... for several)");
    }
    return -1;
}

void printHelp() {
    std::printf(
        "usage: %s [OPTIONS] VERB [ARGS...] [, VERB [ARGS...]]...\n"
        "       %s [OPTIONS] session             verbs from stdin, one per line\n"
        "       %s [OPTIONS] run PLAN            run a factory test plan\n"
        "       %s [--results ROOT] history [plan NAME] [days N] [last N] [--json]\n"
        "                                        the station history: the last runs, first-pass\n"
        "                                        yield and the steps that fail most\n"
        "       %s handset new DIR [--arm | --modules DIR]\n"
        "                                        make a complete virtual handset in DIR (new or\n"
        "                                        empty): the default profile and this build's\n"
        "                                        hardware modules (--arm: the ARM tree's,\n"
        "                                        build-arm/modules beside this build)\n"
        "       %s help plans                    the plan format\n"
        "\n"
        "The test station's end of the agent's socket. Without --wait it starts the agent\n"
        "(`virelkan` beside this program, or --agent) on a fresh virtual handset made from the\n"
        "default profile, tells where that handset is, and ends the agent when done. Several\n"
        "verbs in one connection: separate them with \",\" (a word of its own or at a word's end),\n"
        "or use `session` and give one verb per line on stdin (# starts a comment).\n"
        "On a virtual handset a failure's reason also quotes the agent's error lines of that\n"
        "request from the handset's log (\"agent log: ...\"); so a GPIO line the handset lacks\n"
        "reads \"GPIO N does not exist on this handset\", not \"could not be read\".\n"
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
        "  --results DIR         run: where the reports go, a new or empty folder (default: a new\n"
        "                        %s/<timestamp>-<serial>); the station history, history.sqlite,\n"
        "                        is kept in the folder that holds it. history: that folder\n"
        "  --json                history: as JSON\n"
        "  --handsets N          run: start N fresh virtual handsets and test them side by side\n"
        "  --scopes A,B,...      run: wait for separately started agents with these scopes\n"
        "  --serial S            run: the handset's serial number, for reports and the results folder\n"
        "                        (default: its ro.serialno property, else its label)\n"
        "  --serials A,B,...     run: the same for several handsets, one each, in order\n"
        "  --keep-handsets       keep the fresh virtual handsets made for the run or the verbs\n"
        "                        (those that did not pass are always kept, and named at the end)\n"
        "  --only GROUP[/STEP]   run: only these groups or steps (repeatable; the teardown always runs)\n"
        "  --skip GROUP[/STEP]   run: leave out these groups or steps (repeatable)\n"
        "  -k PATTERN            run: only the steps whose GROUP/STEP holds PATTERN, or matches it\n"
        "                        as a glob (\"wifi/*\"); case does not matter (repeatable)\n"
        "  --rerun-failed RESULTS_DIR  run: the steps that did not pass in that earlier run, each\n"
        "                        with the steps before it in its group (its set-up)\n"
        "  --list                run: show what the run would do; nothing is sent, no agent started\n"
        "  --yes                 run: answer confirmation questions with the plan's auto answers\n"
        "                        (also what happens when stdin is not a terminal)\n"
        "  --help-plan           the plan format (same as `help plans`)\n"
        "  --version             the station's version\n"
        "  -h, --help            this text\n"
        "\n"
        "Verbs:\n",
        PROG, PROG, PROG, PROG, PROG, PROG, DEFAULT_CONNECT_S, DEFAULT_WAIT_S, DEFAULT_REPLY_S, DEFAULT_RESULTS);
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
        "  %3d  the connection was lost mid-reply or out of step (run: the agent did not come back)\n"
        "  %3d  the agent did not answer within the reply time-out\n"
        "  %3d  the agent could not be started (no program, no handset)\n"
        "  %3d  the station itself failed (internal error)\n"
        "  %3d  interrupted by Ctrl-C, SIGTERM or SIGHUP (run: after the teardown)\n"
        "With several handsets, the exit code is the worst one among them.\n",
        EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_PLAN, EXIT_NO_AGENT, EXIT_BAD_HELLO, EXIT_LINK_LOST, EXIT_NO_REPLY,
        EXIT_START, EXIT_INTERNAL, EXIT_INTERRUPTED);
}

std::string userScope(const Options& o) {
    if (!o.scope.empty()) return o.scope;
    const char* env = std::getenv("VIRELKAN_SOCKET_SCOPE");
    return env ? env : "";
}

int connectTimeoutMs(const Options& o) {
    double s = o.timeoutS > 0 ? o.timeoutS : (o.wait || !o.scopes.empty() ? DEFAULT_WAIT_S : DEFAULT_CONNECT_S);
    return static_cast<int>(s * 1000);
}

HandsetSetup setupOf(const Options& o) {
    HandsetSetup h;
    h.wait = o.wait;
    h.agent = o.agent;
    h.root = o.root;
    h.scope = userScope(o);
    h.handsets = o.handsets;
    h.scopes = o.scopes;
    h.connectTimeoutMs = connectTimeoutMs(o);
    h.replyTimeoutMs = static_cast<int>(o.replyTimeoutS * 1000);
    h.say = say;
    return h;
}

// Splits the words at "," into verbs; checks every verb before anything is sent.
struct Invocation {
    const CommandSpec* entry;
    Args args;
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
    if (!checkArgs(*entry, args, &inv->args, &why)) {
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
    CommandContext ctx{h.link, replyMs, [](const std::string& state) { std::fprintf(stderr, "  %s\n", state.c_str()); },
                       h.log.get()};
    Outcome o = runCommand(ctx, *inv.entry, inv.args);
    for (const auto& f : o.files) {
        if (!f.asked) continue;
        FILE* out = std::fopen(f.name.c_str(), "wb");
        bool written = out && std::fwrite(f.bytes.data(), 1, f.bytes.size(), out) == f.bytes.size();
        if (out && std::fclose(out) != 0) written = false;
        if (!written) {
            say(inv.line + ": cannot write " + f.name + ": " + std::strerror(errno));
            return EXIT_FAILED;
        }
        std::printf("wrote %s (%zu bytes)\n", f.name.c_str(), f.bytes.size());
    }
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

// A verb's fresh handset goes when every verb passed, as a plan run's does; one that is kept
// is named, so that its records and the agent's output can be looked at.
int endVerbs(Handset& h, int rc, bool keep) {
    h.agent.stop();
    removeFreshRoot(h, rc == EXIT_OK, keep);
    if (h.started && h.freshRoot && !h.removed) {
        std::string because = rc == EXIT_INTERRUPTED ? "interrupted"
                              : rc != EXIT_OK        ? "not every verb passed"
                              : keep                 ? "--keep-handsets"
                                                     : "it could not be removed: " + h.removeError;
        say(h.name + ": the virtual handset at " + h.root + " is kept (" + because + ")");
    }
    return rc;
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
    // Ctrl-C or a dropped session ends the verbs through the agent's own shut-down, as a run
    // does, instead of killing the station and leaving the handset held.
    installInterruptHandler();
    HandsetSetup setup = setupOf(o);
    Handsets hs = makeHandsets(setup);
    Handset& h = *hs[0];
    auto run = [&]() {
        int rc = connectHandset(h, setup);
        if (rc != EXIT_OK) return rc;
        int worst = EXIT_OK;
        for (const auto& inv : invs) {
            if (interrupted(InterruptLevel::Steps)) return EXIT_INTERRUPTED;
            rc = runInvocation(h, inv, static_cast<int>(o.replyTimeoutS * 1000));
            if (rc == EXIT_FAILED) {
                worst = rc;
                continue;
            }
            if (rc != EXIT_OK) return rc;
        }
        return interrupted(InterruptLevel::Steps) ? EXIT_INTERRUPTED : worst;
    };
    return endVerbs(h, run(), o.keepHandsets);
}

int sessionMain(const Options& o) {
    HandsetSetup setup = setupOf(o);
    Handsets hs = makeHandsets(setup);
    Handset& h = *hs[0];
    installInterruptHandler();
    auto run = [&]() {
        int rc = connectHandset(h, setup);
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
    };
    return endVerbs(h, run(), o.keepHandsets);
}

bool emptyOrMissing(const std::string& dir);

// handset new DIR: a handset root of one's own, to break on purpose or to start an agent on.
int handsetMain(const Options& o) {
    if (o.words.size() != 3 || o.words[1] != "new") return usageError("usage: handset new DIR [--arm | --modules DIR]");
    if (o.arm && !o.modules.empty()) return usageError("--arm and --modules do not go together");
    const std::string& dir = o.words[2];
    if (!emptyOrMissing(dir)) return usageError(dir + " already holds files; give a new or empty folder");
    std::string modules = o.arm ? armModulesDir() : !o.modules.empty() ? o.modules : vhandset::modulesDir();
    std::string what, why;
    if (!newHandsetRoot(dir, modules, &what, &why)) {
        say(why);
        return EXIT_START;
    }
    std::printf("a virtual handset at %s: the default profile and %s\n", dir.c_str(), what.c_str());
    std::string agent = o.arm ? "qemu-arm -L /usr/arm-linux-gnueabihf " + modules.substr(0, modules.rfind('/')) + "/virelkan"
                        : agentBesideStation();
    if (!agent.empty())
        std::printf("start an agent on it: VIRELKAN_ROOT=%s VIRELKAN_SOCKET_SCOPE=lab %s\n", dir.c_str(), agent.c_str());
    if (!o.arm) std::printf("or let the station start one: %s --root %s VERB...\n", PROG, dir.c_str());
    return EXIT_OK;
}

// Where the station history lives: the results root, the folder the results folders are made in.
std::string historyRoot(const Options& o) {
    if (o.results.empty()) return DEFAULT_RESULTS;
    std::string r = o.results;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    size_t slash = r.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : r.substr(0, slash);
}

int historyMain(const Options& o) {
    HistoryQuery q;
    bool json = false;
    for (size_t i = 1; i < o.words.size(); ++i) {
        const std::string& w = o.words[i];
        auto number = [&](int* out, int max) {
            char* end = nullptr;
            long v = i + 1 < o.words.size() ? std::strtol(o.words[i + 1].c_str(), &end, 10) : 0;
            if (i + 1 >= o.words.size() || o.words[i + 1].empty() || *end || v < 1 || v > max) return false;
            *out = static_cast<int>(v);
            ++i;
            return true;
        };
        if (w == "json") {
            json = true;
        } else if (w == "days") {
            if (!number(&q.days, MAX_HISTORY_DAYS)) return usageError("history days N: N from 1 to " + std::to_string(MAX_HISTORY_DAYS));
        } else if (w == "last") {
            if (!number(&q.last, MAX_HISTORY_LAST)) return usageError("history last N: N from 1 to " + std::to_string(MAX_HISTORY_LAST));
        } else if (w == "plan" && i + 1 < o.words.size()) {
            q.plan = o.words[++i];
        } else {
            return usageError("history takes: [plan NAME] [days N] [last N] [json] (got \"" + w + "\")");
        }
    }
    if (o.json) json = true;
    std::string db = (o.results.empty() ? std::string(DEFAULT_RESULTS) : o.results) + "/" + HISTORY_FILE;
    nlohmann::json h;
    std::string why;
    if (!queryHistory(db, q, &h, &why)) {
        say(why);
        return EXIT_FAILED;
    }
    std::printf("%s", json ? (jsonText(h, 2) + "\n").c_str() : historyTable(h).c_str());
    return EXIT_OK;
}

bool emptyOrMissing(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno == ENOENT;
    bool empty = true;
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    ::closedir(d);
    return empty;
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

// --list: what a run would do, step by step, with nothing sent.
int listMain(const Plan& plan, const std::vector<std::string>& only, const std::vector<std::string>& skip,
             const std::vector<std::string>& keywords) {
    size_t all = plan.teardown.size(), chosen = plan.teardown.size();
    std::string lines;
    auto line = [&](const std::string& group, const Step& s, bool selected) {
        std::string what = s.command;
        for (const auto& a : s.args) what += " " + a;
        std::string limits;
        if (s.expectResult) limits = "result = " + std::to_string(*s.expectResult);
        for (const auto& l : s.limits) limits += (limits.empty() ? "" : ", ") + describeLimitWithUnit(l);
        lines += std::string(selected ? "  run   " : "  skip  ") + "[" + group + "] " + s.name + ": " + what +
                 (limits.empty() ? "" : "  (" + limits + ")") + "\n";
    };
    for (const auto& g : plan.groups)
        for (const auto& s : g.steps) {
            bool selected = stepSelected(only, skip, keywords, g.name, s.name);
            ++all;
            chosen += selected ? 1 : 0;
            line(g.name, s, selected);
        }
    for (const auto& s : plan.teardown) line("teardown", s, true);
    std::printf("plan \"%s\" (%s): %zu of %zu steps would run; nothing is sent\n%s", plan.name.c_str(),
                plan.file.c_str(), chosen, all, lines.c_str());
    return EXIT_OK;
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
    if (!checkSelectors(plan, o.only, "--only", &why) || !checkSelectors(plan, o.skip, "--skip", &why) ||
        !checkKeywords(plan, o.keywords, &why))
        return usageError(why);
    std::vector<std::string> only = o.only;
    if (!o.rerunFailed.empty()) {
        if (!o.only.empty()) return usageError("--rerun-failed and --only do not go together: it chooses the steps itself");
        if (!rerunSelectors(o.rerunFailed, plan, &only, &why)) return usageError(why);
        if (only.empty()) {
            std::printf("every step of the run in %s passed: nothing to run again\n", o.rerunFailed.c_str());
            return EXIT_OK;
        }
    }
    if (o.list) return listMain(plan, only, o.skip, o.keywords);
    installInterruptHandler();
    HandsetSetup setup = setupOf(o);
    setup.only = only;
    setup.skip = o.skip;
    setup.keywords = o.keywords;
    TerminalDesk desk;
    desk.ask = !o.yes && ::isatty(0) == 1;
    desk.inFd = 0;
    // A results folder is never reused: one given must be new or empty.
    if (!o.results.empty() && !emptyOrMissing(o.results))
        return usageError("--results " + o.results + " already holds files; give a new or empty folder");
    setup.serials = o.serials;
    setup.keepHandsets = o.keepHandsets;
    Handsets hs = makeHandsets(setup);
    bool many = hs.size() > 1;
    ConsoleWatch watch(desk, terminalCodes(1));
    std::vector<RunResult> results = runOnHandsets(plan, hs, setup, watch);

    int writeFailed = 0;
    std::string werr;
    std::string dir = !o.results.empty() ? (makeDirs(o.results, &werr) ? o.results : std::string())
                                         : makeFreshDir(DEFAULT_RESULTS,
                                                        resultsStamp() + "-" +
                                                            (many ? std::to_string(hs.size()) + "-handsets"
                                                                  : safeName(results[0].identity)),
                                                        &werr);
    if (dir.empty()) {
        say(werr);
        writeFailed = 1;
    }
    std::vector<std::string> dirs;
    std::vector<int> codes;
    std::vector<std::string> names;
    for (size_t i = 0; i < hs.size(); ++i) {
        // One folder per handset, by its identity; two of the same identity get -2.
        std::string name = safeName(results[i].identity);
        for (int n = 2; std::find(names.begin(), names.end(), name) != names.end(); ++n)
            name = safeName(results[i].identity) + "-" + std::to_string(n);
        names.push_back(name);
        dirs.push_back(dir.empty() ? std::string() : many ? dir + "/" + name : dir);
        codes.push_back(results[i].exitCode);
    }
    for (size_t i = 0; i < hs.size(); ++i) {
        // With several handsets the console has the combined table and the tables of those that
        // did not pass; every table is in its handset's summary.txt.
        if (!many || results[i].verdict != Verdict::Passed) {
            std::printf("\n%s", many ? ("== " + results[i].identity + " (" + hs[i]->name + ")\n").c_str() : "");
            std::printf("%s", summaryTable(results[i]).c_str());
            for (const auto& n : results[i].notes) std::printf("  note: %s\n", n.c_str());
        }
    }
    if (many) std::printf("\n%s", combinedTable(results, dirs).c_str());
    // Every sink gets the whole run. The history comes after the reports: whatever happens to
    // the database, they are on disk, and a run not in the history still has its reports.
    RunBatch batch{std::move(results), dirs, dir};
    JsonReport json;
    JUnitReport junit;
    SummaryReport summary;
    HistorySink history(historyRoot(o));
    struct Use {
        ResultSink* sink;
        bool failsTheRun;
    };
    for (const Use& use : {Use{&json, true}, Use{&junit, true}, Use{&summary, true}, Use{&history, false}}) {
        std::vector<std::string> errors;
        if (use.sink->write(batch, &errors)) continue;
        for (const auto& e : errors)
            say(use.failsTheRun || dir.empty() ? e : e + "; its reports are in " + dir);
        if (use.failsTheRun) writeFailed = 1;
    }
    results = std::move(batch.runs);
    if (!dir.empty()) std::printf("results in %s\n", dir.c_str());
    // Fresh handsets go with the run that made them (runOnHandsets removed those that passed),
    // unless something is to be learnt from them.
    std::string kept;
    for (size_t i = 0; i < hs.size(); ++i) {
        Handset& h = *hs[i];
        if (!h.started) continue;
        bool passed = results[i].verdict == Verdict::Passed;
        std::string what = h.name + " (" + h.identity + "): virtual handset at " + h.root;
        if (h.removed) {
            if (!many) std::printf("%s removed: it passed (--keep-handsets keeps it)\n", what.c_str());
            continue;
        }
        std::string because = !h.freshRoot ? "given with --root" : !passed ? "it did not pass"
                              : o.keepHandsets ? "--keep-handsets" : "it could not be removed: " + h.removeError;
        std::printf("%s (kept: %s)\n", what.c_str(), because.c_str());
        if (h.freshRoot) kept += (kept.empty() ? "" : ", ") + h.name + " (" + h.identity + ")";
    }
    if (many && !kept.empty()) std::printf("virtual handsets kept: %s\n", kept.c_str());
    int code = worstExit(codes);
    if (code == EXIT_OK && writeFailed) code = EXIT_FAILED;
    // Ctrl-C ended the run, not a fault of the handset: the reports say "interrupted" too.
    Banner banner = code == EXIT_OK ? Banner::Pass : code == EXIT_INTERRUPTED ? Banner::Interrupted : Banner::Fail;
    // A run of a few selected steps must not read as the whole plan's pass.
    std::string selected = results.empty() ? std::string() : selectionNote(results[0]);
    std::string beside = selected.empty() ? selected
                         : (banner == Banner::Pass ? "PASSED " : banner == Banner::Fail ? "FAILED " : "INTERRUPTED ") + selected;
    std::printf("\n%s", verdictBanner(banner, terminalCodes(1), beside).c_str());
    std::fflush(stdout);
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
    if (o.version) {
        std::printf("%s %s\n", PROG, VIRELKAN_VERSION);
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
    if (o.words[0] == "handset") return handsetMain(o);
    if (o.arm || !o.modules.empty()) return usageError("--arm and --modules are for `handset new`");
    if (o.words[0] == "run") return runMain(o);
    if (o.words[0] == "history") {
        if (o.handsets || !o.scopes.empty() || !o.only.empty() || !o.skip.empty() || !o.serials.empty() || o.yes)
            return usageError("history takes only --results ROOT and --json");
        return historyMain(o);
    }
    if (o.json) return usageError("--json is for `history`");
    if (!o.results.empty() || o.handsets || !o.scopes.empty() || !o.only.empty() || !o.skip.empty() ||
        !o.keywords.empty() || o.list || !o.rerunFailed.empty())
        return usageError("--results, --handsets, --scopes, --only, --skip, -k, --list and --rerun-failed are for `run`");
    if (!o.serials.empty() || o.yes) return usageError("--serial, --serials and --yes are for `run`");
    if (o.words[0] == "session") {
        if (o.words.size() > 1) return usageError("session takes its verbs from stdin, one per line");
        return sessionMain(o);
    }
    return verbsMain(o);
}

}  // namespace station
