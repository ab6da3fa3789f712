#pragma once
// The statement log of the mapper: every statement run (text, parameters,
// duration, affected rows, error if any) as one entry on standard output. Each
// entry starts with "\r\n" and the local date and time; colours only when the
// output is a terminal.

#include <chrono>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

#include "orm/writer.h"

namespace rowferry::orm {

class StatementLog {
  public:
    // Standard output, coloured when it is a terminal.
    StatementLog();
    StatementLog(std::ostream& out, bool colour);

    void Write(const std::string& sql, const std::vector<Json>& params,
               std::chrono::nanoseconds duration, long long rows, const std::string& error);

  private:
    std::ostream& out_;
    bool colour_;
    std::mutex mu_;  // keeps entries of concurrent writers whole
};

}  // namespace rowferry::orm
