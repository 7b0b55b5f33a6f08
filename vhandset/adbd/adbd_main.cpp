// The virtual handset's adb daemon: the device side of adb on a loopback TCP port, so that the
// real adb client reaches a virtual handset as it reaches one on USB. It serves shell (v1 and v2,
// through the handset's shell), reverse rules on the handset's abstract names, and sync push
// into the root; virtual/adb unplugs it, makes it ask for authorisation or slows it down.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/unique_handle.h"
#include "platform/properties.h"
#include "vhandset/adbd/wire.h"
#include "vhandset/handset.h"
#include "vhandset/scope.h"
#include "vhandset/settings.h"

// Runs a single-threaded poll loop that speaks the adb protocol with one host at a time. Host
// bytes go through readHost to handle, which opens streams or passes a message to its stream;
// local output returns through readLocal, queue and pump. A stream has at most one unacknowledged
// write, and its local source is not polled until the host's OKAY, so a slow host holds back the
// producer. finish and pump can free a stream, so its pointer must not be used after them. After
// each pass tick applies changed settings, plugs back and reaps children.
extern char** environ;

namespace {

using namespace vhandset::adb;

constexpr const char* kSettingsFile = "/virtual/adb";
constexpr const char* kRecordKind = "adb";
// Only what this daemon implements: the v2 shell, so that exit codes come through.
constexpr const char* kFeatures = "shell_v2";
constexpr const char* kShell = "/bin/sh";
// How often virtual/adb is looked at again, and the plug-back time kept.
constexpr int kTickMs = 100;
// The upper limits of the numbers in virtual/adb. The slowest delay, 10000 ms, becomes 10,000,000
// microseconds in send.
constexpr long long kMaxSlowMs = 10000;
constexpr long long kMaxPlugBackMs = 600000;
constexpr long long kMaxRequests = 1000000;
// The most read from a descriptor at once. readHost keeps a buffer of this size on the stack.
constexpr size_t kReadChunk = 64 * 1024;
constexpr const char* kReversePrefix = "reverse:";
constexpr const char* kLocalAbstract = "localabstract:";
constexpr const char* kTcp = "tcp:";

// Set by the signal handler and read by the loop in run; this type can be written from a handler.
volatile sig_atomic_t sStop = 0;

// The defaults apply to whatever the settings file leaves out. Each reading starts from them
// again, so deleting a line undoes its setting.
struct Settings {
    bool authRequired = false;
    bool plugged = true;
    int slowMs = 0;
    int unplugAfterRequests = 0;  // 0: never
    int plugBackMs = 0;           // 0: an unplugged handset stays out
};

// readSettings recognises an entry by its position here, so a reordered or inserted key needs its
// comparisons changed too. Each entry gives the lowest and highest value taken.
const vhandset::SettingKey kNumberKeys[] = {
    {"slow_ms", 0, kMaxSlowMs},
    {"unplug_after_requests", 1, kMaxRequests},
    {"plug_back_ms", 1, kMaxPlugBackMs},
};

// Reads the whole file into a fresh Settings. When a key appears twice with good values, the later
// line wins.
Settings readSettings() {
    Settings s;
    for (const auto& line : vhandset::settingLines(kSettingsFile)) {
        const std::string& key = line.words[0];
        std::vector<std::string> rest(line.words.begin() + 1, line.words.end());
        int value = 0;
        if (const vhandset::SettingKey* k = vhandset::settingKeyNumber(kSettingsFile, line.number, key, rest, kNumberKeys,
                                                                       std::size(kNumberKeys), &value)) {
            if (k == &kNumberKeys[0]) s.slowMs = value;
            if (k == &kNumberKeys[1]) s.unplugAfterRequests = value;
            if (k == &kNumberKeys[2]) s.plugBackMs = value;
        } else if (key == "auth" && rest.size() == 1 && (rest[0] == "required" || rest[0] == "none")) {
            s.authRequired = rest[0] == "required";
        } else if (key == "plugged" && rest.size() == 1 && (rest[0] == "yes" || rest[0] == "no")) {
            s.plugged = rest[0] == "yes";
        } else if (std::none_of(std::begin(kNumberKeys), std::end(kNumberKeys),
                                [&](const vhandset::SettingKey& k) { return key == k.key; })) {
            // Reached by an unknown key and by auth or plugged with a wrong value. A number key
            // whose value was refused also gets past the branches above, but none_of keeps it out
            // of this general message.
            vhandset::settingError(kSettingsFile, line.number,
                                   "expected auth required|none, plugged yes|no, slow_ms N, unplug_after_requests N "
                                   "or plug_back_ms N");
        }
    }
    return s;
}

int64_t nowMs() { return vhandset::monotonicMs(); }

// Repeats short writes until all bytes are out. main ignores SIGPIPE, so a pipe whose reader has
// exited gives an error here instead of ending the daemon.
void writeAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;  // the reader went away; its stream ends on its own
        data += w;
        n -= static_cast<size_t>(w);
    }
}

// A shell command line as the adb client sends it, split into words the way a shell would (quotes
// and backslashes), with ';' a word of its own.
std::vector<std::string> shellWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    // Tells an empty quoted word from no word at all: '' sets it without adding a character, so an
    // empty argument is kept.
    bool have = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\'') {
            size_t end = line.find('\'', i + 1);
            // A quote that is never closed takes the rest of the line.
            if (end == std::string::npos) end = line.size();
            word += line.substr(i + 1, end - i - 1);
            i = end;
            have = true;
        } else if (c == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                word += line[i];
            }
            have = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            have = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == ';') {
            if (have) words.push_back(word);
            word.clear();
            have = false;
            // Pushed after the word it ends: echo 'a b'c;ls gives echo, "a bc", ";" and ls.
            if (c == ';') words.push_back(";");
        } else {
            word += c;
            have = true;
        }
    }
    if (have) words.push_back(word);
    return words;
}

// What the shell runs for the client's line: the client's "export ANDROID_LOG_TAGS=...;" and
// "exec" in front of logcat are what a shell would do anyway, so they go.
std::vector<std::string> commandWords(const std::string& line) {
    // For example export ANDROID_LOG_TAGS="";exec logcat -v time first loses its three leading
    // words, then exec, and leaves logcat -v time.
    std::vector<std::string> words = shellWords(line);
    while (words.size() >= 3 && words[0] == "export" && words[2] == ";") words.erase(words.begin(), words.begin() + 3);
    if (!words.empty() && words[0] == "exec") words.erase(words.begin());
    return words;
}

