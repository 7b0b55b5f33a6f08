// An in-memory agent link for the station's tests: each request is answered by a script, and
// link failures (hang-ups, late replies, bytes nobody asked for) are scripted too.
#pragma once
#include <string>
#include <vector>

#include "station/link/transport.h"
#include "tests/station/fake_agent.h"

// Plays the agent's side of a link in memory: a request that gets through is recorded and handed
// to the script, whose answer becomes a reply or a link failure. A failed transact drops the link
// through fail, and later requests are then refused until reconnect succeeds. Requests refused
// before they reach the script are not recorded, so requests() shows what the agent would have
// seen.
class ScriptedTransport : public station::Transport {
public:
    using Script = fake::Agent::Script;

    void setScript(Script script) { script_ = std::move(script); }
    // Whether the agent comes back after the link was dropped.
    void setReconnects(bool comesBack) { comesBack_ = comesBack; }

    bool transact(uint8_t cmd, const std::vector<uint8_t>& payload, int timeoutMs, station::Reply* reply,
                  std::string* error) override {
        if (!connected_) return fail(station::LinkError::Lost, "no agent connected", error);
        // Unasked bytes sent with one reply spoil the next request, not the one they came with.
        // The flag is cleared first, or the link would fail again after a reconnect.
        if (outOfStep_) {
            outOfStep_ = false;
            return fail(station::LinkError::Protocol, "protocol error: bytes before the request", error);
        }
        requests_.push_back({cmd, payload});
        // The index counts from 0 over the object's whole life; a reconnect does not restart it.
        fake::Answer a = script_(requests_.back(), static_cast<int>(requests_.size()) - 1);
        if (a.hangUp) return fail(station::LinkError::Lost, "connection lost after 0 of 4 bytes", error);
        // Nothing sleeps here: at a timeout of 1000, a delay of 1000 is answered and 1001 fails.
        if (a.delayMs > timeoutMs)
            return fail(station::LinkError::Timeout, "no reply within " + std::to_string(timeoutMs) + " ms (0 of 4 bytes)",
                        error);
        outOfStep_ = !a.unasked.empty();
        reply->result = a.result;
        reply->data = a.result > 0 ? a.data : std::vector<uint8_t>();
        last_ = station::LinkError::None;
        return true;
    }
    bool connected() const override { return connected_; }
    station::LinkError lastError() const override { return last_; }
    bool reconnect(int timeoutMs, std::string* error) override {
        if (!comesBack_) {
            last_ = station::LinkError::Timeout;
            *error = "no agent connected within " + std::to_string(timeoutMs) + " ms";
            return false;
        }
        connected_ = true;
        ++connections_;
        return true;
    }
    void setInterruptLevel(station::InterruptLevel level) override { levels_.push_back(level); }

    const std::vector<fake::Request>& requests() const { return requests_; }
    int connections() const { return connections_; }

private:
    Script script_ = [](const fake::Request&, int) { return fake::Answer{-1, {}}; };
    bool comesBack_ = true;
    bool connected_ = true;
    bool outOfStep_ = false;
    int connections_ = 1;
    station::LinkError last_ = station::LinkError::None;
    std::vector<fake::Request> requests_;
    std::vector<station::InterruptLevel> levels_;

    bool fail(station::LinkError e, const std::string& why, std::string* error) {
        connected_ = false;
        last_ = e;
        *error = why;
        return false;
    }
};
