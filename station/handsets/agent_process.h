// Starts the agent on a virtual handset for the station, and ends and reaps it again.
#pragma once
#include <string>
#include <vector>
#include <sys/types.h>

#include "station/handsets/handset_log.h"

namespace station {

// How an agent is ended, wherever it runs: its own shut-down first (SIGHUP: the driver reference
// dropped, the wake lock released), watched in its log; then SIGTERM, and SIGKILL after a grace.
constexpr int SHUTDOWN_WAIT_MS = 3000;  // the agent's shut-down unloads its driver in about 150 ms
constexpr const char* SHUTDOWN_DONE = "[ test_Deinit -- ]";  // the shut-down's last message
constexpr int STOP_GRACE_MS = 1000;

// The agent program beside the running station executable ("" when there is none).
std::string agentBesideStation();
// A socket scope no other station on this PC uses: "station-PID-N".
std::string uniqueScope();

class AgentProcess;
// Ends several agents side by side, as AgentProcess::stop does for one: the whole takes about as
// long as the slowest agent's shut-down, not the sum of them.
void stopAgents(const std::vector<AgentProcess*>& agents);

class AgentProcess {
public:
    AgentProcess() = default;
    ~AgentProcess() { stop(); }
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Runs agentPath with VIRELKAN_ROOT=root and VIRELKAN_SOCKET_SCOPE=scope, its output going to
    // ROOT/agent-output.log. Call it from the thread that lives longest: the agent is also
    // ended when that thread goes away (so a crashed station leaves no agent behind).
    bool start(const std::string& agentPath, const std::string& root, const std::string& scope,
               std::string* error);
    // False once the agent has ended; then exitText() says how.
    bool running();
    // Waits up to timeoutMs for the agent to end by itself: its wait status, or -1 while it runs.
    int waitExit(int timeoutMs);
    std::string exitText() const { return exitText_; }
    // Ends the agent and reaps it: first its own shut-down (SIGHUP), watched on its handset until
    // done, then SIGTERM to its process group, and SIGKILL after a second.
    void stop();
    // Asks for its own shut-down (SIGHUP), noting where its handset's log stands.
    void askShutDown();
    // Its shut-down is done: its handset's log shows the shut-down's end, or it has ended.
    bool shutDown();
    void terminate();        // SIGTERM to the agent and its process group
    void reap(bool force);   // collects its exit (force: SIGKILL first and wait)

    pid_t pid() const { return pid_; }
    const std::string& root() const { return root_; }
    const std::string& outputPath() const { return output_; }

private:
    pid_t pid_ = -1;
    LogMark logOffset_;  // where the handset's log stood at the SIGHUP
    std::string root_, output_, exitText_;
    void noteExit(int status);
};

}  // namespace station
