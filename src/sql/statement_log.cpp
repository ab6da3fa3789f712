#include "sql/statement_log.h"

#include <fmt/chrono.h>
#include <fmt/compile.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <ostream>
#include <string_view>

#include "base/config/config.h"
#include "base/logger/logger.h"

namespace rowferry::sql {

namespace {

constexpr std::string_view kReset = "\033[0m";
constexpr std::string_view kGreen = "\033[32m";
constexpr std::string_view kYellow = "\033[33m";
constexpr std::string_view kRed = "\033[31m";

// The entry buffer starts this large; when an entry (a long statement or many
// parameters) grew it beyond kKeptCapacity, it is given back after the write.
constexpr size_t kInitialCapacity = 1024;
constexpr size_t kKeptCapacity = 64 * 1024;

// One thread's entry: the text, the serializer that appends parameters to it,
// and the local time stamp of the last second an entry was made in.
class Entry {
  public:
    Entry()
        : params_(nlohmann::detail::output_adapter<char>(text_), ' ',
                  Json::error_handler_t::replace) {
        text_.reserve(kInitialCapacity);
    }

    const std::string& Build(bool colour, const std::string& sql, const std::vector<Json>& params,
                             std::chrono::nanoseconds duration, long long rows,
                             const std::string& error) {
        text_.clear();
        Colour(colour, kGreen);
        text_ += Stamp();
        Colour(colour, kReset);
        text_ += ' ';
        if (!error.empty()) {
            Colour(colour, kRed);
            text_ += "error: ";
            base::logger::AppendEscapedControls(text_, error);
            Colour(colour, kReset);
            text_ += ' ';
        }
        Colour(colour, kYellow);
        // Milliseconds with three decimals, from whole microseconds.
        const long long us = (std::max<long long>(duration.count(), 0) + 500) / 1000;
        fmt::format_to(std::back_inserter(text_), FMT_COMPILE("[{}.{:03}ms]"), us / 1000,
                       us % 1000);
        Colour(colour, kReset);
        fmt::format_to(std::back_inserter(text_), FMT_COMPILE(" [rows:{}] "), rows);
        base::logger::AppendEscapedControls(text_, sql);
        if (!params.empty()) {
            text_ += " [";
            for (size_t i = 0; i < params.size(); ++i) {
                if (i > 0) text_ += ',';
                params_.dump(params[i], false, false, 0);
            }
            text_ += ']';
        }
        text_ += '\n';
        return text_;
    }

    // Gives back a buffer that an entry grew beyond kKeptCapacity.
    void Trim() {
        if (text_.capacity() <= kKeptCapacity) return;
        text_.clear();
        text_.shrink_to_fit();
        text_.reserve(kInitialCapacity);
    }

  private:
    // "year/month/day hours:minutes:seconds", local time; made again only
    // when the second changed.
    std::string_view Stamp() {
        const std::time_t now = std::time(nullptr);
        if (now != second_) {
            std::tm tm{};
            localtime_r(&now, &tm);
            const auto made = fmt::format_to_n(stamp_, sizeof stamp_, "{:%Y/%m/%d %H:%M:%S}", tm);
            stampLength_ = std::min(made.size, sizeof stamp_);
            second_ = now;
        }
        return {stamp_, stampLength_};
    }

    void Colour(bool on, std::string_view code) {
        if (on) text_ += code;
    }

    std::string text_;
    nlohmann::detail::serializer<Json> params_;  // appends to text_
    std::time_t second_ = -1;
    char stamp_[32];
    size_t stampLength_ = 0;
};

}  // namespace

StatementLog::StatementLog() : StatementLog(STDOUT_FILENO, isatty(STDOUT_FILENO) == 1) {
    enabled_ = base::config::GetBool("database.statementLog");
}

StatementLog::StatementLog(int fd, bool colour) : fd_(fd), colour_(colour) {}

StatementLog::StatementLog(std::ostream& out, bool colour) : out_(&out), colour_(colour) {}

void StatementLog::Write(const std::string& sql, const std::vector<Json>& params,
                         std::chrono::nanoseconds duration, long long rows,
                         const std::string& error) {
    if (!enabled_) return;
    thread_local Entry entry;
    const std::string& text = entry.Build(colour_, sql, params, duration, rows, error);
    {
        std::lock_guard lock(mu_);
        if (out_ != nullptr) {
            out_->write(text.data(), static_cast<std::streamsize>(text.size()));
            out_->flush();
        } else {
            base::logger::WriteAll(fd_, text);
        }
    }
    entry.Trim();
}

}  // namespace rowferry::sql
