// `run PLAN`: the plan on every handset, its results to every sink, what is kept and the banner.
#include "station/console/run_main.h"

#include "station/console/line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <poll.h>
#include <unistd.h>

#include "station/base/exit_codes.h"
#include "station/base/interrupt.h"
#include "station/board/web_board.h"
#include "station/console/progress.h"
#include "station/console/terminal.h"
#include "station/plan/on_handsets.h"
#include "station/plan/plan.h"
#include "station/results/history.h"
#include "station/results/line_db.h"
#include "station/results/report.h"
#include "station/results/write_record.h"

namespace station {

bool emptyOrMissing(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return errno == ENOENT;
    bool empty = true;
    while (struct dirent* e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    ::closedir(d);
    return empty;
}

namespace {

constexpr int LINE_BOARD_REFRESH_MS = 10000;  // the line's board reads the database again this often

// Waits ms, or less when Ctrl-C comes.
void waitInterruptible(int ms) {
    struct pollfd p = {interruptFd(InterruptLevel::Steps), POLLIN, 0};
    if (p.fd >= 0)
        ::poll(&p, 1, ms);
    else
        ::usleep(static_cast<useconds_t>(ms) * 1000);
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

// The web board of a run or a shift at address ([ADDR:]PORT, checked when the options were
// read), or of the line's results (board); false when it cannot listen there (said).
bool serveBoard(const std::string& address, std::unique_ptr<WebBoard> board, std::unique_ptr<WebBoard>* out) {
    BoardAddress at;
    std::string why;
    parseBoardAddress(address, &at, &why);
    if (!board->start(at, &why)) {
        say(why);
        return false;
    }
    say("board: " + board->url() +
        (board->readOnly() ? " (read only)" : " (the token in it lets the page answer questions)"));
    *out = std::move(board);
    return true;
}

bool startBoard(const std::string& address, const std::string& plan, const std::string& history,
                std::unique_ptr<WebBoard>* out) {
    return serveBoard(address, std::make_unique<WebBoard>(plan, history), out);
}

// The plan of run or line, with --only and --skip checked against it; -1 when it is good, else
// the exit code (the reason said).
int readRunPlan(const Options& o, Plan* plan) {
    std::string why;
    if (!loadPlan(o.words[1], plan, &why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        say("the plan is not valid; see `" + std::string(PROG) + " help plans`");
        return EXIT_PLAN;
    }
    if (!checkSelectors(*plan, o.only, "--only", &why) || !checkSelectors(*plan, o.skip, "--skip", &why) ||
        !checkKeywords(*plan, o.keywords, &why))
        return usageError(why);
    return -1;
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

}  // namespace

int runMain(const Options& o) {
    if (o.words.size() != 2) return usageError("usage: run PLAN [--results DIR] [--handsets N | --scopes A,B]");
    Plan plan;
    int rc = readRunPlan(o, &plan);
    if (rc >= 0) return rc;
    std::string why;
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
    // A URL the line database cannot read is said before any handset is tested.
    if (!lineDbUrl(o).empty() && !lineDbUrlReadable(lineDbUrl(o), &why)) return usageError(why);
    installInterruptHandler();
    HandsetSetup setup = setupOf(o);
    setup.only = only;
    setup.skip = o.skip;
    setup.station = o.station;
    setup.keywords = o.keywords;
    TerminalDesk desk;
    desk.ask = !o.yes && ::isatty(0) == 1;
    desk.autoOnly = o.yes;
    desk.inFd = 0;
    // A results folder is never reused: one given must be new or empty, and is this run's from
    // its start, so that a second station given it is refused before its plan runs.
    ResultsReservation reserved;
    if (!o.results.empty() && !reserved.reserve(o.results, &why)) return usageError(why);
    setup.serials = o.serials;
    setup.keepHandsets = o.keepHandsets;
    std::unique_ptr<WebBoard> web;
    if (!o.board.empty() && !startBoard(o.board, plan.name, historyRoot(o) + "/" + HISTORY_FILE, &web)) return EXIT_START;
    Handsets hs = makeHandsets(setup);
    bool many = hs.size() > 1;
    ConsoleWatch watch(desk, terminalCodes(1), web.get());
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
    // Every sink gets the whole run: the verdict files first, then the history (whatever happens to
    // the database, the reports are on disk, and a run not in the history still has its reports),
    // the pictures and captures, and the line database last.
    RunBatch batch{std::move(results), dirs, dir};
    std::vector<std::string> errors, historyErrors;
    LineDbSend line;
    line.url = lineDbUrl(o);
    if (!writeRunRecord(batch, historyRoot(o), &errors, &historyErrors, &line)) writeFailed = 1;
    for (const auto& e : errors) say(e);
    for (const auto& e : historyErrors) say(dir.empty() ? e : e + "; its reports are in " + dir);
    for (const auto& e : line.errors) say(dir.empty() ? e : e + "; its reports are in " + dir);
    results = std::move(batch.runs);
    reserved.release();
    if (!dir.empty()) std::printf("results in %s\n", dir.c_str());
    if (line.sent) std::printf("sent to the line database %s (%zu run(s))\n", lineDbName(line.url).c_str(), line.runs);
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
    if (web) {
        web->refreshYield();
        if (o.boardStayS > 0) {
            say("board: the run is over; the board stays up " + std::to_string(static_cast<int>(o.boardStayS)) +
                " s (Ctrl-C ends it)");
            waitInterruptible(static_cast<int>(o.boardStayS * 1000));
        }
        web->stop();
    }
    return code;
}

int lineMain(const Options& o) {
    if (o.words.size() != 2 || o.adb.empty())
        return usageError("usage: line PLAN --adb any|SERIAL [--results ROOT] [--adb-server-port N]");
    Plan plan;
    int rc = readRunPlan(o, &plan);
    if (rc >= 0) return rc;
    if (o.boardStayS > 0) return usageError("--board-stay is for `run`: the line's board is up for the whole shift");
    std::string why;
    if (!lineDbUrl(o).empty() && !lineDbUrlReadable(lineDbUrl(o), &why)) return usageError(why);
    // The first Ctrl-C only ends the shift: the handsets on test finish first.
    firstInterruptEndsShift();
    installInterruptHandler();
    LineSetup line;
    line.handsets = setupOf(o);
    line.handsets.only = o.only;
    line.handsets.skip = o.skip;
    line.handsets.keywords = o.keywords;
    line.handsets.station = o.station;
    line.lineDb = lineDbUrl(o);
    line.desk.ask = !o.yes && ::isatty(0) == 1;
    line.desk.inFd = 0;
    line.desk.autoOnly = o.yes;
    line.resultsRoot = o.results.empty() ? DEFAULT_RESULTS : o.results;
    std::unique_ptr<WebBoard> web;
    if (!o.board.empty() && !startBoard(o.board, plan.name, line.resultsRoot + "/" + HISTORY_FILE, &web)) return EXIT_START;
    line.web = web.get();
    int code = runLine(plan, line);
    if (web) web->stop();
    return code;
}

int boardMain(const Options& o) {
    if (o.words.size() > 2) return usageError("usage: board [[ADDR:]PORT] --db URL");
    std::string url = lineDbUrl(o);
    if (url.empty())
        return usageError(std::string("board shows the line's results from its database: --db "
                                      "postgresql://USER@HOST/DATABASE or ") + LINE_DB_ENV);
    std::string why;
    if (!lineDbUrlReadable(url, &why)) return usageError(why);
    std::string address = o.words.size() == 2 ? o.words[1] : !o.board.empty() ? o.board : "0";
    BoardAddress at;
    if (!parseBoardAddress(address, &at, &why)) return usageError(why);
    installInterruptHandler();
    std::unique_ptr<WebBoard> web;
    if (!serveBoard(address, WebBoard::lineResults(url), &web)) return EXIT_START;
    // A server that is down now may be back at the next look: the board stays up and says so.
    nlohmann::json y = web->state()["yield"];
    if (y.contains("error")) say(y["error"].get<std::string>() + " (the board says so and tries again)");
    say("board: the line database " + lineDbName(url) + ", read again every " + std::to_string(LINE_BOARD_REFRESH_MS / 1000) +
        " s; Ctrl-C ends it");
    while (!interrupted(InterruptLevel::Steps)) {
        waitInterruptible(LINE_BOARD_REFRESH_MS);
        if (!interrupted(InterruptLevel::Steps)) web->refreshYield();
    }
    web->stop();
    return EXIT_OK;
}

}  // namespace station
