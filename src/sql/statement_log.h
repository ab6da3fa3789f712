#pragma once
// The statement log of the mapper: every statement run (text, parameters,
// duration, affected rows, error if any) as one line on standard output. Each
// entry starts with the local date and time; colours only when the output is a
// terminal. Control characters of the statement and of the error text are
// escaped as the logger escapes them (a multi-line database error stays on one
// line; a device's text cannot forge a line or a terminal sequence); the
// parameters are JSON. `database.statementLog` false turns it off.
//
// An entry is built in a buffer of the writing thread (the time stamp is made
// once per second) and written with one call, so that entries of concurrent
// writers stay whole.

#include <chrono>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "sql/writer.h"

namespace rowferry::sql {

class StatementLog {
  public:
    // Standard output, coloured when it is a terminal, on unless
    // `database.statementLog` is false.
    StatementLog();
    // The descriptor `fd` (not closed by the log).
    StatementLog(int fd, bool colour);
    StatementLog(std::ostream& out, bool colour);

    void Write(const std::string& sql, const std::vector<Json>& params,
               std::chrono::nanoseconds duration, long long rows, const std::string& error);

  private:
    bool enabled_ = true;
    int fd_ = -1;
    std::ostream* out_ = nullptr;  // instead of fd_ when set
    bool colour_;
    std::mutex mu_;  // one entry written at a time
};

}  // namespace rowferry::sql
