// The agent --install puts on a handset reached over adb, started in the background there as init
// would start it. Nothing on the handset ends it, so the station does when its run ends, as it ends
// a virtual handset's agent; an agent the handset's init started is not the station's to end.
#pragma once
#include <string>

#include "station/handsets/adb_logcat.h"
#include "station/link/adb_client.h"

namespace station {

// Where --install puts the agent on the handset.
constexpr const char* INSTALLED_AGENT = "/data/local/tmp/virelkan";

class InstalledAgent {
public:
    InstalledAgent() = default;
    ~InstalledAgent() { stop(nullptr); }
    InstalledAgent(const InstalledAgent&) = delete;
    InstalledAgent& operator=(const InstalledAgent&) = delete;

    // Pushes program to INSTALLED_AGENT and starts it in the background, keeping its process id.
    // log, when given, is where its shut-down is watched (it must outlive this). A handset whose
    // shell does not print the id still runs the agent: *note then says that it is left running.
    bool start(const AdbClient& adb, const std::string& serial, const std::string& program, AdbLogcat* log,
               std::string* why, std::string* note);
    // Ends it: SIGHUP and its shut-down awaited in the log, then SIGTERM, and SIGKILL after a grace.
    // True when it has ended (or had already); false with why when the handset could not end it.
    bool stop(std::string* why);
    int pid() const { return pid_; }

private:
    AdbClient adb_;
    std::string serial_;
    AdbLogcat* log_ = nullptr;
    int pid_ = 0;  // 0: none started here, or its id is not known

    // adb shell kill -SIG PID: true when the signal was delivered, else the output in *failed.
    bool signal(const char* sig, std::string* failed) const;
    // Whether it has ended, asked for up to STOP_GRACE_MS; false also when the handset could not
    // be asked (what it said in *failed).
    bool endsWithinGrace(std::string* failed) const;
};

}  // namespace station
