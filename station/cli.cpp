// The station's command line: options, help, and the dispatch of verbs, sessions and plan runs.
#include "station/cli.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "station/catalogue.h"
#include "station/engine.h"
#include "station/exit_codes.h"
#include "station/handsets.h"
#include "station/interrupt.h"
#include "station/plan.h"
#include "station/report.h"
#include "station/runner.h"

namespace station {
namespace {

// Reads the command line into Options and carries out what it asks: help, a plan run, a session
// fed from stdin, or the verbs on the line itself. stationMain parses first and then picks the
// path; the three working paths build a HandsetSetup with setupOf, make the handsets and return an
// exit code. Verbs and sessions share checkInvocation and runInvocation and talk to the first
// handset, while a plan run hands all handsets to runOnHandsets and writes reports afterwards.
// Answers go to stdout and complaints to stderr, so output can be piped.
constexpr const char* PROG = "virelkan-station";
constexpr double DEFAULT_CONNECT_S = 10;  // a started agent needs about 2 s to connect
constexpr double DEFAULT_WAIT_S = 30;     // an agent started by hand may take a while
constexpr double DEFAULT_REPLY_S = 10;
constexpr int MAX_HANDSETS = 32;
constexpr const char* DEFAULT_RESULTS = "results";

// The defaults double as "not given": a negative timeoutS, zero handsets and empty strings or
// lists. parseOptions refuses empty values for the text options and zero for the numbers, so a
// user cannot enter these by hand.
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

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty string gives one empty piece. The
// --scopes check relies on this to notice a missing name, while sessionMain drops the empties
// itself.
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

// Accepts a number above 0 and up to 86400, with nothing after it, so "5s" is refused; *out is
// left alone on failure. Writing the test as !(v > 0) also turns away NaN, and the upper bound
// turns away infinity. The bound keeps the later conversion to milliseconds (86,400,000) within an
// int.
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
        // What stays a word: a lone "-", anything with a single dash other than -h, so that a
        // negative number like "-5" can be an argument, and the long options isVerbOption
        // recognises as a verb's own.
        if (a.size() < 2 || a[0] != '-' || (a[1] != '-' && a != "-h") || isVerbOption(a)) {
            o->words.push_back(a);
            continue;
        }
        std::string name = a, value;
        bool hasValue = false;
        // Only the first "=" separates, so "--results=a=b" has the value "a=b".
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            hasValue = true;
        }
        // Fetches an option's value from after the "=", or else from the next word, which it
        // consumes by advancing the loop's i. It returns false only when the line has ended; an
        // empty value passes and is left for the caller to judge.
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
            // Replaces the words gathered so far, so stationMain sees the request for plan help
            // first; words that follow are appended and have no effect on it.
            o->words = {"help", "plans"};
        } else if (name == "--wait") {
            o->wait = true;
        } else if (name == "--timeout" || name == "--reply-timeout") {
            if (!need(&v)) return usageError(name + " needs SECONDS");
            // Both options share one check and differ only in where the number goes.
            double* dst = name == "--timeout" ? &o->timeoutS : &o->replyTimeoutS;
            if (!parseSeconds(v, dst)) return usageError(name + " must be a number of seconds above 0 (got \"" + v + "\")");
        } else if (name == "--agent" || name == "--root" || name == "--scope" || name == "--results") {
            if (!need(&v) || v.empty()) return usageError(name + " needs a value");
            (name == "--agent" ? o->agent : name == "--root" ? o->root : name == "--scope" ? o->scope : o->results) = v;
        } else if (name == "--handsets") {
            if (!need(&v)) return usageError("--handsets needs N");
            char* end = nullptr;
            // A number too large for long comes back as LONG_MAX or LONG_MIN, which the range
            // check below refuses.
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
    // Conflicts are checked after the loop because options may stand in any order.
    if (o->wait && !o->agent.empty()) return usageError("--wait and --agent do not go together: --wait starts no agent");
    if (o->wait && !o->root.empty()) return usageError("--wait and --root do not go together: --root is for a started agent");
    if (o->handsets && !o->scopes.empty()) return usageError("--handsets and --scopes do not go together");
    // The limit is above 1 on purpose of the test: "--handsets 1" may be combined with --wait,
    // --root or --scope, but not with --scopes, which the line above refuses for any count.
    if (o->handsets > 1 && (o->wait || !o->root.empty()))
        return usageError("--handsets starts fresh handsets; it goes with neither --wait nor --root");
    if (o->handsets > 1 && !o->scope.empty()) return usageError("--handsets gives each handset its own scope; drop --scope");
    // No exit code: stationMain returns at once on anything from 0 up and goes on only for a
    // negative value.
    return -1;
}

// The verbs come from catalogue(), so a new entry there appears in the help by itself. The option
// and exit code texts are fixed, and their printf arguments must stay in the order of the
// placeholders.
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
            // Arguments with a fixed set of choices have no range worth printing; the others get a
            // line with their lowest and highest value.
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

// The option wins over the environment variable. An empty result means that neither names a scope,
// and a variable set to nothing counts the same as an unset one.
std::string userScope(const Options& o) {
    if (!o.scope.empty()) return o.scope;
    const char* env = std::getenv("VIRELKAN_SOCKET_SCOPE");
    return env ? env : "";
}

