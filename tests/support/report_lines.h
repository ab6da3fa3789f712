#pragma once
// The report lines of the error policy in a log: a repeated failure is logged
// at most once a second, each line ending with the count it stands for,
// "(<n> 次)" or "(..., <n> 次)".

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

namespace rowferry::testing {

struct ReportLines {
    std::vector<uint64_t> counts;        // of the lines with a count, in order
    std::vector<std::string> uncounted;  // the lines without one
    uint64_t Sum() const {
        uint64_t n = 0;
        for (uint64_t c : counts) n += c;
        return n;
    }
};

// The lines of `log` that contain `needle`.
inline ReportLines Reports(const std::string& log, const std::string& needle) {
    static const std::regex count(R"re([ (](\d+) 次\)"?$)re");
    ReportLines out;
    size_t start = 0;
    for (size_t end = log.find('\n'); end != std::string::npos;
         start = end + 1, end = log.find('\n', start)) {
        const std::string line = log.substr(start, end - start);
        if (line.find(needle) == std::string::npos) continue;
        std::smatch m;
        if (std::regex_search(line, m, count)) {
            out.counts.push_back(std::stoull(m[1]));
        } else {
            out.uncounted.push_back(line);
        }
    }
    return out;
}

}  // namespace rowferry::testing
