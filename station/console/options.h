// The station's command line as options: what each option set, the defaults, and how a
// message for the person at the station is said.
#pragma once
#include <string>
#include <vector>

#include "station/handsets/handsets.h"

namespace station {

constexpr const char* PROG = "virelkan-station";
constexpr double DEFAULT_CONNECT_S = 10;  // a started agent needs about 2 s to connect
constexpr double DEFAULT_WAIT_S = 30;     // an agent started by hand may take a while
constexpr double DEFAULT_REPLY_S = 10;
constexpr const char* DEFAULT_RESULTS = "results";
constexpr int MAX_HISTORY_DAYS = 3660;
constexpr int MAX_HISTORY_LAST = 10000;
constexpr size_t MAX_STATION_NAME = 64;
constexpr double MAX_BOARD_STAY_S = 86400;

struct Options {
    bool wait = false;
    double timeoutS = -1;
    double replyTimeoutS = DEFAULT_REPLY_S;
    std::string agent, root, scope, results;
    std::string station;  // run: the station's name in every record (default: the host name)
    std::string db;       // the line database's URL (--db, else VIRELKAN_DB); never printed as given
    int handsets = 0;
    std::vector<std::string> scopes;
    std::vector<std::string> only, skip;  // run: GROUP[/STEP] selectors
    std::vector<std::string> serials;     // run: --serial S or --serials A,B,...
    bool help = false;
    bool version = false;
    bool yes = false;  // run: confirmations take the plan's auto answers
    bool json = false; // history: as JSON
    bool keepHandsets = false;  // run and verbs: keep the fresh virtual handsets that passed too
    std::string adb;            // --adb SERIAL|any: the handset over adb
    int adbServerPort = 0;      // --adb-server-port
    std::string install;        // --install PATH
    std::string board;          // run: the web board's [ADDR:]PORT
    double boardStayS = 0;      // run: how long the web board stays up after the run
    std::vector<std::string> keywords;  // run: -k patterns
    std::string rerunFailed;            // run: the results folder of an earlier run
    bool list = false;                  // run: show what would run, send nothing
    bool arm = false;                   // handset new: the ARM tree's hardware modules
    std::string modules;                // handset new: these hardware modules
    std::vector<std::string> words;  // verb, arguments, or run PLAN
};

// A line for the person at the station, on stderr after the program's name.
void say(const std::string& line);
// Says why and how to get help; EXIT_USAGE.
int usageError(const std::string& why);
// Reads the options wherever they stand; the other words are the verb and its arguments. -1 to
// go on, else the exit code.
int parseOptions(int argc, char** argv, Options* o);
// The user's socket scope: --scope, else VIRELKAN_SOCKET_SCOPE.
std::string userScope(const Options& o);
// How long to wait for an agent to connect.
int connectTimeoutMs(const Options& o);
// What the options say about handsets.
HandsetSetup setupOf(const Options& o);
// Where the station history lives: the results root, the folder the results folders are made in.
std::string historyRoot(const Options& o);
// The line database's URL: --db, else VIRELKAN_DB, else "".
std::string lineDbUrl(const Options& o);

}  // namespace station
