/*
 * Runs the dialect's catalogue query for one table and copies its first two result columns, as
 * strings, into pairs.
 */
#include "sql/catalogue.h"

#include <soci/soci.h>

namespace rowferry::sql {

std::vector<std::pair<std::string, std::string>> ListColumns(soci::session& session, Dialect d,
                                                             const std::string& table) {
    const Sql sql = ColumnTypesSql(d, table);
    // Bound by reference below, so this copy has to outlive the reading of the rows.
    std::string name = sql.params.at(0).get<std::string>();
    std::vector<std::pair<std::string, std::string>> columns;
    soci::rowset<soci::row> rows = (session.prepare << sql.text, soci::use(name, "p0"));
    for (const auto& r : rows) columns.emplace_back(r.get<std::string>(0), r.get<std::string>(1));
    return columns;
}

}  // namespace rowferry::sql
