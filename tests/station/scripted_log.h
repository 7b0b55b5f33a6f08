// The agent's log for the station's tests: what the scripted agent "logs" is kept in memory, and
// every call the station makes on it is recorded, so that a test sees when the log was read.
#pragma once
#include <string>
#include <vector>

#include "station/handsets/agent_log.h"

class ScriptedLog : public station::AgentLog {
public:
    // The agent logs one error line with this message.
    void error(const std::string& message) { since_.push_back(message); }

    void mark() override {
        since_.clear();
        calls_.push_back("mark");
    }
    std::vector<std::string> errorsSinceMark() override {
        calls_.push_back("errors");
        return since_;
    }

    // "mark" and "errors", in the order the station called them.
    const std::vector<std::string>& calls() const { return calls_; }

private:
    std::vector<std::string> since_, calls_;
};
