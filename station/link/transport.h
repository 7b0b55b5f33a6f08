// The small interface the engine and the plan runner talk to the agent through: one request
// out, one reply in. AgentLink is the real one; tests script their own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "station/base/interrupt.h"

namespace station {

// Lost covers a connection that ended; Protocol one that is out of step (bytes nobody asked for);
// Unplugged a handset that went from the PC (over adb) with the connection.
enum class LinkError { None, Timeout, BadHello, Lost, Io, Interrupted, Protocol, Unplugged };

struct Reply {
    int32_t result = -1;
    std::vector<uint8_t> data;  // result bytes when result > 0
    // When the agent answered negatively: the messages of its error lines logged while it handled
    // the request (station/handsets/failure_detail.h), from the virtual handset's log or, over adb,
    // the handset's logcat. Empty when the handset's log cannot be read.
    std::vector<std::string> agentLines{};
    // The same for its debug lines (AgentLog::debugSinceMark).
    std::vector<std::string> agentDebug{};
};

class Transport {
public:
    virtual ~Transport() = default;
    // Sends one request and reads its reply; false with a reason when the link failed, and then
    // the connection is dropped until reconnect() succeeds.
    virtual bool transact(uint8_t cmd, const std::vector<uint8_t>& payload, int timeoutMs, Reply* reply,
                          std::string* error) = 0;
    virtual bool connected() const = 0;
    virtual LinkError lastError() const = 0;
    // Waits for the agent to connect again after the link was dropped.
    virtual bool reconnect(int timeoutMs, std::string* error) = 0;
    // Waits are cut short once this Ctrl-C level is reached; the runner raises it for the teardown.
    virtual void setInterruptLevel(InterruptLevel level) = 0;
};

}  // namespace station
