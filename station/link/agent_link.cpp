// The station's protocol client over the agent's abstract local socket.
#include "station/link/agent_link.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "vhandset/scope.h"

namespace station {
namespace {

// The IPv4 table, which is enough because listenLoopbackTcp opens an AF_INET socket.
constexpr const char* TCP_SOCKET_TABLE = "/proc/net/tcp";

constexpr size_t UNSOLICITED_SHOWN = 16;  // of the stray bytes, how many a message shows

// A steady clock, so setting the PC's time does not move a deadline.
int64_t nowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The peer's bytes as a person may read them on a terminal.
std::string printable(const uint8_t* p, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // The backslash is escaped too, so an escape in the output cannot be confused with text
        // the peer sent: bytes 41 0a 5c read as A\x0a\x5c.
        if (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '\\') {
            out += static_cast<char>(p[i]);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", p[i]);
            out += esc;
        }
    }
    return out;
}

// The owner of the loopback TCP socket whose address is `peer` and whose far end is `self`, from
// the kernel's socket table; false when it is not there.
bool tcpSocketOwner(const sockaddr_in& peer, const sockaddr_in& self, uid_t* uid) {
    std::ifstream table(TCP_SOCKET_TABLE);
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        // Seven values must convert for a row to count; the starred fields in the format are read
        // past and not counted.
        unsigned slot, localAddr, localPort, remoteAddr, remotePort, state;
        unsigned long owner;
        // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ..."; the
        // addresses are the kernel's words as they lie in memory, the ports in host order.
        if (std::sscanf(line.c_str(), " %u: %8X:%4X %8X:%4X %2X %*X:%*X %*X:%*X %*X %lu", &slot, &localAddr, &localPort,
                        &remoteAddr, &remotePort, &state, &owner) != 7)
            continue;
        if (localAddr == peer.sin_addr.s_addr && localPort == ntohs(peer.sin_port) &&
            remoteAddr == self.sin_addr.s_addr && remotePort == ntohs(self.sin_port)) {
            *uid = static_cast<uid_t>(owner);
            return true;
        }
    }
    return false;
}

}  // namespace

// Waits for events on fd until the deadline; 1 ready, 0 time-out, -1 failure, -2 interrupted.
int AgentLink::waitFor(int fd, short events, int64_t deadline) {
    // The deadline is a point in time, so a round repeated after EINTR waits only for what is
    // left.
    for (;;) {
        if (interrupted(interruptLevel_)) return -2;
        int64_t left = deadline - nowMs();
        // A negative time would make poll wait forever. Zero still looks once, so data that is
        // already there is taken even after the deadline.
        if (left < 0) left = 0;
        struct pollfd pfd[2] = {{fd, events, 0}, {interruptFd(interruptLevel_), POLLIN, 0}};
        int r = poll(pfd, pfd[1].fd >= 0 ? 2 : 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // An interruption wins over data that is ready in the same round.
        if (pfd[1].fd >= 0 && (pfd[1].revents & POLLIN)) return -2;
        // Ready also covers a hang-up or error on fd; the caller's next call on the descriptor
        // then reports it.
        return r == 0 ? 0 : 1;
    }
}

// The length counts the header as well as the payload and goes low byte first: a frame of 300
// bytes carries 2c 01. Header bytes not set here stay zero.
std::vector<uint8_t> buildFrame(uint8_t cmd, const std::vector<uint8_t>& payload, uint8_t type) {
    size_t len = DIAG_HEADER_SIZE + payload.size();
    std::vector<uint8_t> frame(len, 0);
    frame[DIAG_LEN_OFFSET] = static_cast<uint8_t>(len & 0xff);
    frame[DIAG_LEN_OFFSET + 1] = static_cast<uint8_t>((len >> 8) & 0xff);
    frame[DIAG_TYPE_OFFSET] = type;
    frame[DIAG_SUBTYPE_OFFSET] = cmd;
    std::copy(payload.begin(), payload.end(), frame.begin() + DIAG_HEADER_SIZE);
    return frame;
}

AgentLink::~AgentLink() {
    closeAgent();
    closeListener();
}

bool AgentLink::listen(std::string* error) {
    return listenOn(vhandset::scopedSocketName(AGENT_SOCKET_NAME), error);
}

bool AgentLink::listenScope(const std::string& scope, std::string* error) {
    return listenOn(vhandset::scopedSocketName(AGENT_SOCKET_NAME, scope), error);
}

bool AgentLink::listenOn(const std::string& name, std::string* error) {
    // Drops an earlier listener first, so a repeated call does not collide with its own name.
    closeListener();
    name_ = name;
    // Zero marks the local socket; accept and peerAllowed choose their TCP handling by this field.
    tcpPort_ = 0;
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The extra byte is the leading zero of an abstract name. With Linux's 108-byte sun_path the
    // longest name is 107 bytes.
    if (name_.size() + 1 > sizeof addr.sun_path) {
        *error = "socket name too long: " + name_;
        return false;
    }
    // sun_path[0] keeps its zero from the memset, which puts the name in the abstract namespace:
    // no file appears and none has to be removed.
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
    // In an abstract name each byte within the length counts, zeros too, so passing the whole
    // structure would bind a different name. A 10-byte name gives 2 + 1 + 10 = 13.
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name_.size());
    listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
        *error = "cannot listen on @" + name_ + ": " + std::strerror(errno) +
                 (errno == EADDRINUSE ? " (another station is listening; set VIRELKAN_SOCKET_SCOPE)" : "");
        // Comes after the message is built, because closing may change errno.
        closeListener();
        last_ = LinkError::Io;
        return false;
    }
    return true;
}

