// The station's command line: reading the options, and what they say about handsets.
#include "station/console/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "station/base/exit_codes.h"
#include "station/base/text.h"
#include "station/board/web_board.h"
#include "station/catalogue/catalogue.h"
#include "station/results/line_db.h"

namespace station {
namespace {

// Accepts the whole string or nothing: "1.5" passes, while "2s" leaves text at end and fails. *out
// is written only on success, so a refused value leaves the option as it was.
bool parseSeconds(const std::string& s, double* out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    // Written as !(v > 0) so that "nan", which compares false with everything, is refused along
    // with zero and negatives; "inf" fails the upper bound.
    if (s.empty() || errno || *end || !(v > 0) || v > 86400) return false;
    *out = v;
    return true;
}

}  // namespace

void say(const std::string& line) { std::fprintf(stderr, "%s: %s\n", PROG, line.c_str()); }

// Returns the exit code so that a caller can refuse and leave in one statement.
int usageError(const std::string& why) {
    say(why);
    std::fprintf(stderr, "Try '%s --help'.\n", PROG);
    return EXIT_USAGE;
}

// One pass fills the options and checks each value by itself; the rules between options come after
// the loop, since they may be given in any order. After an error *o is left partly filled.
int parseOptions(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // A lone "-", a negative number like "-5" and the verbs' own options all stay words, in
        // the order given, for the verb to read. The size test comes first because a[1] is read
        // after it.
        if (a.size() < 2 || a[0] != '-' || (a[1] != '-' && a != "-h" && a != "-k") || isVerbOption(a)) {
            o->words.push_back(a);
            continue;
        }
        std::string name = a, value;
        bool hasValue = false;
        // Only the first '=' splits, so a value may hold more of them: "--db=x?a=b" gives the
        // value "x?a=b".
        size_t eq = a.find('=');
        if (eq != std::string::npos) {
            name = a.substr(0, eq);
            value = a.substr(eq + 1);
            hasValue = true;
        }
        // Takes the value after '=' or else the next argument, moving i so that the loop does not
        // read it again. The next argument is taken whatever it looks like, even with leading
        // dashes. "--agent=" succeeds with an empty value, which is why callers test v.empty() as
        // well.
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
            // Acts as the words "help plans" would, replacing the words collected so far.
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
        } else if (name == "-k") {
            if (!need(&v) || v.empty()) return usageError("-k needs PATTERN (a part of GROUP/STEP, or a glob)");
            // Collected, so -k may be given several times; --only and --skip add up in the same
            // way.
            o->keywords.push_back(v);
        } else if (name == "--list") {
            o->list = true;
        } else if (name == "--rerun-failed") {
            if (!need(&v) || v.empty()) return usageError("--rerun-failed needs RESULTS_DIR, an earlier run's results folder");
            o->rerunFailed = v;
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
            // The limit is asked for only when the option is used, and its reason goes into the
            // message. n stays a long until it has passed the range check, so the narrowing below
            // cannot change it.
            int limit = handsetLimit(&limitWhy);
            if (v.empty() || *end || n < 1 || n > limit)
                return usageError("--handsets must be from 1 to " + std::to_string(limit) + " (got \"" + v + "\"; " +
                                  limitWhy + ")");
            o->handsets = static_cast<int>(n);
        } else if (name == "--board") {
            if (!need(&v) || v.empty()) return usageError("--board needs [ADDR:]PORT");
            BoardAddress a;
            std::string why;
            // Parsed here only to refuse a bad address early; the text itself is what is kept.
            if (!parseBoardAddress(v, &a, &why)) return usageError(why);
            o->board = v;
        } else if (name == "--board-stay") {
            if (!need(&v)) return usageError("--board-stay needs SECONDS");
            if (!parseSeconds(v, &o->boardStayS) || o->boardStayS > MAX_BOARD_STAY_S)
                return usageError("--board-stay must be a number of seconds above 0 (got \"" + v + "\")");
        } else if (name == "--only" || name == "--skip") {
            if (!need(&v) || v.empty()) return usageError(name + " needs GROUP or GROUP/STEP");
            (name == "--only" ? o->only : o->skip).push_back(v);
        } else if (name == "--db") {
            if (!need(&v) || v.empty()) return usageError("--db needs a URL like postgresql://USER@HOST/DATABASE");
            o->db = v;
        } else if (name == "--station") {
            if (!need(&v) || v.empty() || v.size() > MAX_STATION_NAME)
                return usageError("--station needs a NAME of 1 to " + std::to_string(MAX_STATION_NAME) + " characters");
            // unsigned char lets bytes from 0x80 up through, so a UTF-8 name is accepted; as
            // signed chars they would be negative and count as control characters.
            for (unsigned char c : v)
                if (c < 0x20 || c == 0x7F) return usageError("--station NAME must be printable text");
            o->station = v;
        } else if (name == "--serial" || name == "--serials") {
            if (!need(&v) || v.empty()) return usageError(name + (name == "--serial" ? " needs S" : " needs a list like A,B,C"));
            // Both spellings fill the same list, so a second one would otherwise silently replace
            // the first.
            if (!o->serials.empty()) return usageError("give the serials once, with --serial S or --serials A,B,...");
            // --serial takes its value whole, commas included; only --serials splits.
            o->serials = name == "--serial" ? std::vector<std::string>{v} : splitList(v, ',');
            for (const auto& s : o->serials)
                if (s.empty()) return usageError(name + " has an empty serial (got \"" + v + "\")");
            // Compares each pair once, so that no two handsets of a run are given the same serial.
            for (size_t a = 0; a < o->serials.size(); ++a)
                for (size_t b = a + 1; b < o->serials.size(); ++b)
                    if (o->serials[a] == o->serials[b]) return usageError(name + " names " + o->serials[a] + " twice");
        } else if (name == "--adb" || name == "--install") {
            if (!need(&v) || v.empty()) return usageError(name + (name == "--adb" ? " needs SERIAL or any" : " needs PATH"));
            (name == "--adb" ? o->adb : o->install) = v;
        } else if (name == "--adb-server-port") {
            char* end = nullptr;
            // When the value is missing, end stays null; the v.empty() test below must come first,
            // since it keeps *end from being read.
            long p = need(&v) ? std::strtol(v.c_str(), &end, 10) : 0;
            if (v.empty() || *end || p < 1 || p > 65535) return usageError("--adb-server-port needs a port from 1 to 65535");
            o->adbServerPort = static_cast<int>(p);
        } else if (name == "--scopes") {
            if (!need(&v)) return usageError("--scopes needs a list like a,b,c");
            o->scopes = splitList(v, ',');
            for (const auto& s : o->scopes)
                if (s.empty()) return usageError("--scopes has an empty name (got \"" + v + "\")");
        } else {
            return usageError("unknown option " + name);
        }
    }
    // handsets counts as given when it is not 0, since the option itself accepts nothing below 1.
    if (!o->adb.empty() && (o->wait || !o->agent.empty() || !o->root.empty() || o->handsets || !o->scopes.empty()))
        return usageError("--adb reaches a handset over adb; it goes with none of --wait, --agent, --root, --handsets, --scopes");
    if (o->adb.empty() && (!o->install.empty() || o->adbServerPort))
        return usageError("--install and --adb-server-port go with --adb");
    // Checked while still reading the command line, so an unreadable file is refused before any
    // work starts.
    if (!o->install.empty() && ::access(o->install.c_str(), R_OK) != 0)
        return usageError("--install " + o->install + ": " + std::strerror(errno));
    if (o->wait && !o->agent.empty()) return usageError("--wait and --agent do not go together: --wait starts no agent");
    if (o->wait && !o->root.empty()) return usageError("--wait and --root do not go together: --root is for a started agent");
    if (o->handsets && !o->scopes.empty()) return usageError("--handsets and --scopes do not go together");
    // Only more than one handset clashes: --handsets 1 may still go with --wait or --root.
    if (o->handsets > 1 && (o->wait || !o->root.empty()))
        return usageError("--handsets starts fresh handsets; it goes with neither --wait nor --root");
    // Looks at the option alone; a scope from the environment is no error here.
    if (o->handsets > 1 && !o->scope.empty()) return usageError("--handsets gives each handset its own scope; drop --scope");
    if (!o->serials.empty()) {
        // The number of handsets the options describe: one per scope, else --handsets, else 1.
        // With --handsets 3, "--serials A,B" is refused as 2 serials for 3 handsets. An earlier
        // check has ruled out scopes and handsets together.
        size_t n = !o->scopes.empty() ? o->scopes.size() : o->handsets > 0 ? static_cast<size_t>(o->handsets) : 1;
        if (o->serials.size() != n)
            return usageError(std::to_string(o->serials.size()) + " serial" + (o->serials.size() == 1 ? "" : "s") +
                              " for " + std::to_string(n) + " handset" + (n == 1 ? "" : "s") +
                              ": give one per handset (--serial S for one, --serials A,B,... for several)");
    }
    return -1;
}

