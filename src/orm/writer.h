#pragma once
// The database writer of a forwarding job: the four row operations it needs on
// one database. Pool is the implementation over real databases.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "service/result.h"

namespace rowferry::orm {

using Json = nlohmann::json;
// Column name to value. A value keeps its kind: number, text, boolean, null;
// objects and lists are written as their JSON text.
using Row = std::map<std::string, Json>;

class Writer {
  public:
    virtual ~Writer() = default;

    // One INSERT of the row's columns and values.
    virtual service::Status Insert(const std::string& table, const Row& row) = 0;

    // INSERT of the row that, when it collides with an existing row on the
    // column `conflict`, updates that row's `assign` columns instead.
    virtual service::Status Upsert(const std::string& table, const Row& row,
                                   const std::string& conflict,
                                   const std::vector<std::string>& assign) = 0;

    // The first row, in order of "id", whose `column` equals `value`; none when
    // no row matches.
    virtual service::Result<std::optional<Row>> First(const std::string& table,
                                                      const std::string& column,
                                                      const Json& value) = 0;

    // Sets the row's columns (all but "id") on the row whose "id" is `id`.
    virtual service::Status UpdateById(const std::string& table, const Json& id,
                                       const Row& row) = 0;
};

}  // namespace rowferry::orm
