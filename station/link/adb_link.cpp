// The link to an agent over adb: a loopback TCP listener and the handset's reverse rule.
#include "station/link/adb_link.h"


namespace station {
namespace {

constexpr const char* ADB_UNAUTHORIZED = "unauthorized";
constexpr const char* ADB_OFFLINE = "offline";

}  // namespace

// A state without a case of its own is quoted as it is: "recovery" gives "handset AB12 is
// recovery, not ready for tests".
std::string adbStateReason(const std::string& serial, const std::string& state) {
    if (state == ADB_UNAUTHORIZED)
        return "handset " + serial + " has not authorised this PC: accept the \"Allow USB debugging\" question on "
               "the handset (tick \"Always allow from this computer\")";
    if (state.empty() || state == ADB_OFFLINE) return "handset " + serial + " disconnected";
    return "handset " + serial + " is " + state + ", not ready for tests";
}

// "unauthorized" is not among them, as it lasts until a person answers on the handset.
bool adbStatePasses(const std::string& state) {
    // adb lists a handset as these while its USB link comes up (or goes down).
    return state == ADB_OFFLINE || state == "connecting" || state == "authorizing";
}

// The handset's side of the rule. Setting, listing and removing share this text, so close() names
// the same rule that setRule made.
std::string AdbLink::rule() const { return std::string("localabstract:") + AGENT_SOCKET_NAME; }

bool AdbLink::attached() const { return adb_.state(serial_, ADB_COMMAND_MS) == ADB_READY_STATE; }

std::string AdbLink::absentReason() const { return adbStateReason(serial_, adb_.state(serial_, ADB_COMMAND_MS)); }

// Needs the listener open already, because the rule carries its port. When adb fails, the
// handset's state decides whether the message is about the command or about a missing handset.
bool AdbLink::setRule(std::string* error) {
    AdbRun r = adb_.on(serial_, {"reverse", rule(), "tcp:" + std::to_string(tcp_.tcpPort())}, ADB_COMMAND_MS);
    if (r.status != 0) {
        last_ = LinkError::Io;
        *error = attached() ? "adb reverse " + rule() + " failed on " + serial_ + ": " + r.printed() : absentReason();
        return false;
    }
    ruleSet_ = true;
    return true;
}

// The port is part of the match: a rule for the same socket name that leads to another port, such
// as another station's, does not count.
bool AdbLink::ruleListed() const {
    AdbRun r = adb_.on(serial_, {"reverse", "--list"}, ADB_COMMAND_MS);
    return r.status == 0 && r.output.find(rule() + " tcp:" + std::to_string(tcp_.tcpPort())) != std::string::npos;
}

// The listener comes before the rule because the kernel picks the port while listening starts. If
// the rule then fails, the listener stays open until close() or the destructor.
bool AdbLink::open(std::string* error) {
    if (!adb_.available(error)) {
        last_ = LinkError::Io;
        return false;
    }
    if (!attached()) {
        last_ = LinkError::Io;
        *error = absentReason();
        return false;
    }
    if (!tcp_.listenLoopbackTcp(error)) {
        last_ = LinkError::Io;
        return false;
    }
    return setRule(error);
}

// When the handset has gone, a time-out gets the clearer message but last_ stays Timeout; transact
// and reconnect report Unplugged instead.
bool AdbLink::accept(int timeoutMs, std::string* error) {
    if (tcp_.accept(timeoutMs, error)) {
        last_ = LinkError::None;
        return true;
    }
    last_ = tcp_.lastError();
    if (last_ == LinkError::Timeout && !attached()) *error = absentReason();
    return false;
}

void AdbLink::close() {
    tcp_.closeAgent();
    // Only our own rule goes; the handset may be gone already, and then so is the rule.
    if (ruleSet_) adb_.on(serial_, {"reverse", "--remove", rule()}, ADB_COMMAND_MS);
    // Makes a second call, such as the destructor's after an explicit close(), run no adb command.
    // The rule goes before the listener, while the port is still the station's own.
    ruleSet_ = false;
    tcp_.closeListener();
}

bool AdbLink::transact(uint8_t cmd, const std::vector<uint8_t>& payload, int timeoutMs, Reply* reply,
                       std::string* error) {
    if (tcp_.transact(cmd, payload, timeoutMs, reply, error)) {
        last_ = LinkError::None;
        return true;
    }
    // Only a lost connection or a time-out can mean a pulled cable, so other errors, such as an
    // interruption, keep their kind and cost no adb query.
    last_ = tcp_.lastError();
    // The connection through adb ends with the handset's cable: say which it was.
    if ((last_ == LinkError::Lost || last_ == LinkError::Timeout) && !attached()) {
        last_ = LinkError::Unplugged;
        *error = absentReason();
    }
    return false;
}

// Relies on open() having succeeded: the listener survived the drop, so its port is unchanged and
// a rule adb still lists remains right. timeoutMs covers the wait for the agent; the adb commands
// before it have their own time-outs.
bool AdbLink::reconnect(int timeoutMs, std::string* error) {
    if (!attached()) {
        last_ = LinkError::Unplugged;
        *error = absentReason();
        return false;
    }
    if (!ruleListed() && !setRule(error)) return false;
    return accept(timeoutMs, error);
}

}  // namespace station
