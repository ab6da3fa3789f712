// Cost of one statement log entry: the entry a per-message insert of the
// forwarding benchmark writes (a device uid, four numbers and a text), written
// by the mapper's statement log to standard output, which the benchmark points
// at OUT. Prints key=value figures.
//
//   statement_log_bench [--entries N] [--threads T] [--out PATH]
//
// Defaults: 200000 entries, 1 thread, /dev/null (formatting and the system call
// only); a file gives the cost with rowferry's standard output sent to a file.
// Besides the wall time per entry, the process's CPU time per entry in user
// space (building the entry) and in the kernel (the write).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "sql/statement_log.h"

namespace {

using Clock = std::chrono::steady_clock;
using rowferry::sql::Json;

std::map<std::string, std::string> Options(int argc, char** argv) {
    std::map<std::string, std::string> options = {
        {"entries", "200000"}, {"threads", "1"}, {"out", "/dev/null"}};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key.rfind("--", 0) != 0 || !options.count(key.substr(2))) {
            throw std::runtime_error("bad option " + key);
        }
        options[key.substr(2)] = argv[i + 1];
    }
    return options;
}

// Standard output sent to `path`; the returned descriptor is the original one.
int RedirectStdout(const std::string& path) {
    const int saved = ::dup(STDOUT_FILENO);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (saved < 0 || fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) {
        throw std::runtime_error(path + ": " + std::strerror(errno));
    }
    ::close(fd);
    return saved;
}

// User and system CPU seconds of the process so far.
std::pair<double, double> CpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const auto options = Options(argc, argv);
        const long entries = std::stol(options.at("entries"));
        const long threads = std::stol(options.at("threads"));
        if (entries <= 0 || threads <= 0) throw std::runtime_error("entries and threads > 0");

        const std::string sql =
            "INSERT INTO `rf_bench_0` (`dev`,`t1`,`t2`,`t3`,`t4`,`txt`) "
            "VALUES (:p0,:p1,:p2,:p3,:p4,:p5)";
        const std::vector<Json> params = {"a00042", 21.5, 1042, -3.25, 7, "ok"};
        const int saved = RedirectStdout(options.at("out"));
        rowferry::sql::StatementLog log;

        const long each = entries / threads;
        const auto cpu = CpuSeconds();
        const auto start = Clock::now();
        std::vector<std::thread> workers;
        for (long t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                for (long i = 0; i < each; ++i) {
                    log.Write(sql, params, std::chrono::microseconds(1234 + i % 1000), 1, "");
                }
            });
        }
        for (auto& w : workers) w.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const auto [user, system] = CpuSeconds();

        const long written = each * threads;
        const std::string figures = fmt::format(
            "entries={} threads={} out={} seconds={:.3f} ns_per_entry={:.0f} "
            "entries_per_s={:.0f} user_ns_per_entry={:.0f} system_ns_per_entry={:.0f}\n",
            written, threads, options.at("out"), seconds, seconds * 1e9 / written,
            written / seconds, (user - cpu.first) * 1e9 / written,
            (system - cpu.second) * 1e9 / written);
        if (::write(saved, figures.data(), figures.size()) < 0) return 1;
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "statement_log_bench: %s\n", e.what());
        return 1;
    }
}
