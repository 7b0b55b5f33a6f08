// The handsets a station run talks to: making them (fresh virtual handsets, or scopes of agents
// started by hand), starting and accepting their agents, and their logs. Running a plan on them
// is plan/on_handsets.h.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "station/handsets/agent_log.h"
#include "station/handsets/adb_logcat.h"
#include "station/handsets/agent_process.h"
#include "station/handsets/installed_agent.h"
#include "station/link/adb_link.h"
#include "station/link/agent_link.h"

namespace station {

// What the command line decided about handsets.
struct HandsetSetup {
    bool wait = false;               // agents are started by hand; none is started here
    std::string agent;               // the agent program ("": the one beside the station)
    std::string root;                // an existing handset root for the started agent
    std::string scope;               // the user's socket scope (--scope or VIRELKAN_SOCKET_SCOPE)
    int handsets = 0;                // fresh handsets side by side (0: one)
    std::vector<std::string> scopes; // agents started by hand, one per scope
    std::vector<std::string> serials;  // --serial / --serials: one per handset, or none
    int connectTimeoutMs = 10000;
    int replyTimeoutMs = 10000;
    std::function<void(const std::string&)> say;  // messages for the person at the station
    std::vector<std::string> only, skip, keywords;  // run: the steps selected (RunOptions)
    std::string station;                          // run: the station's name (--station)
    bool keepHandsets = false;                    // run: keep the fresh handsets that passed too
    std::string adb;                              // over adb: the handset's serial, or "any"
    int adbServerPort = 0;                        // the adb server's port (0: the client's default)
    std::string install;                          // over adb: the agent to push and start first
    int labelFd = 0;                              // where a plan's label scan is read
};

// One handset the station talks to: its link, its log when the station reads one (a virtual
// handset's root) and, when the station started it, its agent.
struct Handset {
    std::string name, scope, root;
    std::string identity, identitySource;  // see resolveIdentity
    bool started = false;
    bool freshRoot = false;  // the station made its handset root for this run
    bool removed = false;    // its fresh root went with the run that passed on it
    std::string removeError; // why a fresh root that passed is still there
    AgentLink link;
    std::unique_ptr<AgentLog> log;
    AgentProcess agent;
    // Over adb: its link (in place of `link`) and its serials; `log` is then its adb logcat.
    std::string adbSerial, model, serialno;  // serialno: its ro.serialno, read with adb shell getprop
    std::unique_ptr<AdbLink> adb;
    AdbLogcat* adbLog = nullptr;
    InstalledAgent installed;  // with --install; after the log, which it watches, so it ends first
    Transport& transport() { return adb ? static_cast<Transport&>(*adb) : link; }
    LinkError lastError() { return transport().lastError(); }
    // Where the agent connects, as people read it.
    std::string place() const { return adb ? "adb " + adbSerial + " (" + adb->tcp().place() + ")" : link.place(); }
};

using Handsets = std::vector<std::unique_ptr<Handset>>;

Handsets makeHandsets(const HandsetSetup& setup);
// The ARM tree's hardware modules, beside this station's build tree (build-arm/modules).
std::string armModulesDir();
// Makes a complete virtual handset root at dir (the caller sees that it is new or empty): the
// default profile and the hardware modules under modules. what says what went in ("7 hardware
// modules for ARM from ..."); false with why when there are no modules to lay in.
bool newHandsetRoot(const std::string& dir, const std::string& modules, std::string* what, std::string* why);
// The serial number property (ro.serialno) of a virtual handset's root, "" when it has none.
std::string serialOfRoot(const std::string& root);
// The handset's identity: the serial given for it, else its serial number property, else its label
// (over adb: its adb serial).
void resolveIdentity(Handset& h, const std::string& serial);
// Over adb: the handset named by --adb (for "any", the one attached, waiting for it up to the
// connect time-out), its link and log, its identity, and with --install the agent pushed and started.
int prepareAdbHandset(Handset& h, const HandsetSetup& setup, std::string* why);
// Over adb: the agent --install started ended, the reverse rule removed, the log stopped. False
// with why when that agent could not be ended (it is then left running on the handset).
bool endAdbHandset(Handset& h, std::string* why = nullptr);
// How many handsets this machine lets one station run side by side: what its descriptor and
// process limits leave (the soft descriptor limit raised to the hard one first), never fewer
// than MIN_HANDSET_LIMIT when those limits allow it. why says which limit decides.
constexpr int MIN_HANDSET_LIMIT = 128;
int handsetLimit(std::string* why);
// A fresh root goes with the work that passed on it (unless keep); one that failed is kept to be
// looked at. Call it once the handset's agent has ended.
void removeFreshRoot(Handset& h, bool passed, bool keep);
// The exit code for a link that failed this way.
int linkExit(LinkError e);
// Listens and, unless waiting, starts the agent; EXIT_OK when ready to accept, else the exit
// code with why.
int prepareHandset(Handset& h, const HandsetSetup& setup, std::string* why);
// Accepts the agent within the time-out, watching a started agent so that one that died is
// reported at once with the place of its output.
bool acceptAgent(Handset& h, int timeoutMs, std::string* why);
// prepareHandset and acceptAgent; EXIT_OK or the exit code, with the reason said.
int connectHandset(Handset& h, const HandsetSetup& setup);
}  // namespace station