// An explicit --timeout wins. Otherwise agents started separately, by --wait or --scopes, get 30 s
// and a started one 10 s; the result is in milliseconds, so 0.5 gives 500.
int connectTimeoutMs(const Options& o) {
    double s = o.timeoutS > 0 ? o.timeoutS : (o.wait || !o.scopes.empty() ? DEFAULT_WAIT_S : DEFAULT_CONNECT_S);
    return static_cast<int>(s * 1000);
}

// The one place where options become a setup, used by verbs, sessions and plan runs alike; a new
// connection option has to be copied here to reach them.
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
    // Points at what findCommand returned and is not freed here. It is set only after the
    // arguments have passed, so an Invocation whose check failed must not be run.
    const CommandSpec* entry;
    Args args;
    // The words joined by single spaces, used to name the verb in error messages.
    std::string line;
};

// findCommand reports in used how many leading words form the verb; the rest go to checkArgs,
// which fills inv->args. Nothing is sent, so verbsMain can check a whole line before it connects.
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

// A comma ends a verb only at a word's end or as a word of its own: "x", "1,", "y" gives {x, 1}
// and {y}, while "1,2" stays one word. Doubled, leading or trailing commas leave empty groups,
// which are dropped at the end.
std::vector<std::vector<std::string>> splitVerbs(const std::vector<std::string>& words) {
    std::vector<std::vector<std::string>> out(1);
    // Taken by value because the trailing commas are cut off the copy.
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

// Runs one checked verb, writes the files asked for, and prints the answer. EXIT_OK and
// EXIT_FAILED let the callers go on to the next verb; the codes for a lost link make them stop.
int runInvocation(Handset& h, const Invocation& inv, int replyMs) {
    CommandContext ctx{h.link, replyMs, [](const std::string& state) { std::fprintf(stderr, "  %s\n", state.c_str()); }};
    Outcome o = runCommand(ctx, *inv.entry, inv.args);
    // Files come before the verdict, so those the outcome carries are written even when the verb
    // failed. The first one that cannot be written ends the call with EXIT_FAILED.
    for (const auto& f : o.files) {
        if (!f.asked) continue;
        FILE* out = std::fopen(f.name.c_str(), "wb");
        bool written = out && std::fwrite(f.bytes.data(), 1, f.bytes.size(), out) == f.bytes.size();
        // Buffered bytes may reach the disk only on closing, so a full disk can show up here after
        // fwrite has reported success.
        if (out && std::fclose(out) != 0) written = false;
        if (!written) {
            say(inv.line + ": cannot write " + f.name + ": " + std::strerror(errno));
            return EXIT_FAILED;
        }
        std::printf("wrote %s (%zu bytes)\n", f.name.c_str(), f.bytes.size());
    }
    if (o.ok) {
        // A verb without text of its own shows its number, as in "result 0".
        std::printf("%s\n", o.text.empty() ? ("result " + std::to_string(o.result)).c_str() : o.text.c_str());
        // A piped stdout is buffered in blocks; flushing lets a program driving a session read
        // each answer before it sends the next verb.
        std::fflush(stdout);
        return EXIT_OK;
    }
    if (o.linkLost) {
        say(inv.line + ": " + o.error);
        // A reply time-out gets its own exit code here; other link errors are translated by
        // linkExit.
        return h.link.lastError() == LinkError::Timeout ? EXIT_NO_REPLY : linkExit(h.link.lastError());
    }
    if (!o.text.empty()) std::printf("%s\n", o.text.c_str());
    // Flushed before the reason goes to stderr, so that the two keep their order when both end up
    // in one place.
    std::fflush(stdout);
    say(inv.line + ": " + o.error);
    return EXIT_FAILED;
}

// Checks every verb before a handset is made or connected, so a typing error in the last verb
// stops the first from being sent.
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
    HandsetSetup setup = setupOf(o);
    Handsets hs = makeHandsets(setup);
    Handset& h = *hs[0];
    int rc = connectHandset(h, setup);
    if (rc != EXIT_OK) return rc;
    int worst = EXIT_OK;
    for (const auto& inv : invs) {
        rc = runInvocation(h, inv, static_cast<int>(o.replyTimeoutS * 1000));
        // A failure answer does not stop the verbs that follow, but it is remembered for the exit
        // code. Other errors end the run here.
        if (rc == EXIT_FAILED) {
            worst = rc;
            continue;
        }
        if (rc != EXIT_OK) return rc;
    }
    return worst;
}

