// The station's command line: the dispatch of verbs, sessions, the history and plan runs.
#include "station/console/cli.h"

#include <cerrno>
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
#include "station/results/line_db.h"
#include "station/base/interrupt.h"
#include "station/console/help.h"
#include "station/console/options.h"
#include "station/console/run_main.h"
#include "station/plan/plan.h"
#include "station/base/text.h"
#include "vhandset/profile.h"

namespace station {
namespace {

// Splits the words at "," into verbs; checks every verb before anything is sent.
struct Invocation {
    // Points at the entry findCommand returned; it is not owned here.
    const CommandSpec* entry;
    Args args;
    // The words as typed, joined by single spaces, to name the verb in messages.
    std::string line;
};

// Fills inv and returns EXIT_OK, or says what is wrong and returns EXIT_USAGE, in which case inv
// must not be run. Nothing is sent to the handset here.
int checkInvocation(const std::vector<std::string>& words, Invocation* inv) {
    size_t used = 0;
    const CommandSpec* entry = findCommand(words, &used);
    if (!entry) {
        say("unknown verb \"" + (words.empty() ? std::string() : words[0]) + "\"; verbs: " + verbList());
        return EXIT_USAGE;
    }
    // The verb itself may be several words long, and used tells how many: in "i2c read 2 48 00" it
    // takes two, leaving 2, 48 and 00 as arguments.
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

// Only a comma at the end of a word separates verbs: "tcard, sim 0 , version" gives three, while
// "a,b" stays one word. A comma standing alone works too, since it ends the verb without adding a
// word.
std::vector<std::vector<std::string>> splitVerbs(const std::vector<std::string>& words) {
    std::vector<std::vector<std::string>> out(1);
    for (std::string w : words) {
        bool endsVerb = !w.empty() && w.back() == ',';
        while (!w.empty() && w.back() == ',') w.pop_back();
        if (!w.empty()) out.back().push_back(w);
        if (endsVerb) out.emplace_back();
    }
    // Leading, doubled or trailing commas leave empty verbs behind; they are dropped here.
    std::vector<std::vector<std::string>> kept;
    for (auto& v : out)
        if (!v.empty()) kept.push_back(std::move(v));
    return kept;
}

// Runs one checked verb and turns its outcome into an exit code. EXIT_FAILED means that the verb
// failed with the link still up, so callers may go on; after a lost link they stop. Progress goes
// to stderr, which keeps stdout for results.
int runInvocation(Handset& h, const Invocation& inv, int replyMs) {
    CommandContext ctx{h.transport(), replyMs, [](const std::string& state) { std::fprintf(stderr, "  %s\n", state.c_str()); },
                       h.log.get()};
    Outcome o = runCommand(ctx, *inv.entry, inv.args);
    // Files are written before the outcome is judged, so a failed verb can still leave the files
    // that were asked for. The first one that cannot be written ends the verb as failed.
    for (const auto& f : o.files) {
        if (!f.asked) continue;
        FILE* out = std::fopen(f.name.c_str(), "wb");
        bool written = out && std::fwrite(f.bytes.data(), 1, f.bytes.size(), out) == f.bytes.size();
        // Buffered bytes may reach the disk only on closing, so a full disk can first show up
        // here.
        if (out && std::fclose(out) != 0) written = false;
        if (!written) {
            say(inv.line + ": cannot write " + f.name + ": " + std::strerror(errno));
            return EXIT_FAILED;
        }
        std::printf("wrote %s (%zu bytes)\n", f.name.c_str(), f.bytes.size());
    }
    if (o.ok) {
        // A verb that succeeds without any text of its own still prints its result number.
        std::printf("%s\n", o.text.empty() ? ("result " + std::to_string(o.result)).c_str() : o.text.c_str());
        std::fflush(stdout);
        return EXIT_OK;
    }
    if (o.linkLost) {
        say(inv.line + ": " + o.error);
        return h.lastError() == LinkError::Timeout ? EXIT_NO_REPLY : linkExit(h.lastError());
    }
    // A failed verb may have an explanation in text, as an absent memory card does; it goes to
    // stdout before the short error.
    if (!o.text.empty()) std::printf("%s\n", o.text.c_str());
    std::fflush(stdout);
    say(inv.line + ": " + o.error);
    return EXIT_FAILED;
}

// A verb's fresh handset goes when every verb passed, as a plan run's does; one that is kept
// is named, so that its records and the agent's output can be looked at.
int endVerbs(Handset& h, int rc, bool keep) {
    // The agent is stopped before its root is removed, so that it is not left running on a folder
    // that is gone.
    h.agent.stop();
    std::string why;
    // Trouble in letting go of the handset is reported but does not change the exit code, which
    // speaks for the verbs alone.
    if (!endAdbHandset(h, &why)) say(why);
    removeFreshRoot(h, rc == EXIT_OK, keep);
    // Reached for a root the station made itself and that still exists. The reasons are tried in
    // order, so an interrupt or a failed verb is named even when --keep-handsets was given as
    // well; a removal error is what remains.
    if (h.started && h.freshRoot && !h.removed) {
        std::string because = rc == EXIT_INTERRUPTED ? "interrupted"
                              : rc != EXIT_OK        ? "not every verb passed"
                              : keep                 ? "--keep-handsets"
                                                     : "it could not be removed: " + h.removeError;
        say(h.name + ": the virtual handset at " + h.root + " is kept (" + because + ")");
    }
    return rc;
}

// All verbs are checked before a handset is set up, so a typing error in the third keeps the first
// two from being sent.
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
    // The steps sit in a lambda so that each early return, a failed connection included, still
    // passes through endVerbs.
    auto run = [&]() {
        int rc = connectHandset(h, setup);
        if (rc != EXIT_OK) return rc;
        int worst = EXIT_OK;
        for (const auto& inv : invs) {
            // Looked at between verbs, so a verb that is under way is not cut short by this check.
            if (interrupted(InterruptLevel::Steps)) return EXIT_INTERRUPTED;
            rc = runInvocation(h, inv, static_cast<int>(o.replyTimeoutS * 1000));
            // A failed verb is remembered and the next one still runs; any other error code ends
            // the series at once, as the link can no longer be relied on.
            if (rc == EXIT_FAILED) {
                worst = rc;
                continue;
            }
            if (rc != EXIT_OK) return rc;
        }
        // An interrupt during the last verb would otherwise go unnoticed and count as a normal
        // end.
        return interrupted(InterruptLevel::Steps) ? EXIT_INTERRUPTED : worst;
    };
    return endVerbs(h, run(), o.keepHandsets);
}

// Reads one verb per line and keeps a single connection for all of them. Unlike verbsMain it
// checks each verb only when its line is read, so a mistake costs that line and not the session.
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
            // Everything from the first # on is a comment: "sim 1  # second slot" leaves the words
            // sim and 1. A line with nothing else is skipped.
            size_t hash = line.find('#');
            if (hash != std::string::npos) line.resize(hash);
            std::vector<std::string> words;
            // Split at spaces and then at tabs; runs of either leave empty pieces, which are not
            // kept.
            for (auto& w : splitList(line, ' '))
                for (auto& x : splitList(w, '\t'))
                    if (!x.empty()) words.push_back(x);
            if (words.empty()) continue;
            // Ends the session as the end of the input does, with the worst code so far.
            if (words[0] == "quit" || words[0] == "exit") break;
            Invocation inv;
            rc = checkInvocation(words, &inv);
            if (rc == EXIT_OK) rc = runInvocation(h, inv, static_cast<int>(o.replyTimeoutS * 1000));
            if (rc == EXIT_USAGE || rc == EXIT_FAILED) {
                // A usage error outranks a failed verb: whichever comes first, a session with both
                // ends in EXIT_USAGE.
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

// handset new DIR: a handset root of one's own, to break on purpose or to start an agent on.
int handsetMain(const Options& o) {
    if (o.words.size() != 3 || o.words[1] != "new") return usageError("usage: handset new DIR [--arm | --modules DIR]");
    // Both choose the folder the modules come from, so only one can apply.
    if (o.arm && !o.modules.empty()) return usageError("--arm and --modules do not go together");
    const std::string& dir = o.words[2];
    // Files that are already there are never mixed with a new root; the check comes before
    // anything is created.
    if (!emptyOrMissing(dir)) return usageError(dir + " already holds files; give a new or empty folder");
    std::string modules = o.arm ? armModulesDir() : !o.modules.empty() ? o.modules : vhandset::modulesDir();
    std::string what, why;
    if (!newHandsetRoot(dir, modules, &what, &why)) {
        say(why);
        return EXIT_START;
    }
    std::printf("a virtual handset at %s: the default profile and %s\n", dir.c_str(), what.c_str());
    // The ARM agent is expected beside its modules folder: the last path component is replaced by
    // virelkan, so /x/modules leads to /x/virelkan.
    std::string agent = o.arm ? "qemu-arm -L /usr/arm-linux-gnueabihf " + modules.substr(0, modules.rfind('/')) + "/virelkan"
                        : agentBesideStation();
    // With no agent found beside the station, the hint is left out; the new root is complete
    // without it.
    if (!agent.empty())
        std::printf("start an agent on it: VIRELKAN_ROOT=%s VIRELKAN_SOCKET_SCOPE=lab %s\n", dir.c_str(), agent.c_str());
    if (!o.arm) std::printf("or let the station start one: %s --root %s VERB...\n", PROG, dir.c_str());
    return EXIT_OK;
}

// The history file `history` and `db sync` read: in --results ROOT, or the default root.
std::string localHistory(const Options& o) {
    return (o.results.empty() ? std::string(DEFAULT_RESULTS) : o.results) + "/" + HISTORY_FILE;
}

int dbMain(const Options& o) {
    if (o.words.size() != 2 || o.words[1] != "sync") return usageError("usage: db sync [--results ROOT] [--db URL]");
    std::string url = lineDbUrl(o);
    if (url.empty())
        return usageError(std::string("db sync needs the line database: --db postgresql://USER@HOST/DATABASE or ") +
                          LINE_DB_ENV);
    SyncCount count;
    std::string why;
    bool ok = syncLineDb(url, localHistory(o), &count, &why, [](const std::string& p) { say(p); });
    // Printed after a failure too, so that a sync that broke off still tells how many runs got
    // through.
    std::printf("%zu run(s) sent to %s, %zu there already, %zu still unsent\n", count.sent, lineDbName(url).c_str(),
                count.already, count.left);
    if (ok) return EXIT_OK;
    say(why);
    return EXIT_FAILED;
}

int historyMain(const Options& o) {
    HistoryQuery q;
    bool json = false;
    for (size_t i = 1; i < o.words.size(); ++i) {
        const std::string& w = o.words[i];
        // Reads the word after the current one as a number and steps over it, changing the loop's
        // own i. On failure i stays put and the caller reports the range.
        auto number = [&](int* out, int max) {
            char* end = nullptr;
            long v = i + 1 < o.words.size() ? std::strtol(o.words[i + 1].c_str(), &end, 10) : 0;
            // The order matters: end is set only if there is a next word, so that test comes
            // before *end. "7x" fails because of what follows the digits, and a number too large
            // for long comes back as the largest long, above max.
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
            // The next word is taken as the name whatever it is, so "plan json" asks for a plan
            // called json. With no word left, the condition fails and the usage message below
            // follows.
            q.plan = o.words[++i];
        } else if (w == "serial" && i + 1 < o.words.size()) {
            q.serial = o.words[++i];
        } else {
            return usageError("history takes: [plan NAME] [serial S] [days N] [last N] [json] (got \"" + w + "\")");
        }
    }
    if (o.json) json = true;
    nlohmann::json h;
    std::string why;
    std::string url = lineDbUrl(o);
    // With a line database configured the query goes there; otherwise it reads the local history
    // file. Both fill the same h, so the output below does not depend on the source.
    if (!(url.empty() ? queryHistory(localHistory(o), q, &h, &why) : queryLineDb(url, q, &h, &why))) {
        say(why);
        return EXIT_FAILED;
    }
    std::printf("%s", json ? (jsonText(h, 2) + "\n").c_str() : historyTable(h).c_str());
    return EXIT_OK;
}

}  // namespace

// Checks the options against the verb before passing control on: each verb refuses options it
// would otherwise silently ignore. The order of the tests is part of this, since later checks
// assume that the verbs above them have been dealt with.
int stationMain(int argc, char** argv) {
    Options o;
    int rc = parseOptions(argc, argv, &o);
    // A negative value means carry on; 0 or more is an exit code to return as it is.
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
    // Has to come before the next line, which refuses --arm and --modules for every other verb.
    if (o.words[0] == "handset") return handsetMain(o);
    if (o.arm || !o.modules.empty()) return usageError("--arm and --modules are for `handset new`");
    if (o.words[0] == "run") return runMain(o);
    if (o.words[0] == "line") return lineMain(o);
    if (o.words[0] == "board") {
        if (o.handsets || !o.scopes.empty() || !o.only.empty() || !o.skip.empty() || !o.serials.empty() || o.yes ||
            !o.station.empty() || !o.results.empty() || o.json || o.boardStayS > 0 || !o.adb.empty())
            return usageError("board takes only [ADDR:]PORT and --db URL");
        return boardMain(o);
    }
    if (o.words[0] == "history" || o.words[0] == "db") {
        if (o.handsets || !o.scopes.empty() || !o.only.empty() || !o.skip.empty() || !o.serials.empty() || o.yes ||
            !o.station.empty())
            return usageError(o.words[0] + " takes only --results ROOT, --db URL and --json");
        return o.words[0] == "db" ? dbMain(o) : historyMain(o);
    }
    // Only a session and the plain handset verbs get this far, so options that belong to the verbs
    // above are turned away from here on.
    if (!o.db.empty()) return usageError("--db is for `run`, `line`, `history`, `db sync` and `board`");
    if (o.json) return usageError("--json is for `history`");
    if (!o.results.empty() || o.handsets || !o.scopes.empty() || !o.only.empty() || !o.skip.empty() ||
        !o.keywords.empty() || o.list || !o.rerunFailed.empty())
        return usageError("--results, --handsets, --scopes, --only, --skip, -k, --list and --rerun-failed are for `run`");
    if (!o.serials.empty() || o.yes || !o.station.empty() || !o.board.empty() || o.boardStayS > 0)
        return usageError("--serial, --serials, --station, --yes and --board are for `run`");
    if (o.words[0] == "session") {
        if (o.words.size() > 1) return usageError("session takes its verbs from stdin, one per line");
        return sessionMain(o);
    }
    // Any other word is taken as a handset verb; checkInvocation reports the unknown ones.
    return verbsMain(o);
}

}  // namespace station
