// A PostgreSQL server of a test's own: initdb into a fresh folder, listening only on a Unix
// socket in that folder (no TCP), password logins, stopped and removed at the end. As root it
// runs as the unprivileged user nobody, since the server refuses to run as root.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace pgtest {

constexpr const char* kUser = "virelkan";
constexpr const char* kPassword = "line-secret-4711";
constexpr const char* kPort = "5432";  // only names the socket file, inside the server's own folder

struct Ran {
    int code = -1;
    std::string out;
};

// Runs a program with its arguments (no shell), as uid/gid when given, with extra environment.
inline Ran runProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {}, uid_t uid = 0,
                      gid_t gid = 0) {
    Ran r;
    int pipefd[2];
    if (::pipe(pipefd) != 0) return r;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipefd[1], 1);
        ::dup2(pipefd[1], 2);
        ::close(pipefd[0]);
        ::close(pipefd[1]);
        if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipefd[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class Server {
public:
    ~Server() {
        stop();
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Makes and starts the server; false with why (skip: the machine cannot run one at all).
    bool start(std::string* why, bool* skip) {
        *skip = false;
        for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ignored_))
            if (std::filesystem::exists(e.path() / "bin/initdb") && e.path().string() + "/bin" > bin_)
                bin_ = e.path().string() + "/bin";
        if (bin_.empty()) {
            *skip = true;
            *why = "no PostgreSQL server programs under /usr/lib/postgresql/*/bin; install them with: apt-get install postgresql";
            return false;
        }
        if (::geteuid() == 0) {
            struct passwd* pw = ::getpwnam("nobody");
            if (!pw) {
                *skip = true;
                *why = "running as root and there is no unprivileged user nobody to run the server as";
                return false;
            }
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
        }
        char tmpl[] = "/tmp/virelkan-pg-XXXXXX";
        if (!::mkdtemp(tmpl)) return (*why = "mkdtemp failed", false);
        dir_ = tmpl;
        std::ofstream(dir_ + "/pw") << kPassword << "\n";
        if (uid_ != 0 && (::chown(dir_.c_str(), uid_, gid_) != 0 || ::chown((dir_ + "/pw").c_str(), uid_, gid_) != 0))
            return (*why = "cannot give " + dir_ + " to nobody", false);
        Ran init = asServer({bin_ + "/initdb", "-D", dir_ + "/data", "-U", kUser, "--auth=scram-sha-256",
                             "--pwfile=" + dir_ + "/pw", "-E", "UTF8", "--no-locale", "--no-sync"});
        if (init.code != 0) {
            *skip = init.code == 126;
            return (*why = "initdb failed (" + std::to_string(init.code) + "): " + init.out, false);
        }
        return startAgain(why);
    }

    bool startAgain(std::string* why) {
        Ran r = asServer({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/server.log", "-w", "-o",
                          "-c listen_addresses='' -c fsync=off -k " + dir_ + " -p " + kPort, "start"});
        running_ = r.code == 0;
        if (!running_) *why = "pg_ctl start failed: " + r.out;
        return running_;
    }

    void stop() {
        if (!running_) return;
        asServer({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "fast", "-w", "stop"});
        running_ = false;
    }

    // postgresql://virelkan:PASSWORD@/DB?host=DIR&port=5432
    std::string url(const std::string& db, const std::string& password = kPassword) const {
        return "postgresql://" + std::string(kUser) + ":" + password + "@/" + db + "?host=" + dir_ + "&port=" + kPort;
    }

    // Rows of a statement through psql, fields joined by '|'; code != 0 with psql's words.
    Ran psql(const std::string& db, const std::string& sql) const {
        return runProgram({bin_ + "/psql", "-X", "-q", "-A", "-t", "-F", "|", "-v", "ON_ERROR_STOP=1", "-h", dir_, "-p",
                           kPort, "-U", kUser, "-d", db, "-c", sql},
                          {"PGPASSWORD=" + std::string(kPassword), "HOME=" + dir_});
    }

    bool createDatabase(const std::string& name) const { return psql("postgres", "CREATE DATABASE " + name).code == 0; }

    const std::string& dir() const { return dir_; }

private:
    std::string bin_, dir_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool running_ = false;
    std::error_code ignored_;

    Ran asServer(const std::vector<std::string>& args) const {
        return runProgram(args, {"HOME=" + dir_, "LC_ALL=C"}, uid_, gid_);
    }
};

}  // namespace pgtest
