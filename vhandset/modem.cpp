// The modem stand-in: each open of a channel node gives one end of a socketpair; a responder
// thread on the other end answers command lines as the channel's setting says.
#include "vhandset/modem.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "vhandset/handset.h"

namespace vhandset {
namespace {

constexpr const char* kChannelPrefix = "/dev/CHNPTY";
constexpr const char* kSettingsDir = "/virtual/modem/";
constexpr const char* kRecordKind = "modem";
constexpr const char* kSimQuery = "AT+EUICC?";
constexpr const char* kUnknownReply = "ERROR\r\n";
constexpr size_t kReadChunk = 256;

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

bool writeAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Answers one command line; false when the modem hung up.
bool answer(int fd, const std::string& node, const std::string& line) {
    std::string setting;
    if (!readFile((kSettingsDir + node).c_str(), &setting)) return true;  // no setting: silent
    size_t eol = setting.find('\n');
    std::string mode = setting.substr(0, eol);
    if (mode == "hangup") {
        record(kRecordKind, "%s hung up", node.c_str());
        return false;
    }
    if (mode != "reply") return true;
    std::string command = line.substr(0, line.find_first_of("\r\n"));
    writeAll(fd, command == kSimQuery ? (eol == std::string::npos ? "" : setting.substr(eol + 1))
                                      : std::string(kUnknownReply));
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
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        std::string path(handsetPath);
        std::string node = path.substr(path.rfind('/') + 1);
        record(kRecordKind, "%s opened", node.c_str());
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

bool setModemReply(const std::string& node, const std::string& reply) {
    return writeSetting(node, "reply\n" + reply);
}
bool setModemSilent(const std::string& node) { return writeSetting(node, "silent\n"); }
bool setModemHangup(const std::string& node) { return writeSetting(node, "hangup\n"); }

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
