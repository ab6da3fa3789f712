#pragma once
// A table's columns as the database's catalogue lists them (ColumnTypesSql).

#include <string>
#include <utility>
#include <vector>

#include "sql/dialect.h"

namespace soci {
class session;
}

namespace rowferry::sql {

// The columns of `table` in their order, as (name, type name) pairs; none
// when the table does not exist. Throws the client's error.
std::vector<std::pair<std::string, std::string>> ListColumns(soci::session& session, Dialect d,
                                                             const std::string& table);

}  // namespace rowferry::sql
