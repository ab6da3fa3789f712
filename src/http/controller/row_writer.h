#pragma once
// The forwarding job of one gateway record: its column map, and the row writer
// that turns each piece of data handed over by the record's data loop (one
// realtime message, or a batch of latest values) into rows and writes them into
// the record's table as inserts, upserts or time-bucket updates.
//
// Building the statements (Plan) is kept apart from running them (Write), so
// that the mapping rules can be checked without a database.

#include <memory>
#include <string>
#include <vector>

#include "http/controller/latest.h"
#include "model/gateway.h"
#include "orm/writer.h"

namespace rowferry::http::controller {

// Built once per job from its record, read-only afterwards.
struct Columns {
    GwSendTagMap gwSendTagMap;
    // Model mode: the column that receives the asset's uid.
    std::string gwDeviceField;
    // Node mode: the column that receives the time bucket.
    std::string gwNodeupdateIntervalField;
};

Columns BuildColumns(const model::Settings& s);

// One write on the record's table.
struct Statement {
    enum class Kind {
        Insert,
        Upsert,  // on `conflict`, assigning `assign`
        Bucket,  // update of the row whose `conflict` column equals `bucket`, else insert
    };
    Kind kind = Kind::Insert;
    orm::Row row;
    std::string conflict;
    std::vector<std::string> assign;
    std::string bucket;
};

class Job {
  public:
    Job(model::Gateway record, std::shared_ptr<orm::Writer> db, Latest latest,
        service::metrics::Counter& received, service::metrics::Counter& written,
        service::metrics::Counter& failed);

    // The row writer: decodes the data, builds its rows and writes them.
    void Write(const std::string& data);

    // The statements for one piece of data; undecodable data is logged and
    // gives none.
    std::vector<Statement> Plan(const std::string& data) const;

  private:
    std::vector<Statement> perMessage(const std::string& data) const;
    std::vector<Statement> batch(const std::string& data) const;
    // Insert or upsert of a finished row, by the record's send type.
    Statement finish(orm::Row row, const std::string& conflict) const;
    service::Status run(const Statement& s);

    const model::Gateway record_;
    const Columns columns_;
    const bool modelMode_;
    const bool update_;
    const std::shared_ptr<orm::Writer> db_;
    const Latest latest_;
    service::metrics::Counter& received_;
    service::metrics::Counter& written_;
    service::metrics::Counter& failed_;
};

}  // namespace rowferry::http::controller
