#pragma once
// Runs the built binary as a child process for process-level tests: its own
// working folder, extra environment, standard output and error captured to
// files, signals, and waits with deadlines.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"

namespace rowferry::testing {

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A fresh temporary folder, removed with the object.
class TempDir {
  public:
    TempDir() {
        std::string tmpl =
            (std::filesystem::temp_directory_path() / "rowferry-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The rowferry binary under test: the ROWFERRY_BIN environment variable, else
// the one the build made.
inline std::string BinaryPath() {
    const char* bin = std::getenv("ROWFERRY_BIN");
#ifdef ROWFERRY_BIN
    if (bin == nullptr) bin = ROWFERRY_BIN;
#endif
    return std::filesystem::absolute(bin ? bin : "rowferry").string();
}

class Process {
  public:
    // Starts `argv` in `cwd` with the current environment plus `env`.
    Process(std::vector<std::string> argv, const std::filesystem::path& cwd,
            const std::map<std::string, std::string>& env = {})
        : out_(cwd / "stdout.txt"), err_(cwd / "stderr.txt") {
        // Opened before the fork, so that a reader never sees an earlier run's output.
        int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = ::fork();
        if (pid_ == 0) {
            if (::chdir(cwd.c_str()) != 0) ::_exit(127);
            ::dup2(o, 1);
            ::dup2(e, 2);
            for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(o);
        ::close(e);
    }
    ~Process() {
        if (!status_ && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void Signal(int sig) const { ::kill(pid_, sig); }
    std::string Stdout() const { return ReadFile(out_); }
    std::string Stderr() const { return ReadFile(err_); }

    // The exit status, or -signal when a signal ended it; nullopt at the deadline.
    std::optional<int> Wait(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (!status_) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    // Waits until the captured standard output or error holds `text`.
    bool WaitFor(const std::string& text, bool onStderr,
                 std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
        return Eventually(
            [&] { return (onStderr ? Stderr() : Stdout()).find(text) != std::string::npos; },
            deadline);
    }

  private:
    pid_t pid_ = -1;
    std::filesystem::path out_, err_;
    std::optional<int> status_;
};

}  // namespace rowferry::testing