// Reply is a stream that only delivers an answer prepared in full when it was opened, as for a
// reverse: request; the other kinds go on taking data from the host.
enum class Kind { Shell, Reply, Sync, Reverse };

// One adb stream, whichever side opened it. It owns its descriptors and its shell process, so
// erasing it from streams_ is all the cleanup a close needs.
struct Stream {
    Kind kind;
    uint32_t local = 0;
    uint32_t remote = 0;  // 0 until the host accepted a stream this side opened
    // True from sending a write until the host's OKAY; meanwhile pump sends nothing more and watch
    // leaves the stream's sources alone.
    bool awaitingOkay = false;
    std::deque<std::string> out;
    // Set by finish. The close waits behind the queued output, so the last bytes and the exit code
    // still reach the host.
    bool closeWhenSent = false;
    // Shell
    bool v2 = false;
    // Also the number of the process group. It returns to -1 once the shell has been waited for,
    // so the destructor cannot signal a number that may be in use again.
    pid_t pid = -1;
    // The daemon's ends of the shell's pipes. stderrFd stays -1 for a v1 shell, whose error output
    // shares the stdout pipe.
    int in = -1, stdoutFd = -1, stderrFd = -1;
    std::string packets;  // v2 input not yet a whole packet
    // Reverse: the agent's connection
    int fd = -1;
    // Sync
    std::string requests;
    int file = -1;
    // True between SEND and DONE, when DATA is accepted and STAT or another SEND is refused.
    bool sending = false;
    bool sendFailed = false;
    std::string sendPath;
    mode_t sendMode = 0644;
    uint64_t sent = 0;

    // The kill comes before the wait, because a shell still running would otherwise hold up the
    // whole daemon. The negative number reaches everything in the shell's group.
    ~Stream() {
        if (pid > 0) ::kill(-pid, SIGKILL);
        for (int f : {in, stdoutFd, stderrFd, fd, file})
            if (f >= 0) ::close(f);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
};

// A listening socket on the handset's side and the host port it leads to. The struct does not
// close fd: whoever removes a rule from rules_ closes it first.
struct ReverseRule {
    int fd = -1;
    std::string port;
};

// The daemon's whole state, used from one thread without locks. listenHost has to succeed before
// run is called.
class Daemon {
public:
    explicit Daemon(uint16_t port) : port_(port) {}

