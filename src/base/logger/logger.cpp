/*
 * Turns each accepted entry into one logfmt line and writes it straight to a file descriptor,
 * without stdio buffering. Write checks the level, builds the line through FormatLine and
 * QuoteValue, and only then takes the destination's mutex to send it. Init or InitWith replaces
 * the level and descriptor that all threads share. The escaping decodes UTF-8 itself, so that line
 * ends, invisible characters and broken bytes inside a message or value come out as visible
 * escapes.
 */
#include "base/logger/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "base/config/config.h"
#include "base/text.h"

namespace rowferry::base::logger {
namespace {

struct Destination {
    std::mutex mu;  // serialises whole lines
    int fd = STDERR_FILENO;
};

// Made on the first call, so code that logs during static initialisation already finds a usable
// destination.
Destination& Dest() {
    static Destination d;
    return d;
}

// Atomic because Enabled reads it without the destination's mutex. Lower numbers are more severe:
// at Info (4) a Warning (3) passes and a Debug (5) does not.
std::atomic<int> currentLevel{static_cast<int>(Level::Info)};

// Blanks, '=', ':' and quotes are not in the set, so a value holding one is quoted; a timestamp is
// therefore quoted because of its colons. The parameter is unsigned because isalnum is undefined
// for negative values other than EOF.
bool Bare(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '/' || c == '@' || c == '^' ||
           c == '_' || c == '+';
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Length(std::string_view s, size_t i, uint32_t& cp) {
    unsigned char c = s[i];
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no case and gives 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return 0;
    // Keeps the payload bits of the lead byte; the loop adds six bits for each further byte. C3 A9
    // gives 3, then (3 << 6) | 0x29 = 0xE9.
    cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
        unsigned char cc = s[i + k];
        if ((cc >> 6) != 2) return 0;
        cp = (cp << 6) | (cc & 0x3f);
    }
    // Smallest code point for each length, which rejects overlong forms: C0 80 decodes to 0, below
    // the 0x80 that two bytes require.
    static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

[[noreturn]] void DieWith(const std::string& line) {
    base::config::WriteStampedLine("fatal", line);
    std::_Exit(1);
}

}  // namespace

void WriteAll(int fd, std::string_view s) {
    size_t off = 0;
    while (off < s.size()) {
        auto n = ::write(fd, s.data() + off, s.size() - off);
        if (n <= 0) {
            // errno is read only after a negative result. A result of 0 ends the loop too, which
            // would otherwise spin without progress.
            if (n < 0 && errno == EINTR) continue;
            return;  // a failed write is not reported
        }
        off += static_cast<size_t>(n);
    }
}

Level ParseLevel(const std::string& name) {
    const std::string n = base::text::ToLower(name);
    if (n == "panic") return Level::Panic;
    if (n == "fatal") return Level::Fatal;
    if (n == "error") return Level::Error;
    if (n == "warn" || n == "warning") return Level::Warning;
    if (n == "info") return Level::Info;
    if (n == "debug") return Level::Debug;
    if (n == "trace") return Level::Trace;
    return Level::Error;
}

const char* LevelName(Level level) {
    // Indexed by the numeric value of Level, so the order must follow the enum.
    static const char* names[] = {"panic", "fatal", "error", "warning", "info", "debug", "trace"};
    return names[static_cast<int>(level)];
}

namespace {

// Appends `value` to `out` with control and invisible characters escaped;
// with `literal` also quotes and backslashes, as in a string literal.
void AppendEscaped(std::string& out, std::string_view s, bool literal) {
    // The loop header does not advance i: an invalid byte moves it by one, a decoded character by
    // its full length.
    for (size_t i = 0; i < s.size();) {
        uint32_t cp = 0;
        size_t len = Utf8Length(s, i, cp);
        if (len == 0) {
            // Only the one byte is escaped and decoding resumes at the next, so E2 28 gives \xe2
            // followed by a plain parenthesis.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        switch (cp) {
            case '"':
                out += literal ? "\\\"" : "\"";
                break;
            case '\\':
                out += literal ? "\\\\" : "\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (cp < 0x20 || cp == 0x7f) {
                    out += fmt::format("\\x{:02x}", cp);
                } else if ((cp >= 0x80 && cp < 0xa0) || cp == 0xad || cp == 0xfeff ||
                           (cp >= 0x2028 && cp <= 0x2029)) {
                    out +=
                        cp > 0xffff ? fmt::format("\\U{:08x}", cp) : fmt::format("\\u{:04x}", cp);
                } else {
                    out.append(s, i, len);
                }
        }
        i += len;
    }
}

}  // namespace

std::string QuoteValue(const std::string& value) {
    // An empty value also passes this test and is written as nothing after the '='.
    if (std::all_of(value.begin(), value.end(), [](unsigned char c) { return Bare(c); })) {
        return value;
    }
    // A Go-style quoted string literal: printable characters kept as they are.
    std::string out = "\"";
    AppendEscaped(out, value, true);
    return out + "\"";
}

void AppendEscapedControls(std::string& out, std::string_view text) {
    // Most texts are plain ASCII: appended as they are.
    if (std::all_of(text.begin(), text.end(),
                    [](unsigned char c) { return c >= 0x20 && c < 0x7f; })) {
        out += text;
        return;
    }
    AppendEscaped(out, text, false);
}

std::string NowRFC3339() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    long off = local.tm_gmtoff;
    if (off == 0) return std::string(buf) + "Z";
    char zone[40];
    // The sign is printed apart from the absolute value, otherwise hours and minutes would each
    // carry their own. An offset of -12600 seconds gives -03:30.
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 3600,
                  (std::labs(off) % 3600) / 60);
    return std::string(buf) + zone;
}

