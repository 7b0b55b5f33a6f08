// Starts the agent on a virtual handset for the station, and ends and reaps it again.
#pragma once
#include <string>
#include <sys/types.h>

namespace station {

// The agent program beside the running station executable ("" when there is none).
std::string agentBesideStation();
// A socket scope no other station on this PC uses: "station-PID-N".
std::string uniqueScope();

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
    // Ends the agent and reaps it: first its own shut-down (SIGHUP), then SIGTERM to its process
    // group, and SIGKILL after a second.
    void stop();

    pid_t pid() const { return pid_; }
    const std::string& root() const { return root_; }
    const std::string& outputPath() const { return output_; }

private:
    pid_t pid_ = -1;
    std::string root_, output_, exitText_;
    void noteExit(int status);
};

}  // namespace station
