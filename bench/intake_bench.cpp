// rowferry with a database that accepts every statement and writes nothing:
// the intake's own ceiling (broker client, decoder, hub, record loop and row
// building), without any database round trip. It takes rowferry's command line
// and configuration, and opens every record's database as the no-op writer
// below, which counts the rows it is given into the file `--count-file PATH`
// (the first two arguments) for forward_bench to read.
//
//   intake_bench --count-file PATH -config DIR
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "app/app.h"
#include "base/config/config.h"
#include "count_file.h"
#include "forward/engine.h"
#include "forward/supervisor.h"
#include "platform/client.h"
#include "sql/writer.h"

namespace {

using namespace rowferry;

// Accepts every statement, writes nothing, counts the rows.
class NoopDatabase final : public sql::Writer {
  public:
    explicit NoopDatabase(const std::string& countPath) : rows_(countPath) {}

    sql::WriteStatus Insert(const std::string&, const sql::Row&) override { return counted(1); }
    sql::WriteStatus Upsert(const std::string&, const sql::Row&, const std::string&,
                            const std::vector<std::string>&) override {
        return counted(1);
    }
    sql::WriteStatus First(const std::string&, const std::string&, const sql::Json&,
                           std::optional<sql::Row>& found) override {
        found.reset();
        return std::nullopt;
    }
    sql::WriteStatus UpdateById(const std::string&, const sql::Json&, const sql::Row&) override {
        return counted(1);
    }
    sql::WriteStatus Apply(const std::string&, std::span<const sql::Change> changes) override {
        return counted(changes.size());
    }

  private:
    sql::WriteStatus counted(size_t rows) {
        rows_.Add(rows);
        return std::nullopt;
    }

    bench::CountFile rows_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[1], "--count-file") != 0) {
        std::fprintf(stderr, "usage: %s --count-file PATH [rowferry's arguments]\n", argv[0]);
        return 2;
    }
    // The same allocator setting as rowferry's.
    mallopt(M_ARENA_MAX, 1);
    app::BlockTerminationSignals();
    auto db = std::make_shared<NoopDatabase>(argv[2]);
    argv[2] = argv[0];
    base::config::Load(argc - 2, argv + 2);
    auto application = app::NewApp();
    forward::Supervisor supervisor(
        platform::NewClient(), forward::NewEngine(std::chrono::milliseconds(100), 10),
        [db](const records::GatewaySettings&) -> base::Result<std::shared_ptr<sql::Writer>> {
            return std::shared_ptr<sql::Writer>(db);
        });
    application->Run({&supervisor});
}
