// The modem stand-in: each open of a channel node gives one end of a socketpair; a responder
// thread on the other end answers command lines as the channel's setting says.
#include "vhandset/modem.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <chrono>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vhandset/handset.h"
#include "vhandset/settings.h"

namespace vhandset {
namespace {

constexpr const char* kChannelPrefix = "/dev/CHNPTY";
constexpr const char* kSettingsDir = "/virtual/modem/";
constexpr const char* kRecordKind = "modem";
constexpr const char* kSimQuery = "AT+EUICC?";
constexpr const char* kUnknownReply = "ERROR\r\n";
constexpr size_t kReadChunk = 256;
constexpr int kDefaultGapMs = 50;
constexpr long long kMaxGapMs = 10 * 1000;
constexpr long long kMaxSplit = 4096;

// A channel's setting: the first line of virtual/modem/<node> is the mode and its options, the
// rest (for "reply") the answer's bytes.
struct Setting {
    std::string mode;         // reply, silent, hangup, write_fails, read_fails; "" without a file
    bool echo = false;        // the command line comes back before the answer
    bool unsolicited = false; // the body's first line is sent at open, before any command
    std::string unsolicitedLine;
    size_t split = 0;         // the answer goes in two pieces, the first this long (0: one piece)
    int gapMs = kDefaultGapMs;  // the pause before each piece after the first
    std::string body;
};

Setting readSetting(const std::string& node) {
    Setting s;
    std::string file = kSettingsDir + node;
    std::string content;
    if (!readFile(file.c_str(), &content)) return s;
    size_t eol = content.find('\n');
    s.body = eol == std::string::npos ? "" : content.substr(eol + 1);
    std::vector<std::string> words;
    std::string head = content.substr(0, eol), w;
    for (size_t i = 0; i <= head.size(); ++i) {
        if (i == head.size() || head[i] == ' ' || head[i] == '\t' || head[i] == '\r') {
            if (!w.empty()) words.push_back(w);
            w.clear();
        } else {
            w += head[i];
        }
    }
    if (words.empty()) return s;
    s.mode = words[0];
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "echo") s.echo = true;
        else if (words[i] == "unsolicited") s.unsolicited = true;
        else if (words[i] == "split" && i + 1 < words.size())
            settingNumber(file.c_str(), 1, words[++i], "split", 1, kMaxSplit, &s.split);
        else if (words[i] == "gap_ms" && i + 1 < words.size())
            settingNumber(file.c_str(), 1, words[++i], "gap_ms", 0, kMaxGapMs, &s.gapMs);
        else
            settingError(file.c_str(), 1, "unknown option " + words[i]);
    }
    if (s.unsolicited) {
        size_t first = s.body.find('\n');
        first = first == std::string::npos ? s.body.size() : first + 1;
        s.unsolicitedLine = s.body.substr(0, first);
        s.body.erase(0, first);
    }
    return s;
}

std::string escaped(const std::string& bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c == '\\') out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The agent may have closed its end already (it judges the first piece alone): that costs a
// failed send, never a SIGPIPE for the process.
bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Answers one command line; false when the modem hung up.
bool answer(int fd, const std::string& node, const std::string& line) {
    Setting setting = readSetting(node);
    if (setting.mode == "hangup") {
        record(kRecordKind, "%s hung up", node.c_str());
        return false;
    }
    if (setting.mode != "reply") return true;  // silent, or no setting
    std::string command = line.substr(0, line.find_first_of("\r\n"));
    std::string reply = command == kSimQuery ? setting.body : std::string(kUnknownReply);
    std::vector<std::string> pieces;
    if (setting.echo) pieces.push_back(line);
    if (setting.split > 0 && setting.split < reply.size()) {
        pieces.push_back(reply.substr(0, setting.split));
        pieces.push_back(reply.substr(setting.split));
    } else {
        pieces.push_back(reply);
    }
    bool after = setting.unsolicited;  // the unsolicited line went first
    for (const auto& piece : pieces) {
        if (after && setting.gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(setting.gapMs));
        writeAll(fd, piece);
        after = true;
    }
    return true;
}

// The modem's end of one opened channel, until the agent closes its end or the modem hangs up.
void serve(int fd, std::string node) {
    std::string pending;
    char buf[kReadChunk];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (!pending.empty()) record(kRecordKind, "%s wrote %s", node.c_str(), escaped(pending).c_str());
            record(kRecordKind, "%s closed", node.c_str());
            break;
        }
        pending.append(buf, static_cast<size_t>(n));
        size_t end;
        bool open = true;
        // A command line ends at CR or LF; CR LF together end one line.
        while (open && (end = pending.find_first_of("\r\n")) != std::string::npos) {
            if (pending[end] == '\r' && end + 1 < pending.size() && pending[end + 1] == '\n') ++end;
            std::string line = pending.substr(0, end + 1);
            pending.erase(0, end + 1);
            record(kRecordKind, "%s wrote %s", node.c_str(), escaped(line).c_str());
            if (line.find_first_not_of("\r\n") != std::string::npos) open = answer(fd, node, line);
        }
        if (!open) break;
    }
    ::close(fd);
}

class ModemChannels : public Device {
public:
    int open(const char* handsetPath, const std::string& hostFile, int flags) override {
        struct ::stat st;
        if (::stat(hostFile.c_str(), &st) != 0) return -1;  // no such channel: ENOENT
        std::string path(handsetPath);
        std::string node = path.substr(path.rfind('/') + 1);
        Setting setting = readSetting(node);
        if (setting.mode == "write_fails" || setting.mode == "read_fails") {
            bool writes = setting.mode == "write_fails";
            record(kRecordKind, "%s opened", node.c_str());
            record(kRecordKind, "%s %s", node.c_str(), writes ? "write fails" : "read fails");
            return writes ? writeFailingFd() : readFailingFd();
        }
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        record(kRecordKind, "%s opened", node.c_str());
        if (setting.mode == "reply" && setting.unsolicited) writeAll(sv[1], setting.unsolicitedLine);
        std::thread(serve, sv[1], node).detach();
        return sv[0];
    }
};

ModemChannels sChannels;
const DeviceRegistrar sRegistrar(kChannelPrefix, &sChannels);

bool writeSetting(const std::string& node, const std::string& content) {
    return writeFile((kSettingsDir + node).c_str(), content);
}

}  // namespace

bool setModemReply(const std::string& node, const std::string& reply, const std::string& options) {
    return writeSetting(node, (options.empty() ? "reply" : "reply " + options) + "\n" + reply);
}
bool setModemSilent(const std::string& node) { return writeSetting(node, "silent\n"); }
bool setModemHangup(const std::string& node) { return writeSetting(node, "hangup\n"); }
bool setModemWriteFails(const std::string& node) { return writeSetting(node, "write_fails\n"); }
bool setModemReadFails(const std::string& node) { return writeSetting(node, "read_fails\n"); }

bool addModemChannel(const std::string& node) {
    std::string content;
    std::string path = "/dev/" + node;
    return readFile(path.c_str(), &content) || writeFile(path.c_str(), "");
}

bool removeModemChannel(const std::string& node) {
    return ::unlink(hostPath(("/dev/" + node).c_str()).c_str()) == 0 || errno == ENOENT;
}

std::vector<std::string> modemRecords() { return records(kRecordKind); }

}  // namespace vhandset
