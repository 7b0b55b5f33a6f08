// A small in-process stand-in for the agent: connects to the station's scoped socket like the
// agent does, says hello and answers each frame from a script; it reconnects when dropped.
#pragma once
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fake {

// Plays the agent's side of the connection on a thread of its own: it connects to an abstract Unix
// socket, sends its hello, then reads one frame at a time, passes it to the script and writes the
// answer back. When a connection ends or the script hangs up, it waits a little and connects
// again, until the destructor stops it. The script runs on that thread with the lock released; the
// lock guards the list of requests and the descriptor through which the destructor wakes a blocked
// read.
struct Request {
    uint8_t cmd;
    std::vector<uint8_t> payload;
};

// What the script does with one request.
struct Answer {
    // Goes out as four bytes, low byte first. The data follows only if this is above zero, and
    // versionAnswer sets it to the number of data bytes.
    int32_t result = 0;
    std::vector<uint8_t> data;
    bool hangUp = false;    // close the connection instead of answering
    int delayMs = 0;        // answer late
    std::vector<uint8_t> unasked{};  // bytes sent after the reply that nobody asked for
};

inline int connectTo(const std::string& name) {
    struct sockaddr_un addr;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    // The zero byte before the name marks an abstract address. Every byte within the length
    // belongs to such a name, so the unused rest of sun_path must not be counted.
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

inline bool readAll(int fd, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t k = ::recv(fd, p + got, n - got, 0);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

inline void writeAll(int fd, const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process.
        ssize_t k = ::send(fd, b, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return;
        b += k;
        n -= static_cast<size_t>(k);
    }
}

class Agent {
public:
    using Script = std::function<Answer(const Request&, int index)>;

    // name: the full abstract name ("eng_virelkan_sck.SCOPE").
    Agent(std::string name, Script script, std::string hello = "ImVirelkan", int reconnectMs = 100)
        : name_(std::move(name)), script_(std::move(script)), hello_(std::move(hello)), reconnectMs_(reconnectMs) {
        // Started in the body, when all members are built; thread_ is declared before the lock and
        // the flags that loop() uses.
        thread_ = std::thread([this] { loop(); });
    }
    ~Agent() {
        // Set before the lock is taken: if the thread has connected but not yet stored fd_,
        // nothing is shut down here, and serve() must find the flag set before it starts to read.
        stop_ = true;
        {
            std::lock_guard<std::mutex> g(lock_);
            if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
        }
        thread_.join();
    }
    std::vector<Request> requests() {
        std::lock_guard<std::mutex> g(lock_);
        return requests_;
    }
    int connections() const { return connections_; }

private:
    std::string name_;
    Script script_;
    std::string hello_;
    int reconnectMs_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex lock_;
    int fd_ = -1;
    std::vector<Request> requests_;

    void loop() {
        while (!stop_) {
            int fd = connectTo(name_);
            if (fd < 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            {
                std::lock_guard<std::mutex> g(lock_);
                fd_ = fd;
            }
            ++connections_;
            writeAll(fd, hello_.data(), hello_.size());
            serve(fd);
            {
                std::lock_guard<std::mutex> g(lock_);
                fd_ = -1;
            }
            ::close(fd);
            // Waits in slices of 10 ms so that the destructor need not sit out the whole delay.
            for (int waited = 0; waited < reconnectMs_ && !stop_; waited += 10)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void serve(int fd) {
        while (!stop_) {
            uint8_t head[8];
            if (!readAll(fd, head, sizeof head)) return;
            // The length is in bytes 4 and 5, low byte first, and includes the 8 bytes of the
            // head: 0x0A 0x00 means 10, so 2 bytes of payload follow. A length of 8 or less gives
            // an empty payload.
            size_t len = head[4] | (head[5] << 8);
            Request req{head[7], std::vector<uint8_t>(len > 8 ? len - 8 : 0)};
            if (!req.payload.empty() && !readAll(fd, req.payload.data(), req.payload.size())) return;
            int index;
            {
                std::lock_guard<std::mutex> g(lock_);
                // Recorded before the answer goes out, so a request whose reply has arrived is in
                // the list. The index counts from 0 and runs on across reconnections.
                requests_.push_back(req);
                index = static_cast<int>(requests_.size()) - 1;
            }
            Answer a = script_(req, index);
            if (a.hangUp) return;
            if (a.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
            uint8_t r[4];
            uint32_t u = static_cast<uint32_t>(a.result);
            for (int i = 0; i < 4; ++i) r[i] = static_cast<uint8_t>(u >> (8 * i));
            writeAll(fd, r, 4);
            if (a.result > 0) writeAll(fd, a.data.data(), a.data.size());
            if (!a.unasked.empty()) writeAll(fd, a.unasked.data(), a.unasked.size());
        }
    }
};

// A version line as the agent writes it.
inline const std::string kVersion = "Virelkan Version: Virelkan for android 2.3.7, Jan  5 2025 10:11:12 v0.3.1";

// The answer of command 0 as the agent gives it.
inline Answer versionAnswer(const std::string& text) {
    return Answer{static_cast<int32_t>(text.size()), std::vector<uint8_t>(text.begin(), text.end())};
}

}  // namespace fake
