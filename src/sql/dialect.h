#pragma once
// Statement texts of the row operations per SQL dialect. Identifiers are quoted
// with their quote characters doubled, so any table or column name is one
// literal name; values never enter the text: they are the statement's
// parameters ":p0", ":p1", ... in order.
//
// Each value is sent with a type that its column accepts (Bind): numbers keep
// their JSON form (integers exact up to 64 bits, other numbers as their
// shortest round-trip text), and a whole number written as a float (21.0)
// goes to an integer column as the integer 21.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "sql/writer.h"

namespace rowferry::sql {

enum class Dialect { MySQL, Postgres, SQLServer };

const char* DialectName(Dialect d);

// An identifier quoted for the dialect: `a``b`, "a""b", [a]]b].
std::string QuoteIdent(Dialect d, std::string_view name);

// The clients of MySQL and SQL Server read ":" as the start of a parameter and
// a single quote as the start of a literal anywhere in a statement, quoted
// identifiers included; identifiers holding either are refused for them. No
// client takes a NUL character in a statement.
base::Status CheckIdent(Dialect d, std::string_view name);

struct Sql {
    std::string text;
    std::vector<Json> params;
    // The table written or read, and the column each parameter goes to or is
    // compared with (empty when none).
    std::string table;
    std::vector<std::string> columns;
    // Not worth keeping prepared: a statement of a size that rarely repeats.
    bool oneOff = false;
};

// The column types that decide how a value is sent.
enum class ColumnKind { Unknown, Integer, Decimal, Float, Boolean, Text };

// The kind of a column by the type name the database lists for it
// ("int", "bigint", "numeric", "double precision", "character varying", ...).
ColumnKind KindOfType(std::string_view type);

// Column name to kind, as one table lists them. MySQL and SQL Server compare
// column names without regard to letter case: their names are kept in lower
// case (ColumnKey).
using ColumnKinds = std::map<std::string, ColumnKind>;
std::string ColumnKey(Dialect d, std::string_view column);

// The query listing a table's columns in their order as (name, type name)
// rows: the table the statements of the same name write, found as the
// database finds it (MySQL: in the connection's database; PostgreSQL: along
// the search path; SQL Server: in the user's default schema).
Sql ColumnTypesSql(Dialect d, const std::string& table);

// A value as it is sent: null, a 64-bit integer, a double or a text.
struct Bound {
    enum class Type { Null, Integer, Double, Text };
    Type type = Type::Null;
    long long integer = 0;
    double real = 0;
    std::string text;
};

// How `v` is sent to `column` of `kind` (Unknown when its type is not known).
// Booleans are 1/0 where the boolean type is a small integer (MySQL, SQL
// Server) and true/false for PostgreSQL; objects and lists go as their JSON
// text. A fraction for an integer column is refused for MySQL, which would
// round it without a word; the other databases refuse it themselves.
base::Result<Bound> Bind(Dialect d, ColumnKind kind, const Json& v, const std::string& column);

Sql InsertSql(Dialect d, const std::string& table, const Row& row);
Sql UpsertSql(Dialect d, const std::string& table, const Row& row, const std::string& conflict,
              const std::vector<std::string>& assign);
// The same for several rows of the same columns in one statement (at least one
// row). SQL Server upserts take one row only.
Sql InsertRowsSql(Dialect d, const std::string& table, std::span<const Row* const> rows);
Sql UpsertRowsSql(Dialect d, const std::string& table, std::span<const Row* const> rows,
                  const std::string& conflict, const std::vector<std::string>& assign);
// The statements of Writer::Apply: consecutive changes of the same kind and
// columns share a statement of up to RowsPerStatement rows; a PostgreSQL upsert
// statement holds each conflict value once. Statements of a size other than one
// row or a full statement are marked one-off.
std::vector<Sql> ChangesSql(Dialect d, const std::string& table, std::span<const Change> changes);

// The most rows one statement of the dialect carries, for rows of `columns`
// columns: within the dialect's limit on parameters (and rows), and at most 500.
size_t RowsPerStatement(Dialect d, size_t columns);
Sql FirstSql(Dialect d, const std::string& table, const std::string& column, const Json& value);
Sql UpdateByIdSql(Dialect d, const std::string& table, const Json& id, const Row& row);

}  // namespace rowferry::sql