    // Opens the loopback listener. It also serves plugBack: port_ then holds the number bound the
    // first time, so a handset started on a free port returns on the same one.
    bool listenHost() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in addr {};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this PC only
        addr.sin_port = htons(port_);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            std::fprintf(stderr, "virelkan-adbd: cannot listen on 127.0.0.1:%u: %s\n", port_, std::strerror(errno));
            ::close(listener_);
            listener_ = -1;
            return false;
        }
        port_ = ntohs(addr.sin_port);  // the port asked for, or the free one the kernel gave
        return true;
    }

    uint16_t port() const { return port_; }

    // Serves until a stop signal arrives and returns 0, or 1 when poll fails for another reason
    // than an interrupting signal. Leaving the loop drops the host, and with it the shells, before
    // the background daemons are ended.
    int run() {
        settings_ = readSettings();
        settingsStamp_ = settingsStamp();
        if (!settings_.plugged) unplug("settings");
        while (!sStop) {
            std::vector<struct pollfd> fds;
            // handlers[i] belongs to fds[i]. Both are rebuilt in every pass, since any handler may
            // open or close descriptors.
            std::vector<std::function<void(short)>> handlers;
            watch(fds, handlers);
            int r = ::poll(fds.data(), fds.size(), kTickMs);
            if (r < 0 && errno != EINTR) return 1;
            for (size_t i = 0; r > 0 && i < fds.size() && !hostBroken_; ++i)
                if (fds[i].revents) handlers[i](fds[i].revents);
            // The drop waits until here because a send can fail deep inside a handler that still
            // uses its stream.
            if (hostBroken_) dropHost();
            tick();
        }
        dropHost();
        // The virtual handset goes: so do the daemons its shell started.
        for (pid_t pid : background_) {
            ::kill(-pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        return 0;
    }

private:
    uint16_t port_;
    int listener_ = -1;
    int host_ = -1;
    bool hostBroken_ = false;  // a send failed: the connection goes once the current event is handled
    bool online_ = false;
    // The largest payload the host takes, from its CNXN and never above MAX_PAYLOAD; queue cuts
    // output to it.
    uint32_t hostMax_ = MAX_PAYLOAD;
    std::string inbox_;
    // Not reset when a host leaves, so an identifier held by a handler from before cannot match a
    // stream of the next connection. It starts at 1 because 0 means no stream.
    uint32_t nextId_ = 1;
    std::map<uint32_t, std::unique_ptr<Stream>> streams_;
    std::map<std::string, ReverseRule> rules_;
    // Daemons started with "&". They belong to no stream, so they outlive the shell and the host
    // connection and end with run.
    std::set<pid_t> background_;
    Settings settings_;
    std::string settingsStamp_;
    bool unplugged_ = false;
    // The monotonic time in milliseconds at which to plug back, or 0 when no time is set.
    int64_t plugBackAt_ = 0;
    // Host writes on reverse streams, counted over the daemon's whole run and across
    // reconnections.
    long long requests_ = 0;
    // Lets unplug_after_requests act once only; without it the count, still above the limit, would
    // unplug again at the next request after plugging back.
    bool unplugDone_ = false;

    // --- the poll set ---

    void watch(std::vector<struct pollfd>& fds, std::vector<std::function<void(short)>>& handlers) {
        auto add = [&](int fd, std::function<void(short)> h) {
            fds.push_back({fd, POLLIN, 0});
            handlers.push_back(std::move(h));
        };
        if (listener_ >= 0) add(listener_, [this](short) { acceptHost(); });
        // While unplugged or without a host there is nobody to carry data to, so at most the
        // listener is polled.
        if (host_ < 0) return;
        add(host_, [this](short) { readHost(); });
        // Rules and streams count only after the CNXN exchange; until then the host connection
        // alone is read.
        if (!online_) return;
        for (auto& rule : rules_) {
            // The handlers keep a name or an identifier, not a pointer: an earlier handler in the
            // same pass may have removed the rule or stream, and the lookup then finds nothing.
            std::string name = rule.first;
            add(rule.second.fd, [this, name](short) { acceptAgent(name); });
        }
        for (auto& entry : streams_) {
            Stream* s = entry.second.get();
            // Leaving the source unpolled lets its pipe or socket fill up and slows the writer,
            // instead of collecting its output in memory.
            if (s->awaitingOkay || !s->out.empty() || s->remote == 0) continue;  // the host has not taken the last
            uint32_t id = s->local;
            if (s->kind == Kind::Reverse) add(s->fd, [this, id](short) { readLocal(id, 0); });
            if (s->kind == Kind::Shell) {
                if (s->stdoutFd >= 0) add(s->stdoutFd, [this, id](short) { readLocal(id, 1); });
                if (s->stderrFd >= 0) add(s->stderrFd, [this, id](short) { readLocal(id, 2); });
            }
        }
    }

    // A fingerprint of the settings file. Modification time to the nanosecond, size and inode
    // together notice an edit in place as well as a file moved over the old one; a missing file
    // gives an empty string.
    std::string settingsStamp() {
        struct ::stat st;
        std::string file = vhandset::hostPath(kSettingsFile);
        if (::stat(file.c_str(), &st) != 0) return std::string();
        return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "." +
               std::to_string(st.st_size) + "." + std::to_string(st.st_ino);
    }

    // Runs after every poll, so about every 100 ms when nothing happens. The file is parsed only
    // when its stamp has changed.
    void tick() {
        std::string stamp = settingsStamp();
        if (stamp != settingsStamp_) {
            settingsStamp_ = stamp;
            settings_ = readSettings();
            if (!settings_.plugged && !unplugged_) unplug("settings");
            // A handset that is out with no time set comes back on an edit of the file that leaves
            // plugged at yes. With a time set, the line below brings it back.
            if (settings_.plugged && unplugged_ && plugBackAt_ == 0) plugBack();
        }
        if (unplugged_ && plugBackAt_ != 0 && nowMs() >= plugBackAt_) plugBack();
        reapBackground();
    }

    // --- plugging ---

    void unplug(const char* why) {
        vhandset::record(kRecordKind, "unplugged (%s)", why);
        unplugged_ = true;
        // Frees every stream, so a caller that reached unplug through a stream must return at once
        // without using it.
        dropHost();
        // With the listener closed a reconnecting client is refused, as when no device is there.
        if (listener_ >= 0) ::close(listener_);
        listener_ = -1;
        // Only a handset unplugged by the request count gets a time: when the file says plugged
        // no, it stays out until the file changes.
        plugBackAt_ = settings_.plugged && settings_.plugBackMs > 0 ? nowMs() + settings_.plugBackMs : 0;
    }

    // Only the listener returns here. Streams and reverse rules went with the old connection, so
    // the host has to connect and set them up again.
    void plugBack() {
        if (!listenHost()) return;  // tried again at the next tick
        unplugged_ = false;
        plugBackAt_ = 0;
        vhandset::record(kRecordKind, "plugged back");
    }

    // --- the host connection ---

    void acceptHost() {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Each message is one write already: no waiting for more to gather (a USB link has none).
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The new connection replaces the old one. Dropping first matters, because dropHost closes
        // host_ and resets it.
        dropHost();  // one host at a time, as one USB cable
        host_ = fd;
        vhandset::record(kRecordKind, "host connected");
    }

    // The transport ends: every stream and every reverse rule goes with it.
    void dropHost() {
        // Does no harm without a host: there is then nothing to close, and no disconnect is
        // recorded. The inbox is emptied so that half a message cannot run into the next host's
        // first one.
        streams_.clear();
        for (auto& rule : rules_) ::close(rule.second.fd);
        rules_.clear();
        if (host_ >= 0) {
            ::close(host_);
            vhandset::record(kRecordKind, "host disconnected");
        }
        host_ = -1;
        hostBroken_ = false;
        online_ = false;
        inbox_.clear();
    }

    // Sends one message whole, repeating after short writes. With slow_ms set the daemon sleeps
    // before each message, which delays all streams alike. Without a usable host the message is
    // dropped silently.
    void send(uint32_t cmd, uint32_t arg0, uint32_t arg1, const std::string& data = std::string()) {
        if (host_ < 0 || hostBroken_) return;
        if (settings_.slowMs > 0) ::usleep(static_cast<useconds_t>(settings_.slowMs) * 1000);
        std::string bytes = encode(Message{cmd, arg0, arg1, data});
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(host_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Only marks the connection. Dropping it here would free streams that the callers
                // still hold pointers to.
                hostBroken_ = true;
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // Adds what arrived to the inbox and handles every complete message in it; a partial one stays
    // for the next read. End of stream and a malformed message both drop the host.
    void readHost() {
        char buf[kReadChunk];
        ssize_t n = ::recv(host_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) return;
        if (n <= 0) {
            dropHost();
            return;
        }
        inbox_.append(buf, static_cast<size_t>(n));
        Message m;
        for (;;) {
            Parse p = takeMessage(&inbox_, &m);
            if (p == Parse::Need) return;
            if (p == Parse::Bad) {
                vhandset::record(kRecordKind, "bad message from the host");
                dropHost();
                return;
            }
            handle(m);
            // The message may have ended the connection, by a count-triggered unplug for instance;
            // the inbox is then empty or no longer matters.
            if (host_ < 0 || hostBroken_) return;
        }
    }

    std::string banner() {
        char model[PROPERTY_VALUE_MAX], name[PROPERTY_VALUE_MAX], device[PROPERTY_VALUE_MAX];
        property_get("ro.product.model", model, "");
        property_get("ro.product.name", name, "");
        property_get("ro.product.device", device, "");
        return std::string("device::ro.product.name=") + name + ";ro.product.model=" + model +
               ";ro.product.device=" + device + ";features=" + kFeatures;
    }

    // Each request carries a new random token, so a signature made for an earlier one does not fit
    // the next.
    void askAuth() {
        std::string token(AUTH_TOKEN_SIZE, '\0');
        std::random_device rd;
        for (char& c : token) c = static_cast<char>(rd());
        send(A_AUTH, AUTH_TOKEN, 0, token);
    }

    // Dispatches one message. For stream messages arg0 is the host's identifier and arg1 this
    // side's, which is the key in streams_.
    void handle(const Message& m) {
        if (m.command == A_CNXN) {
            if (m.data.size() > MAX_HANDSHAKE_PAYLOAD) return dropHost();
            // The lower bound of 1 matters to queue, which steps by this value and would never
            // finish with 0.
            hostMax_ = std::min(MAX_PAYLOAD, std::max<uint32_t>(m.arg1, 1));
            // A repeated CNXN starts the session over, so streams from before it end here.
            streams_.clear();
            if (settings_.authRequired) {
                vhandset::record(kRecordKind, "asked the host to authorise");
                return askAuth();
            }
            online_ = true;
            vhandset::record(kRecordKind, "online");
            return send(A_CNXN, A_VERSION, MAX_PAYLOAD, banner());
        }
        if (m.command == A_AUTH) {
            // Nobody at this handset accepts the PC's key: every signature is refused again.
            if (m.arg0 == AUTH_SIGNATURE) return askAuth();
            if (m.arg0 == AUTH_RSAPUBLICKEY) vhandset::record(kRecordKind, "key offered, not accepted");
            return;
        }
        // Before the handshake is complete everything but CNXN and AUTH is ignored, so with auth
        // required no stream can be opened.
        if (!online_) return;
        // Going through c_str() cuts the service name at its terminating zero byte.
        if (m.command == A_OPEN) return open(m.arg0, std::string(m.data.c_str()));
        auto it = streams_.find(m.arg1);
        if (it == streams_.end()) {
            // A write to a stream that is gone is answered with its close; duplicates of CLSE are ignored.
            if (m.command == A_WRTE) send(A_CLSE, 0, m.arg0);
            return;
        }
        Stream* s = it->second.get();
        if (m.command == A_OKAY) {
            // Until now pump held everything back for want of the host's identifier.
            if (s->remote == 0) s->remote = m.arg0;  // the host accepted the stream this side opened
            s->awaitingOkay = false;
            pump(s);
        } else if (m.command == A_CLSE) {
            vhandset::record(kRecordKind, "stream %u closed by the host", s->local);
            // Erasing is enough: the destructor kills a shell that still runs and closes the
            // descriptors.
            streams_.erase(it);
        } else if (m.command == A_WRTE) {
            received(s, m.data);
        }
    }

    // --- streams ---

    Stream* newStream(Kind kind, uint32_t remote) {
        // The map holds streams by pointer, so a Stream* stays good while others come and go,
        // until its own entry is erased.
        auto s = std::make_unique<Stream>();
        s->kind = kind;
        s->local = nextId_++;
        s->remote = remote;
        Stream* raw = s.get();
        streams_[raw->local] = std::move(s);
        return raw;
    }

    // Cuts data into pieces the host accepts: with hostMax_ 4096, 10000 bytes become 4096, 4096
    // and 1808. Only the first can go out now, the others one by one as OKAYs arrive.
    void queue(Stream* s, const std::string& data) {
        for (size_t at = 0; at < data.size(); at += hostMax_) s->out.push_back(data.substr(at, hostMax_));
        pump(s);
    }

    // Asks for the close once the output is gone. With nothing queued or unacknowledged the stream
    // is freed inside this call, so callers return straight after it.
    void finish(Stream* s) {
        s->closeWhenSent = true;
        pump(s);
    }

    // Sends the next piece once the host has taken the one before; closes when all went out.
    void pump(Stream* s) {
        if (s->awaitingOkay || s->remote == 0) return;
        if (!s->out.empty()) {
            std::string piece = std::move(s->out.front());
            s->out.pop_front();
            s->awaitingOkay = true;
            send(A_WRTE, s->local, s->remote, piece);
            return;
        }
        if (s->closeWhenSent) {
            send(A_CLSE, s->local, s->remote);
            // Here s is destroyed; neither this function nor its callers may touch it afterwards.
            streams_.erase(s->local);
        }
    }

    // Starts the service the host names. An accepted one gets its OKAY before any data, because
    // the OKAY tells the host this side's identifier.
    void open(uint32_t remote, const std::string& service) {
        vhandset::record(kRecordKind, "open %s", service.c_str());
        if (service.compare(0, 6, "shell:") == 0) return openShell(remote, service.substr(6), false);
        if (service.compare(0, 6, "shell,") == 0) {
            size_t colon = service.find(':');
            std::string options = service.substr(6, colon == std::string::npos ? std::string::npos : colon - 6);
            // Commas around both sides make the match a whole option: shell,v2,raw:ls has the
            // options "v2,raw", and ",v2," is found in ",v2,raw,".
            bool v2 = ("," + options + ",").find(",v2,") != std::string::npos;
            return openShell(remote, colon == std::string::npos ? "" : service.substr(colon + 1), v2);
        }
        if (service == "sync:") {
            Stream* s = newStream(Kind::Sync, remote);
            return send(A_OKAY, s->local, remote);
        }
        if (service.compare(0, std::strlen(kReversePrefix), kReversePrefix) == 0) {
            // The answer is complete at once, so it is queued and the stream told to close behind
            // it.
            Stream* s = newStream(Kind::Reply, remote);
            send(A_OKAY, s->local, remote);
            queue(s, reverse(service.substr(std::strlen(kReversePrefix))));
            return finish(s);
        }
        // A first argument of 0 says that no stream was made on this side.
        send(A_CLSE, 0, remote);  // a service this handset does not offer
    }

    // Output of a shell or the agent's bytes, read only while the host has taken everything before.
    void readLocal(uint32_t id, int which) {
        // Looked up again because a handler earlier in the same pass may have ended the stream.
        auto it = streams_.find(id);
        if (it == streams_.end()) return;
        Stream* s = it->second.get();
        // A reference, so that the -1 stored below reaches the stream itself and watch stops
        // polling a closed descriptor.
        int& fd = s->kind == Kind::Reverse ? s->fd : which == 1 ? s->stdoutFd : s->stderrFd;
        // A v2 packet puts a header in front of the bytes, so that much less is read to let the
        // packet fit in one message.
        std::string buf(std::min<size_t>(kReadChunk, hostMax_ - (s->v2 ? SHELL_HEADER_SIZE : 0)), '\0');
        ssize_t n = ::read(fd, &buf[0], buf.size());
        if (n < 0 && errno == EINTR) return;
        if (n > 0) {
            buf.resize(static_cast<size_t>(n));
            return queue(s, s->v2 ? shellPacket(which == 2 ? SHELL_STDERR : SHELL_STDOUT, buf) : buf);
        }
        ::close(fd);
        fd = -1;
        if (s->kind == Kind::Reverse) {
            vhandset::record(kRecordKind, "agent connection %u ended", s->local);
            return finish(s);
        }
        // The shell counts as finished only when both outputs have ended. For v1 stderrFd is -1
        // from the start, so stdout alone decides.
        if (s->stdoutFd < 0 && s->stderrFd < 0) shellDone(s);
    }

    // Takes one write from the host, passes it on by kind and then acknowledges it, which lets the
    // host send the next one.
    void received(Stream* s, const std::string& data) {
        if (s->kind == Kind::Reverse) {
            ++requests_;
            // With unplug_after_requests 3 the first two writes reach the agent; the third is
            // neither delivered nor acknowledged. unplug frees s, hence the immediate return.
            if (!unplugDone_ && settings_.unplugAfterRequests > 0 && requests_ >= settings_.unplugAfterRequests) {
                unplugDone_ = true;  // the request is lost with the cable
                return unplug("after requests");
            }
            writeAll(s->fd, data.data(), data.size());
        } else if (s->kind == Kind::Shell) {
            shellInput(s, data);
        } else if (s->kind == Kind::Sync) {
            s->requests += data;
        }
        // Sync data is acknowledged before it is handled, so the OKAY goes out ahead of any reply
        // and the close that sync may send. The identifiers are copied so that the stream can be
        // looked up again after the send.
        uint32_t local = s->local, remote = s->remote;
        send(A_OKAY, local, remote);
        auto it = streams_.find(local);
        if (it != streams_.end() && it->second->kind == Kind::Sync) sync(it->second.get());
    }

    // --- shell ---

    void openShell(uint32_t remote, const std::string& line, bool v2) {
        Stream* s = newStream(Kind::Shell, remote);
        s->v2 = v2;
        // Sent before the command is looked at, so even a usage error arrives as output and an
        // exit code on an open stream.
        send(A_OKAY, s->local, remote);
        std::vector<std::string> words = commandWords(line);
        if (words.empty()) {
            // No terminal here: an interactive shell is not offered.
            shellOutput(s, SHELL_STDERR, "virelkan-adbd: no interactive shell; give a command\n");
            return shellExit(s, 1);
        }
        // Answered here without starting a process. An unset property prints an empty line and
        // still exits with 0.
        if (words[0] == "getprop") {
            if (words.size() != 2) {
                shellOutput(s, SHELL_STDERR, "usage: getprop NAME\n");
                return shellExit(s, 1);
            }
            char value[PROPERTY_VALUE_MAX];
            property_get(words[1].c_str(), value, "");
            shellOutput(s, SHELL_STDOUT, std::string(value) + "\n");
            return shellExit(s, 0);
        }
        if (words[0] == "kill") return killCommand(s, words);
        // "CMD &", and "CMD & echo $!" that says which process it is.
        bool sayPid = words.size() > 3 && words[words.size() - 3] == "&" && words[words.size() - 2] == "echo" &&
                      words.back() == "$!";
        // Drops echo and $! but keeps the "&" for the next test: logcat & echo $! becomes logcat
        // &, and then logcat.
        if (sayPid) words.resize(words.size() - 2);
        bool detached = words.back() == "&";
        if (detached) words.pop_back();
        std::string command;
        for (const auto& w : words) command += (command.empty() ? "" : " ") + w;
        if (detached) {
            // A daemon started from the shell: its own session, nothing to read, the shell done.
            // Exec'd, so that the process the shell names is the daemon itself.
            pid_t pid = spawn(vhandset::shellCommandLine(("exec " + command).c_str()), true, nullptr, nullptr, nullptr, v2);
            // From here on reapBackground, kill and the end of run look after the process; the
            // stream never gets its pid and so does not kill it when it closes.
            if (pid > 0) background_.insert(pid);
            vhandset::record(kRecordKind, "started %s", command.c_str());
            if (pid > 0 && sayPid) shellOutput(s, SHELL_STDOUT, std::to_string(pid) + "\n");
            return shellExit(s, pid > 0 ? 0 : 127);
        }
        std::string host = vhandset::shellCommandLine(command.c_str());
        // Returns without waiting. The output arrives through watch and readLocal, and the exit
        // code follows when the pipes end. v1 passes no place for stderr, which merges it into
        // stdout.
        s->pid = spawn(host, false, &s->in, &s->stdoutFd, v2 ? &s->stderrFd : nullptr, v2);
        if (s->pid < 0) {
            shellOutput(s, SHELL_STDERR, std::string("virelkan-adbd: cannot run the shell: ") + std::strerror(errno) + "\n");
            shellExit(s, 127);
        }
    }

    // kill [-SIGNAL] PID...: signals reach only the daemons this shell started (a handset's
    // processes are its own), as a handset's kill would, with its "No such process" for others.
    void killCommand(Stream* s, const std::vector<std::string>& words) {
        int sig = SIGTERM;
        size_t first = 1;
        if (words.size() > 1 && words[1].size() > 1 && words[1][0] == '-') {
            sig = signalNumber(words[1].substr(1));
            first = 2;
        }
        if (sig < 0 || first >= words.size()) {
            shellOutput(s, SHELL_STDERR, "usage: kill [-SIGNAL] PID...\n");
            return shellExit(s, 1);
        }
        // Clears out finished daemons first, so that their numbers are reported as unknown instead
        // of being signalled.
        reapBackground();
        int failed = 0;
        for (size_t i = first; i < words.size(); ++i) {
            char* end = nullptr;
            long pid = std::strtol(words[i].c_str(), &end, 10);
            // Takes only a whole positive number found in background_. Zero and negative numbers,
            // which would address process groups, are refused, and the other words are still tried
            // after a failure.
            if (*end != '\0' || pid <= 0 || background_.count(static_cast<pid_t>(pid)) == 0 ||
                ::kill(static_cast<pid_t>(pid), sig) != 0) {
                shellOutput(s, SHELL_STDERR, "kill: " + words[i] + ": No such process\n");
                ++failed;
                continue;
            }
            // Signal 0 only asks whether the process exists, so it is not recorded.
            if (sig != 0) vhandset::record(kRecordKind, "signal %s to %ld", sigabbrev_np(sig), pid);
        }
        shellExit(s, failed ? 1 : 0);
    }

    // A signal given by number or by name, with or without SIG; -1 for none known.
    static int signalNumber(const std::string& name) {
        char* end = nullptr;
        long n = std::strtol(name.c_str(), &end, 10);
        // A number counts only when the whole word is one. The range starts at 0, which kill uses
        // as a test for existence.
        if (!name.empty() && *end == '\0') return n >= 0 && n < NSIG ? static_cast<int>(n) : -1;
        // Table names have no prefix: SIGTERM and TERM both end up as TERM and give 15. The
        // comparison is case-sensitive.
        std::string bare = name.compare(0, 3, "SIG") == 0 ? name.substr(3) : name;
        for (int sig = 1; sig < NSIG; ++sig)
            if (const char* abbrev = sigabbrev_np(sig); abbrev && bare == abbrev) return sig;
        return -1;
    }

    // Daemons that ended are reaped, so that a kill never reaches one that is gone (or its number used again).
    void reapBackground() {
        // waitpid gives 0 only for a child still running. Anything else, an error included,
        // removes the entry.
        for (auto it = background_.begin(); it != background_.end();)
            it = ::waitpid(*it, nullptr, WNOHANG) != 0 ? background_.erase(it) : std::next(it);
    }

    // Runs host through /bin/sh -c in a process group of its own (so that a close ends all of it).
    pid_t spawn(const std::string& host, bool detached, int* in, int* out, int* err, bool v2) {
        // -1 marks an end that was never made, so the closing loops below serve the detached case
        // and the one without a stderr pipe as well.
        int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // A detached daemon keeps none of the stream's pipes, so the shell's stream can end while
        // it runs on. The output pointers are not touched in this case and may be null.
        if (detached) {
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        } else {
            if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0 || (err && ::pipe2(errPipe, O_CLOEXEC) != 0))
                return -1;
            posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
            posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
            // Without a separate pipe, error output goes into the stdout pipe in the order it is
            // written.
            posix_spawn_file_actions_adddup2(&actions, err ? errPipe[1] : outPipe[1], 2);
        }
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t defaults;
        sigemptyset(&defaults);
        // main ignores SIGPIPE, and an ignored signal stays ignored across exec. Restoring the
        // default lets commands in a pipeline end when their reader goes.
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        // 0 makes the child the leader of a new group numbered like its pid, which is what
        // kill(-pid) in the destructor needs. A detached child gets a session instead, and that
        // makes it a group leader too.
        posix_spawnattr_setpgroup(&attr, 0);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | (detached ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setflags(&attr, flags);
        char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(host.c_str()), nullptr};
        pid_t pid;
        int rc = ::posix_spawn(&pid, kShell, &actions, &attr, argv, environ);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&actions);
        // The child has its own copies. If the daemon kept the write ends open, reading the output
        // would never reach its end and shellDone would not run.
        for (int f : {inPipe[0], outPipe[1], errPipe[1]})
            if (f >= 0) ::close(f);
        if (rc != 0) {
            for (int f : {inPipe[1], outPipe[0], errPipe[0]})
                if (f >= 0) ::close(f);
            // posix_spawn returns its error instead of setting errno, while openShell reads errno
            // for its message.
            errno = rc;
            return -1;
        }
        if (!detached) {
            *in = inPipe[1];
            *out = outPipe[0];
            if (err) *err = errPipe[0];
        }
        (void)v2;
        return pid;
    }

    void shellOutput(Stream* s, ShellPacket id, const std::string& text) {
        queue(s, s->v2 ? shellPacket(id, text) : text);
    }

    // Only v2 has a packet for the exit code; a v1 stream just closes. The code is cut to one
    // byte, and finish may free s.
    void shellExit(Stream* s, int code) {
        if (s->v2) queue(s, shellPacket(SHELL_EXIT, std::string(1, static_cast<char>(code & 0xff))));
        finish(s);
    }

    // Called when the shell's outputs have ended. Collects its status, so that no zombie is left,
    // and passes it on as the exit code.
    void shellDone(Stream* s) {
        int status = 0;
        while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
        }
        s->pid = -1;
        // A shell killed by a signal reports 128 plus its number, as shells do: SIGKILL, 9, gives
        // 137.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        shellExit(s, code);
    }

    // v1 input is the raw bytes. v2 input is a run of packets, each with an identifier byte, a
    // four-byte length and that many bytes.
    void shellInput(Stream* s, const std::string& data) {
        if (!s->v2) {
            if (s->in >= 0) writeAll(s->in, data.data(), data.size());
            return;
        }
        s->packets += data;
        while (s->packets.size() >= SHELL_HEADER_SIZE) {
            uint32_t len = le32(s->packets.data() + 1);
            // The packet is incomplete: it stays in the buffer until a later write brings the
            // rest.
            if (s->packets.size() < SHELL_HEADER_SIZE + len) return;
            uint8_t id = static_cast<uint8_t>(s->packets[0]);
            if (id == SHELL_STDIN && s->in >= 0) writeAll(s->in, s->packets.data() + SHELL_HEADER_SIZE, len);
            if (id == SHELL_CLOSE_STDIN && s->in >= 0) {
                ::close(s->in);
                // Closing the pipe is how a command such as cat sees the end of its input; the -1
                // makes later stdin packets have no effect.
                s->in = -1;
            }
            s->packets.erase(0, SHELL_HEADER_SIZE + len);
        }
    }

    // --- reverse rules ---

    // The answer of a reverse: service: a status, or for list-forward the list.
    std::string reverse(const std::string& request) {
        if (request == "list-forward") {
            std::string list;
            for (const auto& rule : rules_) list += "(reverse) localabstract:" + rule.first + " tcp:" + rule.second.port + "\n";
            // The list is preceded by its length in four hex digits: the one rule demo to 8080
            // gives a line of 38 bytes, newline included, and so the prefix 0026.
            char len[20];
            std::snprintf(len, sizeof len, "%04zx", list.size());
            return len + list;
        }
        if (request == "killforward-all") {
            for (auto& rule : rules_) ::close(rule.second.fd);
            rules_.clear();
            vhandset::record(kRecordKind, "reverse rules removed");
            return hostStatus("");
        }
        const std::string kill = "killforward:";
        if (request.compare(0, kill.size(), kill) == 0) {
            std::string local = request.substr(kill.size());
            // A name without the localabstract: prefix becomes empty and is answered as not found.
            std::string name = local.compare(0, std::strlen(kLocalAbstract), kLocalAbstract) == 0
                                   ? local.substr(std::strlen(kLocalAbstract))
                                   : std::string();
            auto it = rules_.find(name);
            if (name.empty() || it == rules_.end()) return hostStatus("listener '" + local + "' not found");
            ::close(it->second.fd);
            rules_.erase(it);
            vhandset::record(kRecordKind, "reverse removed %s", name.c_str());
            return hostStatus("");
        }
        std::string rule = request;
        const std::string forward = "forward:", norebind = "norebind:";
        if (rule.compare(0, forward.size(), forward) != 0) return hostStatus("unknown reverse request: " + request);
        rule = rule.substr(forward.size());
        // forward:norebind:localabstract:demo;tcp:8080 asks for a new rule only; without norebind:
        // an existing rule for the name gets the new port.
        bool noRebind = rule.compare(0, norebind.size(), norebind) == 0;
        if (noRebind) rule = rule.substr(norebind.size());
        size_t semi = rule.find(';');
        std::string local = rule.substr(0, semi), remote = semi == std::string::npos ? "" : rule.substr(semi + 1);
        if (local.compare(0, std::strlen(kLocalAbstract), kLocalAbstract) != 0 ||
            remote.compare(0, std::strlen(kTcp), kTcp) != 0)
            return hostStatus("only localabstract:NAME;tcp:PORT is offered here");
        std::string name = local.substr(std::strlen(kLocalAbstract)), port = remote.substr(std::strlen(kTcp));
        char* end = nullptr;
        long p = std::strtol(port.c_str(), &end, 10);
        // The whole text after tcp: must be a number from 1 to 65535, so a port of 0, asking the
        // host to choose one, is refused.
        if (name.empty() || port.empty() || *end != '\0' || p < 1 || p > 65535) return hostStatus("bad reverse rule: " + rule);
        auto it = rules_.find(name);
        if (it != rules_.end()) {
            if (noRebind) return hostStatus("cannot rebind existing socket");
            // The listening socket stays as it is. Agents that connect later go to the new port,
            // while streams already open keep the old one.
            it->second.port = port;
        } else {
            // The socket is bound under the scoped name, but rules_ is keyed by the name the host
            // used, which is also the one it lists and removes.
            int fd = listenAbstract(vhandset::scopedSocketName(name.c_str()));
            if (fd < 0) return hostStatus("cannot bind listener: " + std::string(std::strerror(errno)));
            rules_[name] = ReverseRule{fd, port};
        }
        vhandset::record(kRecordKind, "reverse %s tcp:%s", name.c_str(), port.c_str());
        return hostStatus("");
    }

    static int listenAbstract(const std::string& name) {
        struct sockaddr_un addr {};
        addr.sun_family = AF_UNIX;
        // One byte of sun_path goes to the leading zero that marks an abstract name, so on Linux
        // 107 of its 108 bytes are left for the name.
        if (name.size() + 1 > sizeof addr.sun_path) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        // In an abstract name every byte within the length counts. Passing the whole structure
        // would bind a name padded with zeros, which an agent using the exact length would not
        // find.
        socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size());
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));  // closed keeping errno on a failure
        if (fd.get() < 0) return -1;
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd.get(), 4) != 0) return -1;
        return fd.release();
    }

    // The agent connected to a reversed name: a stream to the host's tcp:PORT carries it.
    void acceptAgent(const std::string& name) {
        auto rule = rules_.find(name);
        if (rule == rules_.end()) return;
        int fd = ::accept4(rule->second.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // The remote identifier 0 keeps the agent's bytes unread until the host accepts with an
        // OKAY. If it answers with CLSE instead, the stream is erased and the agent sees its
        // connection close.
        Stream* s = newStream(Kind::Reverse, 0);
        s->fd = fd;
        vhandset::record(kRecordKind, "agent connection %u to tcp:%s", s->local, rule->second.port.c_str());
        send(A_OPEN, s->local, 0, kTcp + rule->second.port + std::string(1, '\0'));
    }

    // --- sync ---

    void syncReply(Stream* s, uint32_t id, uint32_t value, const std::string& bytes = std::string()) {
        queue(s, syncPacket(id, value, bytes));
    }

    // Reports a failure without closing the stream: after a failed push the host may send further
    // requests. Callers that give up call finish themselves.
    void syncFail(Stream* s, const std::string& why) {
        vhandset::record(kRecordKind, "sync failed: %s", why.c_str());
        syncReply(s, ID_FAIL, static_cast<uint32_t>(why.size()), why);
    }

    // Handles every complete request gathered so far. Each starts with a four-byte identifier and
    // a four-byte number, which is the length of what follows except for DONE and QUIT.
    void sync(Stream* s) {
        uint32_t local = s->local;
        while (streams_.count(local) && s->requests.size() >= SYNC_HEADER_SIZE) {
            uint32_t id = le32(s->requests.data()), len = le32(s->requests.data() + 4);
            bool data = s->sending && id == ID_DATA;
            // Checked before waiting for the body, so an oversized length ends the stream at once
            // instead of letting the buffer grow. File data and paths have separate limits.
            if ((data && len > SYNC_MAX_DATA) || (!data && id != ID_DONE && id != ID_QUIT && len > SYNC_MAX_PATH)) {
                syncFail(s, "request too long");
                s->requests.clear();
                return finish(s);
            }
            size_t body = (id == ID_DONE || id == ID_QUIT) ? 0 : len;
            // The body is not complete yet; header and all stay in the buffer until the next
            // write.
            if (s->requests.size() < SYNC_HEADER_SIZE + body) return;
            std::string arg = s->requests.substr(SYNC_HEADER_SIZE, body);
            s->requests.erase(0, SYNC_HEADER_SIZE + body);
            if (s->sending && id == ID_DATA) {
                // After a failure the data is still consumed but dropped, which keeps the requests
                // in step until DONE, where the host gets its answer.
                if (s->file >= 0 && !s->sendFailed) {
                    size_t done = 0;
                    while (done < arg.size()) {
                        ssize_t n = ::write(s->file, arg.data() + done, arg.size() - done);
                        if (n < 0 && errno == EINTR) continue;
                        if (n <= 0) {
                            s->sendFailed = true;
                            break;
                        }
                        done += static_cast<size_t>(n);
                    }
                    s->sent += arg.size();
                }
            } else if (s->sending && id == ID_DONE) {
                s->sending = false;
                // The push succeeds only if the file was opened, every write went through and the
                // final mode could be set. The mode comes last, and fchmod is not narrowed by the
                // umask.
                bool ok = s->file >= 0 && !s->sendFailed && ::fchmod(s->file, s->sendMode) == 0;
                if (s->file >= 0) ::close(s->file);
                s->file = -1;
                if (!ok) {
                    syncFail(s, "cannot write " + s->sendPath);
                } else {
                    vhandset::record(kRecordKind, "pushed %s %llu bytes", s->sendPath.c_str(),
                                     static_cast<unsigned long long>(s->sent));
                    syncReply(s, ID_OKAY, 0);
                }
            } else if (id == ID_STAT && !s->sending) {
                syncStat(s, arg);
            } else if (id == ID_SEND && !s->sending) {
                syncSend(s, arg);
            } else if (id == ID_QUIT) {
                return finish(s);
            } else {
                // Covers an unknown identifier, DATA or DONE outside a push, and STAT or SEND in
                // the middle of one. The rest of the input is dropped.
                syncFail(s, "sync request not offered here");
                s->requests.clear();
                return finish(s);
            }
        }
    }

    // Answers with mode, size and modification time. A path that cannot be resolved or does not
    // exist gives three zeros and no failure, so a mode of 0 is what says it is missing.
    void syncStat(Stream* s, const std::string& path) {
        std::string host;
        struct ::stat st {};
        bool found = vhandset::resolvePath(path.c_str(), true, &host) && ::stat(host.c_str(), &st) == 0;
        std::string reply;
        putLe32(&reply, found ? static_cast<uint32_t>(st.st_mode) : 0);
        putLe32(&reply, found ? static_cast<uint32_t>(st.st_size) : 0);
        putLe32(&reply, found ? static_cast<uint32_t>(st.st_mtime) : 0);
        // The mode takes the place of the number in the packet's header, and the other two fields
        // follow as its bytes.
        queue(s, syncPacket(ID_STAT, le32(reply.data()), reply.substr(4)));
    }

    void syncSend(Stream* s, const std::string& arg) {
        // The last comma separates the mode, so a path may contain commas: /data/a,b,33261 gives
        // /data/a,b and 33261, octal 100755, of which 0755 is kept below. Without a comma the mode
        // is 0644.
        size_t comma = arg.rfind(',');
        std::string path = arg.substr(0, comma);
        long mode = comma == std::string::npos ? 0644 : std::strtol(arg.c_str() + comma + 1, nullptr, 10);
        // Set before the path is resolved: when that fails, the DATA already on its way is still
        // recognised, and the failure is sent in answer to DONE.
        s->sending = true;
        s->sendFailed = false;
        s->sent = 0;
        s->sendPath = path;
        // Its permissions, never set-user-id, set-group-id or sticky: this daemon runs on the PC,
        // perhaps as root, and takes a push from whoever reaches its port.
        s->sendMode = static_cast<mode_t>(mode & 0777);
        std::string host, handset;
        if (!vhandset::resolvePath(path.c_str(), true, &host, &handset)) {
            s->sendFailed = true;
            return;
        }
        // Creates the parent from the handset's path, not the host's: for /data/local/tmp/x that
        // is /data/local/tmp.
        vhandset::makeDirs(handset.substr(0, handset.rfind('/')).c_str());
        ::unlink(host.c_str());  // a running program is replaced, not written over
        // Readable and writable by the owner alone while the data arrives; the requested mode
        // follows at DONE.
        s->file = ::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (s->file < 0) s->sendFailed = true;
    }
};

