#pragma once
// Database servers of one test alone, started by scripts/services.sh in a
// folder of their own, for tests that change a server's login or stop and
// start it. Restart ends the recorded server process and starts the same
// command line again as the same account; the new process is recorded in the
// folder so that `services.sh stop` ends it too.

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/services.h"
#include "support/sql_servers.h"

namespace rowferry::testing {

class PrivateServers {
  public:
    // With `tls`, the servers take TLS connections only (scripts/services.sh).
    explicit PrivateServers(const std::string& names, bool tls = false) {
        char tmpl[] = "/tmp/rowferry-private.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        const std::string cmd = std::string(tls ? "ROWFERRY_SERVICES_TLS=1 " : "") +
                                "ROWFERRY_SERVICES_DIR=" + dir_ + " bash " + Script() + " start " +
                                names + " >/dev/null";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot start " + names);
        env_ = ReadServicesEnv(dir_ + "/services.env");
    }

    ~PrivateServers() {
        const std::string cmd = "bash " + Script() + " stop " + dir_ + " >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot stop %s\n", dir_.c_str());
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    }

    std::string Get(const std::string& name) const {
        auto it = env_.find(name);
        if (it == env_.end()) throw std::runtime_error("no " + name);
        return it->second;
    }

    // The connection settings of this folder's server `s`.
    records::GatewaySettings SettingsOf(const SqlServer& s) const {
        records::GatewaySettings out;
        out.DriverName = s.driver;
        out.Host = Get("SERVICES_HOST");
        out.Port = std::stoll(Get(s.env + "_PORT"));
        out.Username = Get(s.env + "_USER");
        out.Password = Get(s.env + "_PASSWORD");
        out.DbName = Get(s.env + "_DB");
        return out;
    }

    // Stops the server `name` ("mariadb", "postgres") and starts it again on
    // the same data and port, after `whileDown` has run while it was down;
    // returns once the new process runs. Callers wait for it to accept logins.
    void Restart(
        const std::string& name, const std::function<void()>& whileDown = [] {}) {
        const auto [pid, sig] = Recorded(name);

        std::vector<std::string> argv = CommandLine(pid);
        const auto [uid, gid] = Owner(pid);
        kill(pid, sig == "INT" ? SIGINT : SIGTERM);
        rowferry::testing::WaitFor([&] { return !Alive(pid); }, "the end of " + name);
        whileDown();

        const std::string log = dir_ + "/" + name + "/log";
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_t child = fork();
        if (child < 0) throw std::runtime_error("fork failed");
        if (child == 0) {
            setsid();
            int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            int null = open("/dev/null", O_RDONLY);
            dup2(null, STDIN_FILENO);
            if (uid != 0) {
                setgroups(0, nullptr);
                if (setgid(gid) != 0 || setuid(uid) != 0) _exit(127);
            }
            execvp(args[0], args.data());
            _exit(127);
        }
        children_.push_back(child);
        std::string started;
        rowferry::testing::WaitFor([&] { return !(started = StartTime(child)).empty(); },
                                   "the start of " + name);
        std::ofstream(dir_ + "/pids", std::ios::app)
            << name << ' ' << child << ' ' << started << ' ' << sig << '\n';
    }

    // The process of the server `name` ("mariadb", "postgres"), which this
    // object started: the tests may stop (SIGSTOP) and continue it.
    pid_t Pid(const std::string& name) const { return Recorded(name).first; }

  private:
    static std::string Script() { return ROWFERRY_SERVICES_SCRIPT; }

    // The last recorded process of `name` and the signal that stops it.
    std::pair<pid_t, std::string> Recorded(const std::string& name) const {
        std::string line, last;
        std::ifstream pids(dir_ + "/pids");
        while (std::getline(pids, line)) {
            if (line.rfind(name + " ", 0) == 0) last = line;
        }
        std::istringstream fields(last);
        std::string n, start, sig;
        pid_t pid = 0;
        fields >> n >> pid >> start >> sig;
        if (pid <= 0) throw std::runtime_error("no recorded process for " + name);
        return {pid, sig};
    }

    static std::string Stat(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string s;
        std::getline(in, s);
        return s;
    }

    // State and start time follow the command name in parentheses.
    static std::vector<std::string> StatFields(pid_t pid) {
        const std::string s = Stat(pid);
        const auto close = s.rfind(") ");
        std::vector<std::string> fields;
        if (close == std::string::npos) return fields;
        std::istringstream in(s.substr(close + 2));
        for (std::string f; in >> f;) fields.push_back(f);
        return fields;
    }

    static bool Alive(pid_t pid) {
        auto f = StatFields(pid);
        return !f.empty() && f[0] != "Z" && f[0] != "X";
    }

    static std::string StartTime(pid_t pid) {
        auto f = StatFields(pid);
        return f.size() > 19 && f[0] != "Z" ? f[19] : "";
    }

    static std::vector<std::string> CommandLine(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::vector<std::string> argv;
        for (std::string a; std::getline(in, a, '\0');) argv.push_back(a);
        return argv;
    }

    static std::pair<uid_t, gid_t> Owner(pid_t pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        uid_t uid = 0;
        gid_t gid = 0;
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::string key;
            f >> key;
            if (key == "Uid:") f >> uid;
            if (key == "Gid:") f >> gid;
        }
        return {uid, gid};
    }

    std::string dir_;
    std::map<std::string, std::string> env_;
    std::vector<pid_t> children_;
};

}  // namespace rowferry::testing
