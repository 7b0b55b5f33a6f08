// The station's end of the agent's socket: listen, accept the agent, check its hello, and run
// one request at a time (frame out, 4-byte result and response in).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/unique_handle.h"
#include "core/wire.h"
#include "station/link/transport.h"

namespace station {

// Builds one test frame: 4 bytes for the daemon, len, the type, the command, the payload.
std::vector<uint8_t> buildFrame(uint8_t cmd, const std::vector<uint8_t>& payload,
                                uint8_t type = DIAG_TYPE_TEST);

class AgentLink : public Transport {
public:
    AgentLink() = default;
    ~AgentLink() override;
    AgentLink(const AgentLink&) = delete;
    AgentLink& operator=(const AgentLink&) = delete;

    // Binds the agent's abstract name (scoped by VIRELKAN_SOCKET_SCOPE) and listens.
    bool listen(std::string* error);
    // The same for an explicit scope (empty: the plain name), for stations that serve several
    // handsets from one process.
    bool listenScope(const std::string& scope, std::string* error);
    // Listens on a free loopback TCP port (127.0.0.1 only), the end an adb reverse rule points at.
    // The peer check holds there too: the kernel's socket table names the peer socket's owner.
    bool listenLoopbackTcp(std::string* error);
    int tcpPort() const { return tcpPort_; }
    // Where the agent connects, as people read it: "@NAME" or "127.0.0.1:PORT".
    std::string place() const { return tcpPort_ ? name_ : "@" + name_; }
    // Waits are cut short (LinkError::Interrupted) once this Ctrl-C level is reached; the
    // plan runner raises it while the teardown runs.
    void setInterruptLevel(InterruptLevel level) override { interruptLevel_ = level; }
    // Waits for the agent to connect and say hello; false with a reason and error() set.
    bool accept(int timeoutMs, std::string* error);
    bool reconnect(int timeoutMs, std::string* error) override { return accept(timeoutMs, error); }
    // Sends one request and reads its reply; false with a reason when the link failed, and
    // then the connection is closed (accept again for the next request). Bytes already waiting
    // before the request are a protocol error: they would be taken for its answer.
    bool transact(uint8_t cmd, const std::vector<uint8_t>& payload, int timeoutMs, Reply* reply,
                  std::string* error) override;
    // Lower level, for tests: raw bytes out, one reply in.
    bool sendBytes(const std::vector<uint8_t>& bytes, std::string* error);
    bool readReply(int timeoutMs, Reply* reply, std::string* error);
    // Reads exactly n bytes within the time-out.
    bool readExact(uint8_t* out, size_t n, int timeoutMs, std::string* error);

    void closeAgent();     // hang up on the agent, keep listening
    void closeListener();  // stop listening
    int agentFd() const { return agent_.get(); }
    bool connected() const override { return static_cast<bool>(agent_); }
    LinkError lastError() const override { return last_; }
    const std::string& socketName() const { return name_; }

private:
    UniqueFd listener_;
    UniqueFd agent_;
    int tcpPort_ = 0;
    LinkError last_ = LinkError::None;
    std::string name_;
    InterruptLevel interruptLevel_ = InterruptLevel::Steps;

    bool listenOn(const std::string& name, std::string* error);
    bool peerAllowed(std::string* error);
    int waitFor(int fd, short events, int64_t deadline);
    bool unsolicited(std::string* error);
};

}  // namespace station