std::string userScope(const Options& o) {
    if (!o.scope.empty()) return o.scope;
    const char* env = std::getenv("VIRELKAN_SOCKET_SCOPE");
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    return env ? env : "";
}

int connectTimeoutMs(const Options& o) {
    // timeoutS is -1 until --timeout sets it. Without it, --wait and --scopes get 30 s, giving
    // 30000, and the rest 10 s. The largest accepted value, 86400 s, is 86400000 ms and fits an
    // int.
    double s = o.timeoutS > 0 ? o.timeoutS : (o.wait || !o.scopes.empty() ? DEFAULT_WAIT_S : DEFAULT_CONNECT_S);
    return static_cast<int>(s * 1000);
}

HandsetSetup setupOf(const Options& o) {
    HandsetSetup h;
    h.wait = o.wait;
    h.agent = o.agent;
    h.root = o.root;
    // The resolved scope rather than o.scope, so that the environment variable counts here too.
    h.scope = userScope(o);
    h.handsets = o.handsets;
    h.scopes = o.scopes;
    h.connectTimeoutMs = connectTimeoutMs(o);
    h.replyTimeoutMs = static_cast<int>(o.replyTimeoutS * 1000);
    h.say = say;
    h.adb = o.adb;
    h.adbServerPort = o.adbServerPort;
    h.install = o.install;
    return h;
}

// With --results the root is the parent of the folder given: "out/run1/" gives "out", "run1" gives
// ".", and "/run1" gives "/". Without it, the default folder is itself the root.
std::string historyRoot(const Options& o) {
    if (o.results.empty()) return DEFAULT_RESULTS;
    std::string r = o.results;
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    // Trailing slashes had to go first, or "out/run1/" would give "out/run1". A lone "/" is kept
    // by the size test and gives "/".
    size_t slash = r.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : r.substr(0, slash);
}

std::string lineDbUrl(const Options& o) {
    // An option on the command line wins over the environment, as in userScope.
    if (!o.db.empty()) return o.db;
    const char* env = std::getenv(LINE_DB_ENV);
    return env ? env : "";
}

}  // namespace station
