// Debian's adb client as the station runs it.
#include "station/link/adb_client.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "core/unique_handle.h"

namespace station {
namespace {

// Longest sleep of one round of runProgram, so the end of the client or of its time is noticed
// about this soon.
constexpr int READ_SLICE_MS = 20;
// The forked child exits with this when execvp returns, which it does only on failure; runProgram
// looks for it together with empty output.
constexpr int EXEC_FAILED = 127;
constexpr int STATE_MS = 5000;

}  // namespace

// Copies argv because execvp wants writable char pointers. args points into words, so words must
// stay unchanged until the child has called execvp.
int startReading(const std::vector<std::string>& argv, pid_t* pid) {
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (auto& w : words) args.push_back(&w[0]);
    args.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return -1;
    // From here each early return closes both pipe ends through these owners.
    UniqueFd readEnd(out[0]), writeEnd(out[1]);
    UniqueFd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    *pid = ::fork();
    if (*pid < 0) return -1;
    if (*pid == 0) {
        ::setpgid(0, 0);  // so that ending it ends what it started for this command, nothing else
        // dup2 makes copies without close-on-exec, so descriptors 0, 1 and 2 outlive the exec
        // while the originals close. Reading /dev/null keeps the program from taking the station's
        // own input.
        if (devnull) ::dup2(devnull.get(), 0);
        ::dup2(writeEnd.get(), 1);
        ::dup2(writeEnd.get(), 2);
        ::execvp(args[0], args.data());
        ::_exit(EXEC_FAILED);
    }
    ::setpgid(*pid, *pid);
    // The caller now owns the read end. The parent's copy of the write end closes on return; if it
    // stayed open, the reader would never see the end of the output.
    return readEnd.release();
}

// pid must not have been waited for yet: once reaped, its number may belong to another process
// group.
void endReading(pid_t pid, int fd) {
    if (pid > 0) {
        ::kill(-pid, SIGKILL);
        // SIGKILL cannot be caught, so this wait needs no time limit; it also keeps the child from
        // staying as a zombie.
        int status;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (fd >= 0) ::close(fd);
}

std::string AdbRun::printed() const {
    std::string s = output;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// Three outcomes: not started leaves ran false and status -1; out of time gives ran true, status
// -1 and a note after the output; otherwise the exit code, read once the client has ended.
AdbRun runProgram(const std::vector<std::string>& argv, int timeoutMs) {
    AdbRun run;
    pid_t pid;
    int fd = startReading(argv, &pid);
    if (fd < 0) return run;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int status = 0;
    // Until the client ends: a server it starts (in a session of its own) may hold the pipe.
    for (bool open = true;;) {
        // After the end of the output the descriptor becomes -1, which poll skips, so the call
        // just sleeps its slice. Polling the closed pipe would return at once and spin.
        struct pollfd p = {open ? fd : -1, POLLIN, 0};
        if (::poll(&p, 1, READ_SLICE_MS) > 0) {
            char buf[4096];
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n > 0) run.output.append(buf, static_cast<size_t>(n));
            if (n == 0) open = false;
        }
        // Asked before the clock is checked, so a client that ended in the last slice still counts
        // as ended.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > until) {
            endReading(pid, fd);
            run.ran = true;
            run.output += "(" + argv[0] + " did not end within " + std::to_string(timeoutMs) + " ms)";
            return run;
        }
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    // Picks up what the client wrote just before it ended. The descriptor no longer blocks, since
    // a server holding the pipe would otherwise keep this read waiting.
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // A client ended by a signal has no exit code and gets -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.ran = !(run.status == EXEC_FAILED && run.output.empty());  // exec failed quietly
    return run;
}

bool AdbClient::available(std::string* why) const {
    AdbRun r = runProgram({ADB_PROGRAM, "version"}, STATE_MS);
    if (r.ran && r.status == 0) return true;
    *why = std::string("no adb client found (") + ADB_PROGRAM + " version: " +
           (r.ran ? r.printed() : std::string("not on PATH")) + "); " + ADB_INSTALL_HINT;
    return false;
}

AdbRun AdbClient::run(const std::vector<std::string>& args, int timeoutMs) const {
    return runProgram(command("", args), timeoutMs);
}

// Port 5038, serial AB12 and {"reverse", "--list"} give adb -P 5038 -s AB12 reverse --list. The
// options must stand before the adb command, as adb takes words after it for that command's own.
std::vector<std::string> AdbClient::command(const std::string& serial, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {ADB_PROGRAM};
    if (serverPort_ > 0) argv.insert(argv.end(), {"-P", std::to_string(serverPort_)});
    if (!serial.empty()) argv.insert(argv.end(), {"-s", serial});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

AdbRun AdbClient::on(const std::string& serial, const std::vector<std::string>& args, int timeoutMs) const {
    return runProgram(command(serial, args), timeoutMs);
}

// A given port wins. From the environment "5038" gives 5038, while "70000" or a word gives 0, and
// command() then leaves -P out.
int AdbClient::serverPortFrom(int given) {
    if (given > 0) return given;
    const char* env = std::getenv("ANDROID_ADB_SERVER_PORT");
    int port = env ? std::atoi(env) : 0;
    return port > 0 && port < 65536 ? port : 0;
}

// "AB12 device usb:1-2 model:X_1" gives serial AB12, state device, model X_1. The heading, blank
// lines and the "* daemon ..." lines, which arrive here because error output is merged in, are
// skipped.
std::vector<AdbClient::Device> parseDevices(const std::string& listing) {
    std::vector<AdbClient::Device> out;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        AdbClient::Device d;
        if (!(words >> d.serial >> d.state) || d.serial == "List" || d.serial[0] == '*') continue;
        for (std::string w; words >> w;)
            if (w.compare(0, 6, "model:") == 0) d.model = w.substr(6);
        out.push_back(d);
    }
    return out;
}

// A failed or timed-out command gives the same empty list as no handsets at all.
std::vector<AdbClient::Device> AdbClient::devices(int timeoutMs) const {
    AdbRun r = run({"devices", "-l"}, timeoutMs);
    return r.status == 0 ? parseDevices(r.output) : std::vector<Device>{};
}

// Runs adb anew on each call, so the answer is current but may take up to timeoutMs.
std::string AdbClient::state(const std::string& serial, int timeoutMs) const {
    for (const auto& d : devices(timeoutMs))
        if (d.serial == serial) return d.state;
    return std::string();
}

}  // namespace station
