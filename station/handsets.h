// The handsets a station run talks to: making them (fresh virtual handsets, or scopes of agents
// started by hand), starting and accepting their agents, one thread per handset for a plan
// run, and ending the agents again.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "station/agent_process.h"
#include "station/plan.h"
#include "station/protocol.h"
#include "station/runner.h"

namespace station {

// What the command line decided about handsets.
struct HandsetSetup {
    bool wait = false;               // agents are started by hand; none is started here
    std::string agent;               // the agent program ("": the one beside the station)
    std::string root;                // an existing handset root for the started agent
    std::string scope;               // the user's socket scope (--scope or VIRELKAN_SOCKET_SCOPE)
    int handsets = 0;                // fresh handsets side by side (0: one)
    std::vector<std::string> scopes; // agents started by hand, one per scope
    int connectTimeoutMs = 10000;
    int replyTimeoutMs = 10000;
    std::function<void(const std::string&)> say;  // messages for the person at the station
};

// One handset the station talks to: its link and, when the station started it, its agent.
struct Handset {
    std::string name, scope, root;
    bool started = false;
    AgentLink link;
    AgentProcess agent;
};

using Handsets = std::vector<std::unique_ptr<Handset>>;

Handsets makeHandsets(const HandsetSetup& setup);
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
// Runs the plan on every handset, side by side when there are several; one result each, also
// for the handsets whose agent was never reached. Ends the started agents.
std::vector<RunResult> runOnHandsets(const Plan& plan, Handsets& hs, const HandsetSetup& setup);

}  // namespace station
