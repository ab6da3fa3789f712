#pragma once
// The databases of gateway records: the database kind and connection string
// shown for a record, the connections and pools opened from its settings, and
// the cache of pools by database.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/result.h"
#include "records/gateway_record.h"
#include "sql/connect.h"
#include "sql/pool.h"

namespace rowferry::forward {

// How a record's database is named: the kind of database and its connection
// string.
struct ConnectionText {
    std::string driver;  // "mysql", "postgres", "mssql", "oracle", "oci8", "sqlite3"
    std::string text;    // the settings inserted as they are
};

// The kind of database and its connection string. This text names the
// database in log lines (password masked); it is never parsed to connect.
ConnectionText DescribeConnection(const records::GatewaySettings& s);

// The connection string with the password replaced by "******".
std::string MaskedConnectionText(const records::GatewaySettings& s);

// The pool cache key: the kind, every value that enters the connection string
// and the TLS settings, each prefixed with its length, so that two different
// settings never share a key.
std::string PoolKey(const records::GatewaySettings& s);

// The connection settings of kinds that have a client (MySQL, PostgreSQL,
// SQL Server), with the time-outs `database.connectTimeout` and
// `database.statementTimeout` and the TLS settings `database.sslMode` (an
// unknown mode is logged and taken as verify-full) and `database.sslRootCert`;
// none for every other kind.
std::optional<sql::ConnectParams> ClientParams(const records::GatewaySettings& s);

// The error text of a kind that no client writes: `unknown driver "x"
// (supported: mysql, postgres, sqlserver)`.
std::string UnsupportedDriver(const records::GatewaySettings& s);

// Opens the mapper pool of the settings' database, which tests the database
// once. Kinds without a client give no pool (a null pointer) and no error.
base::Result<std::shared_ptr<sql::Pool>> GetOrmDB(const records::GatewaySettings& s);

// The database pools of the forwarding jobs by database (PoolKey). A pool
// that the cache lets go is closed once the last job writing through it ends.
class PoolCache {
  public:
    // The pool of a gateway record's database, opened and stored on first use
    // with its log line. A null pointer (and no error) for kinds without a
    // mapper pool: such a record cannot be written.
    Result<std::shared_ptr<sql::Writer>> FindOrOpen(const records::GatewaySettings& s);
    size_t size() const { return pools_.size(); }
    // Lets go of every pool whose key is not in `keys`.
    void KeepOnly(const std::set<std::string>& keys);

  private:
    std::map<std::string, std::shared_ptr<sql::Writer>> pools_;
};

// A pool of the settings' database that connects when it is first written
// through, for a database that cannot be reached now; kept in no cache.
std::shared_ptr<sql::Writer> DeferredPool(const records::GatewaySettings& s);

}  // namespace rowferry::forward
