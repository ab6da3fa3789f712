/*
 * Points the process-wide logger at a private file while a LogCapture lives. The queries read the
 * whole file again on each call, so they see what has been written up to that moment. The
 * destructor sets level Error and standard output, not what was configured before, so a test that
 * needs other settings must make them again.
 */
#pragma once
// Captures the process-wide logger's lines in a temporary file for assertions.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/logger/logger.h"
#include "support/process.h"

namespace rowferry::testing {

class LogCapture {
  public:
    explicit LogCapture(base::logger::Level level = base::logger::Level::Debug) {
        path_ = dir_.path() / "log.txt";
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        base::logger::InitWith(level, fd_);
    }
    ~LogCapture() {
        // The logger has to leave fd_ before the close, or later lines would go to a closed or
        // reused descriptor.
        base::logger::InitWith(base::logger::Level::Error, STDOUT_FILENO);
        ::close(fd_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const { return ReadFile(path_); }

    size_t Count(const std::string& needle) const {
        auto text = Text();
        size_t n = 0;
        // Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }

    // Waits until `needle` appears at least `times` times.
    bool WaitFor(const std::string& needle, size_t times = 1,
                 std::chrono::milliseconds deadline = std::chrono::seconds(10)) const {
        auto end = std::chrono::steady_clock::now() + deadline;
        while (std::chrono::steady_clock::now() < end) {
            if (Count(needle) >= times) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

  private:
    TempDir dir_;
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace rowferry::testing
