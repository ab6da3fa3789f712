#pragma once
// The process-wide levelled logger. Lines are logfmt: time, level, msg, then the
// fields sorted by name. Before Init, information and more severe entries go to
// standard error; a fatal entry always ends the process with status 1.

#include <fmt/format.h>

#include <map>
#include <sstream>
#include <string>
#include <string_view>

namespace rowferry::base::logger {

enum class Level { Panic = 0, Fatal = 1, Error = 2, Warning = 3, Info = 4, Debug = 5, Trace = 6 };

using Fields = std::map<std::string, std::string>;

// The level a `log.level` name gives; unknown names give Error.
Level ParseLevel(const std::string& name);
const char* LevelName(Level level);

// One logfmt line (without the line end).
std::string FormatLine(const std::string& time, Level level, const std::string& msg,
                       const Fields& fields);
// A value as logfmt writes it: bare, empty, or quoted as a string literal.
std::string QuoteValue(const std::string& value);
// Appends `text` to `out` with its control and invisible characters escaped as
// QuoteValue escapes them (\n, \x1b, \u0085, ...), and invalid UTF-8 bytes as
// \xNN; quotes and backslashes stay as they are. The text then fits on one line.
void AppendEscapedControls(std::string& out, std::string_view text);
// Local time in RFC 3339 form with the zone offset.
std::string NowRFC3339();

// Reads `log.level` and `log.file` and sets the level and the destination.
// Ends the process with status 1 when the log folder or file cannot be made.
void Init();

// Sets the level and the destination descriptor directly (tests read the lines
// back from a file of their own).
void InitWith(Level level, int fd);

// Writes all of `s` to `fd`: the rest again after a partial or interrupted
// write; a failed write is dropped.
void WriteAll(int fd, std::string_view s);

bool Enabled(Level level);
void Write(Level level, const std::string& msg, const Fields& fields = {});
// Flushes the destination; called before the process ends.
void Flush();

// Values joined with one blank between each two.
template <typename... Args>
std::string Join(const Args&... args) {
    std::ostringstream out;
    bool first = true;
    auto one = [&](const auto& a) {
        if (!first) out << ' ';
        first = false;
        if constexpr (requires { a.text(); }) {
            out << a.text();
        } else {
            out << a;
        }
    };
    (one(args), ...);
    return out.str();
}

#define ROWFERRY_LOG_LEVEL(Name, LEVEL)                                           \
    template <typename... Args>                                                   \
    void Name(const Args&... args) {                                              \
        if (Enabled(LEVEL) || LEVEL <= Level::Fatal) Write(LEVEL, Join(args...)); \
    }                                                                             \
    template <typename... Args>                                                   \
    void Name##f(fmt::format_string<Args...> format, Args&&... args) {            \
        if (Enabled(LEVEL) || LEVEL <= Level::Fatal)                              \
            Write(LEVEL, fmt::format(format, std::forward<Args>(args)...));       \
    }

ROWFERRY_LOG_LEVEL(Panic, Level::Panic)
ROWFERRY_LOG_LEVEL(Fatal, Level::Fatal)
ROWFERRY_LOG_LEVEL(Error, Level::Error)
ROWFERRY_LOG_LEVEL(Warn, Level::Warning)
ROWFERRY_LOG_LEVEL(Info, Level::Info)
ROWFERRY_LOG_LEVEL(Debug, Level::Debug)
ROWFERRY_LOG_LEVEL(Trace, Level::Trace)
#undef ROWFERRY_LOG_LEVEL

template <typename... Args>
void Infoln(const Fields& fields, const Args&... args) {
    if (Enabled(Level::Info)) Write(Level::Info, Join(args...), fields);
}

template <typename... Args>
void Infof(const Fields& fields, fmt::format_string<Args...> format, Args&&... args) {
    if (Enabled(Level::Info)) {
        Write(Level::Info, fmt::format(format, std::forward<Args>(args)...), fields);
    }
}

}  // namespace rowferry::base::logger
