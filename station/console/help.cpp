// The station's --help: every verb form, option and exit code.
#include "station/console/help.h"

#include <cstdio>

#include "station/base/exit_codes.h"
#include "station/catalogue/catalogue.h"
#include "station/console/options.h"

namespace station {

// Builds the help text on stdout in three parts, printed in order: a fixed block of usage forms
// and options, a verb list made from the catalogue at run time, and a fixed table of exit codes.
// Because the verb list is read from catalogue(), a verb added there shows up here with no edit,
// while options, usage forms and exit code meanings are plain text that must be changed by hand.
// Program name, default time-outs, results folder and code numbers come in as printf arguments, so
// these follow their constants. Nothing is returned, so the exit code after help is the caller's
// choice.
void printHelp() {
    // The adjacent literals join into one format string, and its arguments are matched purely by
    // position: PROG nine times for the nine usage forms, then the connect, wait and reply
    // defaults for the three %g, then DEFAULT_RESULTS for the %s under --results. A new usage form
    // that starts with %s needs one more PROG ahead of the numbers; without it DEFAULT_CONNECT_S
    // would be read as a string pointer, which is undefined behaviour. A percent sign meant as
    // text has to be written %%. The block ends on the "Verbs:" heading because the loop below
    // fills that section.
    std::printf(
        "usage: %s [OPTIONS] VERB [ARGS...] [, VERB [ARGS...]]...\n"
        "       %s [OPTIONS] session             verbs from stdin, one per line\n"
        "       %s [OPTIONS] run PLAN            run a factory test plan\n"
        "       %s [--results ROOT | --db URL] history [plan NAME] [serial S] [days N] [last N] [--json]\n"
        "                                        the station history (or the line's database): the\n"
        "                                        last runs (of one handset with serial), first-pass\n"
        "                                        yield per plan content, station and day, and the\n"
        "                                        steps that fail most; only complete, uninterrupted\n"
        "                                        runs count, the others are listed and said so\n"
        "       %s [--results ROOT] [--db URL] db sync   send the runs the station history still\n"
        "                                        keeps unsent to the line database\n"
        "       %s --adb any line PLAN          a shift on the line: each handset plugged in is tested,\n"
        "                                        its results in a folder of its own under --results,\n"
        "                                        the history and (--db) the line database; --board\n"
        "                                        shows a tile per USB slot\n"
        "       %s board [[ADDR:]PORT] --db URL  the line's results on a web board, read only: yield\n"
        "                                        per plan, station and day, the steps that fail most\n"
        "                                        and the last runs of every station (default port 0:\n"
        "                                        any free one; the address is printed)\n"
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
        "  --db URL              run, line, history, db sync, board: the line's PostgreSQL database\n"
        "                        (postgresql://USER@HOST[:PORT]/DATABASE; default: VIRELKAN_DB).\n"
        "                        Every run is kept in the station history first and sent from\n"
        "                        there; what the server did not take waits, marked unsent\n"
        "  --station NAME        run, line: the station's name in reports and the history (default:\n"
        "                        the host name); stations of a line sharing a database each\n"
        "                        need their own\n"
        "  --serial S            run: the handset's serial number, for reports and the results folder\n"
        "                        (default: its ro.serialno property, else its label)\n"
        "  --serials A,B,...     run: the same for several handsets, one each, in order\n"
        "  --adb SERIAL|any      reach the agent on a handset over adb (USB): the station listens on\n"
        "                        a loopback port and has adb reverse the agent's socket to it; any:\n"
        "                        the one handset attached (waits for it up to --timeout)\n"
        "  --adb-server-port N   the adb server to use (default: ANDROID_ADB_SERVER_PORT, else adb's own)\n"
        "  --install PATH        with --adb: push this agent to " "/data/local/tmp/virelkan and start it;\n"
        "                        it is ended when the run ends (without --install the handset's init\n"
        "                        is expected to start the agent, and the station leaves it running)\n"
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
        "                        (also what happens when stdin is not a terminal and no --board)\n"
        "  --board [ADDR:]PORT   run, line: serve the live web board on PORT (0: any free port) of ADDR\n"
        "                        (default 127.0.0.1, this PC only); the station prints its address,\n"
        "                        with the token that answering questions on the page needs\n"
        "  --board-stay SECONDS  run: keep the web board up this long after the run (Ctrl-C ends it)\n"
        "  --help-plan           the plan format (same as `help plans`)\n"
        "  --version             the station's version\n"
        "  -h, --help            this text\n"
        "\n"
        "Verbs:\n",
        PROG, PROG, PROG, PROG, PROG, PROG, PROG, PROG, PROG, DEFAULT_CONNECT_S, DEFAULT_WAIT_S, DEFAULT_REPLY_S, DEFAULT_RESULTS);
    // Verbs come out in the order the catalogue yields them, with no sorting here, so rearranging
    // the catalogue rearranges the help. An empty catalogue would leave the heading with nothing
    // under it.
    for (const auto& entry : catalogue()) {
        // The usage form is held in a local string so that the pointer from c_str() stays valid
        // through the printf. The width of 28 pads but doesn't cut: a 10-character form gets 18
        // spaces, so its help starts after 31 characters (2 + 28 + 1), whereas a 35-character form
        // is printed whole and pushes its help to start after 38.
        std::string usage = usageOf(entry);
        std::printf("  %-28s %s\n", usage.c_str(), entry.help.c_str());
        // Arguments are listed beneath their verb, one line apiece and in catalogue order; a verb
        // without arguments keeps just its own line.
        for (const auto& a : entry.args) {
            // An argument with a fixed set of choices has no range line, and its min and max
            // aren't looked at. The test is made per argument, so a verb taking one choice and one
            // number still gets a line for the number.
            if (!a.choices.empty()) continue;
            // The empty string padded to 28 keeps the usage column blank, and three spaces follow
            // it instead of one, so ranges sit two columns further in than the verb's help (33
            // characters against 31). The hex flag adds only the word: the bounds print in decimal
            // either way, so 0 to 255 reads "hex 0..255". %ld requires min and max to be long;
            // changing their type means changing the format too.
            std::printf("  %-28s   %s: %s%ld..%ld\n", "", a.name.c_str(), a.hex ? "hex " : "", a.min, a.max);
        }
    }
    // Eleven %3d take the eleven constants by position, so a row and its constant must be moved,
    // added or removed together: two swapped constants would still compile and simply document the
    // wrong numbers. The width of 3 right-aligns the codes, so 2 prints as "  2" under a
    // three-digit one. Not every row applies to each mode: a line shift ends with EXIT_OK,
    // EXIT_START, EXIT_INTERNAL or EXIT_INTERRUPTED, and a handset that fails its plan doesn't
    // alter that code, since runLine counts just the records it could not write.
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

}  // namespace station
