// The link to an agent on a handset plugged in by USB: the station listens on a loopback TCP port
// of its own and has adb reverse the handset's eng_virelkan_sck to it, so that the agent's
// connect on the handset reaches the station. One more Transport: the engine, plans, retries
// and reports work over it as over the local socket.
#pragma once
#include <string>

#include "station/link/adb_client.h"
#include "station/link/agent_link.h"
#include "station/link/transport.h"

namespace station {

// Kept short: a handset that stopped answering adb is not worth a long wait.
constexpr int ADB_COMMAND_MS = 10000;
// The state adb lists a handset in when it is attached and authorised.
constexpr const char* ADB_READY_STATE = "device";

// What an operator is told of a handset adb lists in STATE ("" when it is not listed):
// "handset SERIAL disconnected", or why it cannot be tested and what to do.
std::string adbStateReason(const std::string& serial, const std::string& state);
// Whether adb lists a handset in STATE only on its way to being ready (or gone).
bool adbStatePasses(const std::string& state);

class AdbLink : public Transport {
public:
    AdbLink(AdbClient adb, std::string serial) : adb_(std::move(adb)), serial_(std::move(serial)) {}
    ~AdbLink() override { close(); }
    AdbLink(const AdbLink&) = delete;
    AdbLink& operator=(const AdbLink&) = delete;

    // Listens on a free loopback port and sets the handset's reverse rule to it.
    bool open(std::string* error);
    // Waits for the agent's connection through the rule and its hello.
    bool accept(int timeoutMs, std::string* error);
    // Removes the rule (when the handset is still there) and stops listening.
    void close();

    bool transact(uint8_t cmd, const std::vector<uint8_t>& payload, int timeoutMs, Reply* reply,
                  std::string* error) override;
    bool connected() const override { return tcp_.connected(); }
    LinkError lastError() const override { return last_; }
    // After a drop: the handset must still be attached; its rule is set again when adb forgot it
    // (adb forgets reverse rules when a transport drops), then the agent is awaited.
    bool reconnect(int timeoutMs, std::string* error) override;
    void setInterruptLevel(InterruptLevel level) override { tcp_.setInterruptLevel(level); }

    // Whether adb lists the handset as attached and authorised now.
    bool attached() const;
    // "handset SERIAL disconnected", or what adb says of the handset when it is not usable.
    std::string absentReason() const;
    const std::string& serial() const { return serial_; }
    const AdbClient& adb() const { return adb_; }
    AgentLink& tcp() { return tcp_; }
    int port() const { return tcp_.tcpPort(); }

private:
    AdbClient adb_;
    std::string serial_;
    AgentLink tcp_;
    LinkError last_ = LinkError::None;
    bool ruleSet_ = false;

    std::string rule() const;
    bool setRule(std::string* error);
    bool ruleListed() const;
};

}  // namespace station
