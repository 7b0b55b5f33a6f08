// The agent --install pushed to a handset over adb: started there in the background, ended with the run.
#include "station/handsets/installed_agent.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "station/handsets/agent_process.h"
#include "station/link/adb_link.h"

namespace station {
namespace {

constexpr int ADB_PUSH_MS = 120000;  // an agent of a few MB over USB 2
constexpr int ENDED_POLL_MS = 50;    // how often the handset is asked whether the agent has ended
// What the handset's kill says of a process that is not there.
constexpr const char* NO_SUCH_PROCESS = "No such process";

// The process id the handset's shell printed, 0 when it printed none.
int pidIn(const AdbRun& r) {
    std::string text = r.printed();
    char* end = nullptr;
    errno = 0;
    long pid = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && errno == 0 && pid > 0 && pid <= INT32_MAX ? static_cast<int>(pid) : 0;
}

}  // namespace

bool InstalledAgent::start(const AdbClient& adb, const std::string& serial, const std::string& program,
                           AdbLogcat* log, std::string* why, std::string* note) {
    stop(nullptr);
    AdbRun r = adb.on(serial, {"push", program, INSTALLED_AGENT}, ADB_PUSH_MS);
    if (r.status != 0) {
        *why = "adb push " + program + " to " + serial + " failed: " + r.printed();
        return false;
    }
    // In the background as init would start it; the shell says which process it is.
    r = adb.on(serial, {"shell", std::string(INSTALLED_AGENT) + " >/dev/null 2>&1 & echo $!"}, ADB_COMMAND_MS);
    if (r.status != 0) {
        *why = "starting " + std::string(INSTALLED_AGENT) + " on " + serial + " failed: " + r.printed();
        return false;
    }
    adb_ = adb;
    serial_ = serial;
    log_ = log;
    pid_ = pidIn(r);
    if (pid_ == 0)
        *note = "the shell of " + serial + " did not say which process " + INSTALLED_AGENT + " is (\"" +
                r.printed() + "\"): it is left running when the run ends";
    return true;
}

bool InstalledAgent::signal(const char* sig, std::string* failed) const {
    AdbRun r = adb_.on(serial_, {"shell", "kill", std::string("-") + sig, std::to_string(pid_)}, ADB_COMMAND_MS);
    if (r.status == 0) return true;
    *failed = r.printed();
    return false;
}

bool InstalledAgent::endsWithinGrace(std::string* failed) const {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_GRACE_MS);
    while (signal("0", failed)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(ENDED_POLL_MS));
    }
    return failed->find(NO_SUCH_PROCESS) != std::string::npos;  // not a handset that went
}

bool InstalledAgent::stop(std::string* why) {
    if (pid_ == 0) return true;
    std::string failed, ignored;
    if (why == nullptr) why = &ignored;
    auto notEnded = [&](const std::string& because) {
        *why = "could not end the agent (pid " + std::to_string(pid_) + ") on " + serial_ + ": " + because;
        pid_ = 0;
        return false;
    };
    auto gone = [&] {  // the signal found no such process: the agent has ended
        pid_ = 0;
        return true;
    };
    if (log_) log_->mark();
    if (!signal("HUP", &failed)) return failed.find(NO_SUCH_PROCESS) != std::string::npos ? gone() : notEnded(failed);
    // Its own shut-down first, so that the handset is left as the agent would leave it. Without
    // its log the shut-down is given its whole time.
    if (log_)
        log_->awaitSinceMark(SHUTDOWN_DONE, SHUTDOWN_WAIT_MS);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(SHUTDOWN_WAIT_MS));
    for (const char* sig : {"TERM", "KILL"}) {
        if (!signal(sig, &failed)) return failed.find(NO_SUCH_PROCESS) != std::string::npos ? gone() : notEnded(failed);
        if (endsWithinGrace(&failed)) return gone();
    }
    return notEnded("it is still running");
}

}  // namespace station
