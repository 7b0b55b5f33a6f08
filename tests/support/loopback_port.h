// A free port on the loopback interface, for a test's or a benchmark's own server.
#pragma once
#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// The kernel's ephemeral ports: where it takes a connection's own port from.
struct PortRange {
    int low = 32768, high = 60999;
};
inline PortRange ephemeralPorts() {
    PortRange r;
    std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
    in >> r.low >> r.high;
    return r;
}

// A loopback port nobody listens on right now, outside the ephemeral ports. A server started on
// it later must not find its port in that range: a client's connect to a port nobody listens on
// yet can be given that very port as its own and connect to itself (adb's client, polling for its
// server, then reads its own request back as the answer), and another test's bind to port 0 can
// take it meanwhile. The search starts at a place of this process's own, so that tests started
// side by side try different ports.
inline int freeLoopbackPort() {
    constexpr int kLowest = 1024;  // below, ports are the system's
    PortRange eph = ephemeralPorts();
    int below = eph.low - kLowest, above = 65535 - eph.high;
    int first = eph.low > kLowest ? kLowest : eph.high + 1;
    int count = below > 0 ? below : above;
    for (int i = 0; i < count; ++i) {
        int port = first + (static_cast<int>(::getpid()) * 7 + i) % count;
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port));
        bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (free) return port;
    }
    return -1;
}

// A listener of the test's own on a loopback port the kernel chose: a station's end in small (the
// port an adb reverse rule points at), or a port already taken.
struct TcpListener {
    int fd = -1;
    int port = 0;
    TcpListener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 4);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~TcpListener() { ::close(fd); }
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    int accept(int timeoutMs) {
        struct pollfd p = {fd, POLLIN, 0};
        return ::poll(&p, 1, timeoutMs) > 0 ? ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    }
};
