/*
 * Formats one statement's local time, error, duration, row count, text and parameters into a
 * single string, then writes and flushes that string to the stream under the mutex. Everything
 * before the lock works on local data, so concurrent callers wait only for the output itself.
 */
#include "orm/statement_log.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <iostream>

namespace rowferry::orm {

namespace {

constexpr const char* kReset = "\033[0m";
constexpr const char* kGreen = "\033[32m";
constexpr const char* kYellow = "\033[33m";
constexpr const char* kRed = "\033[31m";

std::string LocalStamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    // localtime_r fills the caller's own tm. This runs before the mutex is taken, where
    // localtime's shared buffer would be a race.
    localtime_r(&now, &tm);
    return fmt::format("{:%Y/%m/%d %H:%M:%S}", tm);
}

}  // namespace

StatementLog::StatementLog() : StatementLog(std::cout, isatty(STDOUT_FILENO) == 1) {}

StatementLog::StatementLog(std::ostream& out, bool colour) : out_(out), colour_(colour) {}

void StatementLog::Write(const std::string& sql, const std::vector<Json>& params,
                         std::chrono::nanoseconds duration, long long rows,
                         const std::string& error) {
    auto paint = [this](const char* colour, const std::string& text) {
        return colour_ ? colour + text + kReset : text;
    };
    const double ms = std::chrono::duration<double, std::milli>(duration).count();
    std::string entry = "\r\n" + paint(kGreen, LocalStamp()) + " ";
    if (!error.empty()) entry += paint(kRed, "error: " + error) + " ";
    entry +=
        paint(kYellow, fmt::format("[{:.3f}ms]", ms)) + " " + fmt::format("[rows:{}] ", rows) + sql;
    // With the replace handler, text that is not valid UTF-8 is logged with substitute characters;
    // the default handler would throw.
    if (!params.empty())
        entry += " " + Json(params).dump(-1, ' ', false, Json::error_handler_t::replace);
    entry += '\n';
    std::lock_guard lock(mu_);
    out_ << entry << std::flush;
}

}  // namespace rowferry::orm
