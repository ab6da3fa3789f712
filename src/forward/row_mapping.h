#pragma once
// Row mapping of a forwarding job: the record's column map, and the statements
// that each piece of data handed over by the record's loop (one realtime
// message, one batch of latest values, or a template's output that decodes to
// either) becomes: the data points the map names go into their columns, the
// columns the data did not carry are completed from the platform's latest
// values, and the record's send type makes the row an insert, an upsert or a
// time-bucket update.
//
// Building the statements is kept apart from running them, so that the
// mapping rules can be checked without a database.

#include <memory>
#include <string>
#include <vector>

#include "base/metrics/metrics.h"
#include "base/metrics/report.h"
#include "forward/engine.h"
#include "forward/latest_values.h"
#include "records/gateway_record.h"
#include "sql/writer.h"

namespace rowferry::forward {

// Built once per job from its record, read-only afterwards.
struct Columns {
    GwSendTagMap gwSendTagMap;
    // Model mode: the column that receives the asset's uid.
    std::string gwDeviceField;
    // Node mode: the column that receives the time bucket.
    std::string gwNodeupdateIntervalField;

    // Whether data point `tagId` of asset `uid` goes into a column.
    bool Maps(const std::string& uid, const std::string& tagId) const;
};

Columns BuildColumns(const records::GatewaySettings& s);

// One write on the record's table.
struct Statement {
    enum class Kind {
        Insert,
        Upsert,  // on `conflict`, assigning `assign`
        Bucket,  // update of the row whose `conflict` column equals `bucket`, else insert
    };
    Kind kind = Kind::Insert;
    sql::Row row;
    std::string conflict;
    std::vector<std::string> assign;
    std::string bucket;
};

class RowMapping {
  public:
    // Counts every message or batch value it maps in `received`.
    RowMapping(records::GatewayRecord record, Latest latest, base::metrics::Counter& received);

    const records::GatewayRecord& Record() const { return record_; }

    // The statements for one piece of data. A template's output that does not
    // decode gives none: it is counted, and reported at most once a second.
    // Safe to call from several threads.
    std::vector<Statement> Plan(const forward::Data& data) const;

  private:
    std::vector<Statement> perMessage(const records::DataMessage& m) const;
    std::vector<Statement> batch(const std::vector<RealTimeData>& list) const;
    // Insert or upsert of a finished row, by the record's send type.
    Statement finish(sql::Row row, const std::string& conflict) const;
    void skipUndecodable(const std::string& why, bool realData) const;

    const records::GatewayRecord record_;
    const Columns columns_;
    const bool modelMode_;
    const bool update_;
    const Latest latest_;
    base::metrics::Counter& received_;
    base::metrics::Counter& undecodable_;
    mutable base::metrics::Throttle undecodableLines_;
};

}  // namespace rowferry::forward
