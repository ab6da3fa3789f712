#pragma once
// Data sources of gateway records: the database kind and connection string
// shown for a record, the connections and pools opened from its settings, and
// the process-wide pool cache.

#include <memory>
#include <optional>
#include <string>

#include "model/gateway.h"
#include "orm/connect.h"
#include "orm/pool.h"
#include "service/result.h"

namespace rowferry::http::controller {

struct DataSourceInfo {
    std::string driverName;
    std::string dataSourceName;
};

// The kind of database and its connection string, the settings inserted as they
// are. This text names the database in log lines (password masked); it is
// never parsed to connect.
DataSourceInfo GetDataSourceInfo(const model::Settings& s);

// dataSourceName with the password replaced by "******".
std::string MaskedDataSourceName(const model::Settings& s);

// The pool cache key: the kind and every value that enters the connection
// string, each prefixed with its length, so that two different settings never
// share a key.
std::string PoolKey(const model::Settings& s);

// The connection settings of kinds that have a client (MySQL, PostgreSQL,
// SQL Server); none for every other kind.
std::optional<orm::ConnectParams> ClientParams(const model::Settings& s);

// Opens the mapper pool of the settings' database, which tests the database
// once. Kinds without a client give no pool (a null pointer) and no error.
service::Result<std::shared_ptr<orm::Pool>> GetOrmDB(const model::Settings& s);

// The pool of a gateway record's database from global::GDBs, opened and stored
// on first use with its log line. A null pointer (and no error) for kinds
// without a mapper pool: such a record cannot be written.
service::Result<std::shared_ptr<orm::Writer>> FindOrOpenPool(const model::Settings& s);

// A pool of the settings' database that connects when it is first written
// through, for a database that cannot be reached now; kept in no cache.
std::shared_ptr<orm::Writer> DeferredPool(const model::Settings& s);

}  // namespace rowferry::http::controller
