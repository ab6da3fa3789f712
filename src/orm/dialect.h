#pragma once
// Statement texts of the row operations per SQL dialect. Identifiers are quoted
// with their quote characters doubled, so any table or column name is one
// literal name; values never enter the text: they are the statement's
// parameters ":p0", ":p1", ... in order.

#include <string>
#include <string_view>
#include <vector>

#include "orm/writer.h"
#include "service/result.h"

namespace rowferry::orm {

enum class Dialect { MySQL, Postgres, SQLServer };

const char* DialectName(Dialect d);

// An identifier quoted for the dialect: `a``b`, "a""b", [a]]b].
std::string QuoteIdent(Dialect d, std::string_view name);

// The clients of MySQL and SQL Server read ":" as the start of a parameter and
// a single quote as the start of a literal anywhere in a statement, quoted
// identifiers included; identifiers holding either are refused for them. No
// client takes a NUL character in a statement.
service::Status CheckIdent(Dialect d, std::string_view name);

struct Sql {
    std::string text;
    std::vector<Json> params;
};

Sql InsertSql(Dialect d, const std::string& table, const Row& row);
Sql UpsertSql(Dialect d, const std::string& table, const Row& row, const std::string& conflict,
              const std::vector<std::string>& assign);
Sql FirstSql(Dialect d, const std::string& table, const std::string& column, const Json& value);
Sql UpdateByIdSql(Dialect d, const std::string& table, const Json& id, const Row& row);

}  // namespace rowferry::orm