// Unlike verbsMain, this connects first and checks each line as it arrives, so a bad line is
// reported and the session goes on. One line holds one verb: splitVerbs is not used, and commas do
// not separate here.
int sessionMain(const Options& o) {
    HandsetSetup setup = setupOf(o);
    Handsets hs = makeHandsets(setup);
    Handset& h = *hs[0];
    // Installed before connecting, so an interrupt during the wait for the agent already meets the
    // handler.
    installInterruptHandler();
    int rc = connectHandset(h, setup);
    if (rc != EXIT_OK) return rc;
    int worst = EXIT_OK;
    std::string line;
    while (std::getline(std::cin, line)) {
        // The comment starts at the first "#" wherever it stands, even inside a word: "a#b" leaves
        // "a".
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::vector<std::string> words;
        // Splits at spaces, then each piece at tabs; runs of blanks yield empty pieces, which are
        // skipped.
        for (auto& w : splitList(line, ' '))
            for (auto& x : splitList(w, '\t'))
                if (!x.empty()) words.push_back(x);
        if (words.empty()) continue;
        if (words[0] == "quit" || words[0] == "exit") break;
        Invocation inv;
        rc = checkInvocation(words, &inv);
        if (rc == EXIT_OK) rc = runInvocation(h, inv, static_cast<int>(o.replyTimeoutS * 1000));
        if (rc == EXIT_USAGE || rc == EXIT_FAILED) {
            // A usage error outranks a failure whichever came first: failed then usage gives
            // EXIT_USAGE, and a later failure does not replace it.
            if (worst == EXIT_OK || rc == EXIT_USAGE) worst = rc;
            continue;
        }
        if (rc != EXIT_OK) return rc;
        // Asked after a verb that succeeded, so the verb in progress has finished and its answer
        // is printed before the session ends.
        if (interrupted(InterruptLevel::Steps)) return EXIT_INTERRUPTED;
    }
    // Reached at the end of input or on quit; an interrupt noted by then outranks the remembered
    // code.
    return interrupted(InterruptLevel::Steps) ? EXIT_INTERRUPTED : worst;
}

// The worst of several handsets' exit codes: a broken run outranks a failed test.
int worstExit(const std::vector<int>& codes) {
    // Gravest first. For the codes EXIT_FAILED, EXIT_NO_AGENT and EXIT_OK the result is
    // EXIT_NO_AGENT, whatever their order among the handsets.
    const int order[] = {EXIT_INTERRUPTED, EXIT_START, EXIT_BAD_HELLO, EXIT_NO_AGENT, EXIT_LINK_LOST, EXIT_NO_REPLY, EXIT_FAILED};
    for (int c : order)
        for (int x : codes)
            if (x == c) return c;
    // Codes that are not in the list count only when none of the listed ones occurred; the first
    // such code is taken.
    for (int x : codes)
        if (x != EXIT_OK) return x;
    return EXIT_OK;
}

// Loads the plan before making any handset, so an invalid plan starts nothing. After the run it
// prints and saves one report per handset, adds a combined one when there are several, and folds
// their codes into one.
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
    HandsetSetup setup = setupOf(o);
    Handsets hs = makeHandsets(setup);
    // One handset's reports go straight into the results directory; several get a subdirectory
    // each, named after the handset.
    bool many = hs.size() > 1;
    std::string dir = o.results.empty() ? freshResultsDir(DEFAULT_RESULTS) : o.results;
    std::vector<RunResult> results = runOnHandsets(plan, hs, setup);

    std::vector<std::string> dirs;
    std::vector<int> codes;
    int writeFailed = 0;
    // Results, directories and codes are matched to handsets by index, so results[i] must belong
    // to hs[i].
    for (size_t i = 0; i < hs.size(); ++i) {
        std::string d = many ? dir + "/" + hs[i]->name : dir;
        dirs.push_back(d);
        codes.push_back(results[i].exitCode);
        std::printf("\n%s", many ? ("== " + hs[i]->name + "\n").c_str() : "");
        std::printf("%s", summaryTable(results[i]).c_str());
        for (const auto& n : results[i].notes) std::printf("  note: %s\n", n.c_str());
        std::string werr;
        // A report that cannot be written does not stop the loop; the remaining handsets still get
        // theirs.
        if (!writeReports(results[i], d, &werr)) {
            say(werr);
            writeFailed = 1;
        }
    }
    if (many) {
        std::printf("\n%s", combinedTable(results, dirs).c_str());
        std::string werr;
        if (!writeCombinedReport(results, dirs, dir, &werr)) {
            say(werr);
            writeFailed = 1;
        }
    }
    std::printf("results in %s\n", dir.c_str());
    for (auto& h : hs)
        if (h->started) std::printf("%s: virtual handset at %s\n", h->name.c_str(), h->root.c_str());
    std::fflush(stdout);
    int code = worstExit(codes);
    // A missing report spoils an otherwise successful run, but never hides a graver code from the
    // handsets.
    if (code == EXIT_OK && writeFailed) code = EXIT_FAILED;
    return code;
}

}  // namespace

// Parsing errors come first, then --help, which works without a verb and wins over one. The words
// decide the rest: the first selects help, run or session, and anything else is taken as verbs for
// the agent.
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
    // Reached only when the first word is not "run", so these options are refused rather than
    // silently ignored.
    if (!o.results.empty() || o.handsets || !o.scopes.empty())
        return usageError("--results, --handsets and --scopes are for `run`");
    if (o.words[0] == "session") {
        if (o.words.size() > 1) return usageError("session takes its verbs from stdin, one per line");
        return sessionMain(o);
    }
    return verbsMain(o);
}

}  // namespace station