// Does nothing but set the flag; the cleanup happens in run, outside the signal handler.
void onStop(int) { sStop = 1; }

// Prints to stderr, which keeps stdout for the line with the port. Returns 2 so that main can pass
// it on as the exit code of a bad command line; --help ignores it and gives 0.
int usage(const char* why) {
    std::fprintf(stderr,
                 "virelkan-adbd: %s\n"
                 "usage: virelkan-adbd [--port PORT]\n"
                 "  The virtual handset's adb daemon on 127.0.0.1:PORT (default: a free port, printed on the first\n"
                 "  line). VIRELKAN_ROOT names the handset, VIRELKAN_SOCKET_SCOPE scopes its sockets; the PC's\n"
                 "  adb client reaches it with: adb connect 127.0.0.1:PORT\n",
                 why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 0;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--port") && i + 1 < argc) {
            char* end = nullptr;
            port = std::strtol(argv[++i], &end, 10);
            // Also guarantees that the cast to uint16_t below loses nothing. 0 leaves the choice
            // of port to the kernel.
            if (*end != '\0' || port < 0 || port > 65535) return usage("--port takes 0 to 65535");
        } else if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            usage("the device side of adb for a virtual handset");
            return 0;
        } else {
            return usage("unknown option");
        }
    }
    // A host or a command that goes away must show up as a failed write, not end the daemon.
    std::signal(SIGPIPE, SIG_IGN);
    // The flags stay zero, so a signal interrupts poll with EINTR and the loop sees sStop without
    // waiting out its time.
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    Daemon daemon(static_cast<uint16_t>(port));
    if (!daemon.listenHost()) return 1;
    vhandset::record(kRecordKind, "listening");
    // Printed only after the bind, so that the port is the real one even when 0 was asked for and
    // a client can connect as soon as it reads the line.
    std::printf("virelkan-adbd: listening on 127.0.0.1:%u\n", daemon.port());
    // Output into a pipe is held back in a buffer, so without this a program waiting for the port
    // would not see it while the daemon runs.
    std::fflush(stdout);
    return daemon.run();
}