bool AgentLink::listenLoopbackTcp(std::string* error) {
    closeListener();
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_in addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this PC only; port 0: a free one
    socklen_t len = sizeof addr;
    // getsockname writes the port the kernel chose over the 0 that was asked for; tcpPort_ and
    // name_ are taken from it.
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0 || ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        *error = std::string("cannot listen on a loopback TCP port: ") + std::strerror(errno);
        closeListener();
        last_ = LinkError::Io;
        return false;
    }
    tcpPort_ = ntohs(addr.sin_port);
    name_ = "127.0.0.1:" + std::to_string(tcpPort_);
    return true;
}

// Anyone on this PC can connect to an abstract name or a loopback port: only a peer of our own
// user (or root's) may report test results.
bool AgentLink::peerAllowed(std::string* error) {
    // Stays an impossible user until a lookup succeeds; known, not this value, decides whether it
    // may be compared.
    uid_t uid = static_cast<uid_t>(-1);
    bool known = false;
    // TCP sockets do not offer the peer's credentials as local ones do, so the kernel's table is
    // searched instead. Over adb the peer is the adb server on this PC, so it is that server's
    // user that is checked.
    if (tcpPort_ != 0) {
        struct sockaddr_in peer, self;
        socklen_t peerLen = sizeof peer, selfLen = sizeof self;
        known = ::getpeername(agent_.get(), reinterpret_cast<sockaddr*>(&peer), &peerLen) == 0 &&
                ::getsockname(agent_.get(), reinterpret_cast<sockaddr*>(&self), &selfLen) == 0 &&
                tcpSocketOwner(peer, self, &uid);
    } else {
        struct ucred cred;
        socklen_t credLen = sizeof cred;
        known = ::getsockopt(agent_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0;
        uid = cred.uid;
    }
    // A failed lookup refuses the peer. For a station run as uid 1000, peers of 1000 and 0 pass
    // and one of 1001 is refused.
    if (known && (uid == 0 || uid == ::getuid())) return true;
    last_ = LinkError::BadHello;
    *error = known ? "refused a peer of another user (uid " + std::to_string(static_cast<long>(uid)) + ")"
                   : "refused a peer whose user cannot be told";
    // The listener stays open, so a later accept can still take the right agent.
    closeAgent();
    return false;
}

bool AgentLink::accept(int timeoutMs, std::string* error) {
    // One agent at a time: an earlier connection is dropped even if no new one arrives.
    closeAgent();
    int64_t deadline = nowMs() + timeoutMs;
    if (!listener_) {
        last_ = LinkError::Io;
        *error = "not listening";
        return false;
    }
    int r = waitFor(listener_.get(), POLLIN, deadline);
    if (r == -2) {
        last_ = LinkError::Interrupted;
        *error = "interrupted while waiting for the agent";
        return false;
    }
    if (r <= 0) {
        last_ = LinkError::Timeout;
        char secs[32];
        std::snprintf(secs, sizeof secs, "%.1f", timeoutMs / 1000.0);
        *error = "no agent connected to " + place() + " within " + secs + " s";
        return false;
    }
    // Close-on-exec keeps programs the station starts, such as adb, from holding the connection
    // open after closeAgent.
    agent_.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!agent_) {
        last_ = LinkError::Io;
        *error = std::string("accept failed: ") + std::strerror(errno);
        return false;
    }
    if (tcpPort_ != 0) {
        // A frame is one write: it goes at once, not after the peer's delayed acknowledgement.
        int one = 1;
        ::setsockopt(agent_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    uint8_t hello[AGENT_HELLO_SIZE];
    std::string why;
    // Comes before the hello is read, so a refused peer cannot make the station wait for its
    // bytes.
    if (!peerAllowed(error)) return false;
    // The hello gets what is left of the time but at least 1000 ms. With a time-out of 10000, an
    // agent that connects after 9800 still has 1000 rather than 200, so accept may outlast its
    // time-out by up to a second.
    if (!readExact(hello, sizeof hello, static_cast<int>(std::max<int64_t>(deadline - nowMs(), 1000)), &why)) {
        // readExact has set last_. An interruption keeps its kind so that callers can tell it from
        // a bad agent; other failures become BadHello.
        if (last_ == LinkError::Interrupted) {
            *error = "interrupted while waiting for the agent's hello";
            closeAgent();
            return false;
        }
        last_ = LinkError::BadHello;
        *error = "the agent sent no complete hello: " + why;
        closeAgent();
        return false;
    }
    if (std::memcmp(hello, AGENT_HELLO, AGENT_HELLO_SIZE) != 0) {
        last_ = LinkError::BadHello;
        *error = "wrong hello from the peer: \"" + printable(hello, sizeof hello) + "\", expected \"" +
                 AGENT_HELLO + "\"";
        closeAgent();
        return false;
    }
    last_ = LinkError::None;
    return true;
}

bool AgentLink::sendBytes(const std::vector<uint8_t>& bytes, std::string* error) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE would by
        // default end the station. send may take only part of the bytes, hence the loop.
        ssize_t n = ::send(agent_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            last_ = LinkError::Lost;
            *error = std::string("connection lost while sending: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool AgentLink::readExact(uint8_t* out, size_t n, int timeoutMs, std::string* error) {
    // One deadline for all n bytes, so a peer that sends them one by one cannot stretch the wait.
    int64_t deadline = nowMs() + timeoutMs;
    size_t got = 0;
    while (got < n) {
        int r = waitFor(agent_.get(), POLLIN, deadline);
        if (r == -2) {
            last_ = LinkError::Interrupted;
            *error = "interrupted";
            return false;
        }
        if (r == 0) {
            last_ = LinkError::Timeout;
            *error = "no reply within " + std::to_string(timeoutMs) + " ms (" + std::to_string(got) +
                     " of " + std::to_string(n) + " bytes)";
            return false;
        }
        // A failed wait is treated like a failed recv, and 0 is the peer's end of stream; both end
        // as Lost.
        ssize_t k = r < 0 ? -1 : ::recv(agent_.get(), out + got, n - got, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            last_ = LinkError::Lost;
            *error = "connection lost after " + std::to_string(got) + " of " + std::to_string(n) + " bytes";
            return false;
        }
        got += static_cast<size_t>(k);
    }
    return true;
}

// A reply is a 32-bit result, low byte first, and a positive result is also the number of data
// bytes after it: 04 00 00 00 announces four bytes, while ff ff ff ff is -1 and has none.
bool AgentLink::readReply(int timeoutMs, Reply* reply, std::string* error) {
    uint8_t head[RESULT_SIZE];
    if (!readExact(head, sizeof head, timeoutMs, error)) return false;
    // The top byte is widened to unsigned before the shift, as 0xff shifted by 24 does not fit a
    // signed int.
    reply->result = static_cast<int32_t>(head[0] | (head[1] << 8) | (head[2] << 16) |
                                         (static_cast<uint32_t>(head[3]) << 24));
    reply->data.clear();
    if (reply->result > 0) {
        // Checked before the resize, so a wrong count cannot cause a huge allocation or a long
        // wait for bytes that never come.
        if (reply->result > RESPONSE_AREA_SIZE) {
            last_ = LinkError::Io;
            *error = "the agent announced " + std::to_string(reply->result) + " response bytes, more than " +
                     std::to_string(RESPONSE_AREA_SIZE);
            return false;
        }
        reply->data.resize(static_cast<size_t>(reply->result));
        // The data gets timeoutMs afresh, so a whole reply may take nearly twice that.
        if (!readExact(reply->data.data(), reply->data.size(), timeoutMs, error)) return false;
    }
    return true;
}

bool AgentLink::transact(uint8_t cmd, const std::vector<uint8_t>& payload, int timeoutMs,
                         Reply* reply, std::string* error) {
    if (!agent_) {
        last_ = LinkError::Lost;
        *error = "no agent connected";
        return false;
    }
    // Must come before the send: afterwards, stray bytes could not be told from the answer.
    if (unsolicited(error)) {
        closeAgent();
        return false;
    }
    if (sendBytes(buildFrame(cmd, payload), error) && readReply(timeoutMs, reply, error)) return true;
    // A reply that is late, cut short or too long leaves the stream out of step: the next
    // read would take its rest as the next answer. Hang up; the agent reconnects on its own.
    closeAgent();
    return false;
}

bool AgentLink::unsolicited(std::string* error) {
    uint8_t peek[UNSOLICITED_SHOWN];
    // Peeks without waiting and leaves the bytes in the socket. An idle connection returns -1
    // here, which is the normal case before a request.
    ssize_t n = ::recv(agent_.get(), peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    // 0 is the peer's end of stream: the request then fails as a lost connection, as always.
    if (n <= 0) return false;
    last_ = LinkError::Protocol;
    *error = "protocol error: the agent sent bytes before the request (\"" +
             printable(peek, static_cast<size_t>(n)) + (n == static_cast<ssize_t>(sizeof peek) ? "...\"" : "\"") +
             "); the connection is out of step and is dropped";
    return true;
}

// Leaves the listener alone, so after a dropped connection accept can take the agent again on the
// same name or port.
void AgentLink::closeAgent() { agent_.reset(); }

void AgentLink::closeListener() { listener_.reset(); }

}  // namespace station
