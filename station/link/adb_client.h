// Debian's adb client as the station runs it: one command at a time with a time-out, against the
// adb server of the station's choice; the station never ends a server (it may not be its own).
#pragma once
#include <string>
#include <sys/types.h>
#include <vector>

namespace station {

constexpr const char* ADB_PROGRAM = "adb";
constexpr const char* ADB_INSTALL_HINT = "install Debian's adb client with: sudo apt-get install adb";

struct AdbRun {
    int status = -1;      // the client's exit code; -1 when it could not run or did not end in time
    std::string output;   // what it printed, standard output and error together
    bool ran = false;     // false: no adb client could be started
    // What it printed without the line end (and spaces) after it, as a message quotes it.
    std::string printed() const;
};

// Runs argv[0] (found on PATH) with the rest, ending it after timeoutMs (and the processes it
// started in its group).
AdbRun runProgram(const std::vector<std::string>& argv, int timeoutMs);
// Starts argv in a process group of its own; the descriptor its output (and errors) come out of,
// -1 when it cannot start. endReading ends the group and closes the descriptor.
int startReading(const std::vector<std::string>& argv, pid_t* pid);
void endReading(pid_t pid, int fd);

class AdbClient {
public:
    // serverPort 0: the client's own default (ANDROID_ADB_SERVER_PORT, else 5037).
    explicit AdbClient(int serverPort = 0) : serverPort_(serverPort) {}
    // False with a message saying how to install the client when there is none.
    bool available(std::string* why) const;
    AdbRun run(const std::vector<std::string>& args, int timeoutMs) const;
    // The same for one handset: adb -s SERIAL ARGS.
    AdbRun on(const std::string& serial, const std::vector<std::string>& args, int timeoutMs) const;
    int serverPort() const { return serverPort_; }
    // The whole command line: adb [-P PORT] [-s SERIAL] ARGS (serial "" for none).
    std::vector<std::string> command(const std::string& serial, const std::vector<std::string>& args) const;
    // The server port from --adb-server-port (given > 0) or ANDROID_ADB_SERVER_PORT; 0 when neither.
    static int serverPortFrom(int given);

    // State of one handset as `adb devices` lists it ("device", "offline", "unauthorized", ...);
    // "" when it is not listed.
    std::string state(const std::string& serial, int timeoutMs) const;
    struct Device {
        std::string serial, state, model;
    };
    std::vector<Device> devices(int timeoutMs) const;

private:
    int serverPort_;
};

// The lines of `adb devices -l`, parsed: serial, state and the model: field (spaces as "_").
std::vector<AdbClient::Device> parseDevices(const std::string& listing);

}  // namespace station