std::string FormatLine(const std::string& time, Level level, const std::string& msg,
                       const Fields& fields) {
    std::string line =
        "time=" + QuoteValue(time) + " level=" + LevelName(level) + " msg=" + QuoteValue(msg);
    // Keys are written as they are, neither quoted nor escaped, so callers must pass names that
    // are bare words.
    for (auto& [k, v] : fields) line += " " + k + "=" + QuoteValue(v);
    return line;
}

void Init() {
    auto level = ParseLevel(base::config::GetString("log.level"));
    auto file = base::config::GetString("log.file");
    // Without a `log.file` the lines go to standard output, not to the standard error used before
    // Init.
    int fd = STDOUT_FILENO;
    if (!file.empty()) {
        std::error_code ec;
        std::filesystem::create_directories("logs", ec);
        if (ec) DieWith("log dir: " + ec.message());
        std::string path = "logs/" + file;
        // O_APPEND puts each write at the current end of the file, so earlier content and lines of
        // other writers are not overwritten.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0) DieWith("log open: open " + path + ": " + std::strerror(errno));
    }
    InitWith(level, fd);
}

void InitWith(Level level, int fd) {
    auto& d = Dest();
    // The same mutex Write holds while sending, so the descriptor never changes in the middle of a
    // line.
    std::lock_guard lock(d.mu);
    d.fd = fd;
    currentLevel = static_cast<int>(level);
}

bool Enabled(Level level) {
    return static_cast<int>(level) <= currentLevel.load();
}

void Write(Level level, const std::string& msg, const Fields& fields) {
    if (Enabled(level)) {
        // Built before the lock is taken, so threads wait for each other only during the write
        // itself.
        auto line = FormatLine(NowRFC3339(), level, msg, fields) + "\n";
        auto& d = Dest();
        std::lock_guard lock(d.mu);
        WriteAll(d.fd, line);
    }
    // Outside the level check: with the level at panic, a fatal entry is not written but still
    // ends the process.
    if (level <= Level::Fatal) {
        Flush();
        std::_Exit(1);
    }
}

// Covers only text that went through stdio. Lines from Write are already with the kernel, but
// _Exit would drop whatever stdio still buffers.
void Flush() {
    std::fflush(stdout);
    std::fflush(stderr);
}

}  // namespace rowferry::base::logger
