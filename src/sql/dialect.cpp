/*
 * Turns row operations into SQL text plus an ordered parameter list for three dialects, and
 * decides how each JSON value is sent. A builder collects its values in a Params, which hands out
 * a placeholder for each, and ends with Take, which packs text, values, table and column names
 * into one Sql. The multi-row builders are the base: InsertSql and UpsertSql wrap a single row for
 * them, and ChangesSql cuts a list of changes into groups for them. The column names kept beside
 * the values let a caller look up each column's kind with KindOfType and ColumnKey and pass it to
 * Bind just before sending. Nothing here talks to a database or keeps state between calls.
 */
#include "sql/dialect.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <set>

#include "base/text.h"

namespace rowferry::sql {

namespace {

// Collects the parameters of one statement and names their placeholders.
class Params {
  public:
    // `column` is the column the value goes to or is compared with.
    std::string Add(const Json& value, const std::string& column) {
        // Both lists grow together, so that index i of one belongs to index i of the other. The
        // placeholder is numbered after the push: the first value gives ":p0", the third ":p2".
        // Calls must therefore be made once per value, and the returned name be placed in the
        // text.
        list_.push_back(value);
        columns_.push_back(column);
        return fmt::format(":p{}", list_.size() - 1);
    }
    // Moves the lists out, so it is the last call on a Params; a later Add would start again at
    // ":p0".
    Sql Take(std::string text, const std::string& table) {
        return {std::move(text), std::move(list_), table, std::move(columns_)};
    }

  private:
    std::vector<Json> list_;
    std::vector<std::string> columns_;
};

// Walks the row in its own iteration order, the same order in which Values adds the parameters.
// The two must stay in step, or values would land in the wrong columns.
std::string Columns(Dialect d, const Row& row) {
    std::string out;
    for (const auto& [column, value] : row) {
        if (!out.empty()) out += ',';
        out += QuoteIdent(d, column);
    }
    return out;
}

// Adds each value of the row as a parameter and returns the placeholders: for two columns after
// three earlier values, ":p3,:p4".
std::string Values(const Row& row, Params& params) {
    std::string out;
    for (const auto& [column, value] : row) {
        if (!out.empty()) out += ',';
        out += params.Add(value, column);
    }
    return out;
}

// The text of a number as JSON writes it: integers in full, other numbers in
// the shortest form that reads back as the same number.
Bound AsText(const Json& v) {
    Bound b;
    b.type = Bound::Type::Text;
    // A string is sent as its bare characters, since dump would put JSON quotes around it. In the
    // dumped values, invalid UTF-8 is replaced instead of making dump throw.
    b.text = v.is_string() ? v.get<std::string>()
                           : v.dump(-1, ' ', false, Json::error_handler_t::replace);
    return b;
}

Bound AsInteger(long long i) {
    Bound b;
    b.type = Bound::Type::Integer;
    b.integer = i;
    return b;
}

}  // namespace

const char* DialectName(Dialect d) {
    switch (d) {
        case Dialect::MySQL:
            return "mysql";
        case Dialect::Postgres:
            return "postgres";
        case Dialect::SQLServer:
            return "mssql";
    }
    return "";
}

// Doubling the closing character is enough, as the opening bracket has no meaning inside a quoted
// name: for SQL Server, a[b]c becomes [a[b]]c].
std::string QuoteIdent(Dialect d, std::string_view name) {
    char open = '`';
    char close = '`';
    if (d == Dialect::Postgres) {
        open = close = '"';
    } else if (d == Dialect::SQLServer) {
        open = '[';
        close = ']';
    }
    std::string out(1, open);
    for (char c : name) {
        out += c;
        if (c == close) out += c;
    }
    out += close;
    return out;
}

// An empty Status means that the name can be used. The statement builders do not call this
// themselves, so it is for their caller to check the names before a statement is sent.
base::Status CheckIdent(Dialect d, std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return base::Error{"identifier " + QuoteIdent(d, name) + " holds a NUL character"};
    }
    if (d != Dialect::Postgres && name.find_first_of(":'") != std::string_view::npos) {
        return base::Error{fmt::format("identifier {} holds \":\" or \"'\", which {} cannot use",
                                       QuoteIdent(d, name), DialectName(d))};
    }
    return std::nullopt;
}

// Needs at least one row, and takes the column list from the first one, so all rows must have its
// columns in its order. Two rows of a and b in MySQL give INSERT INTO `t` (`a`,`b`) VALUES
// (:p0,:p1),(:p2,:p3).
Sql InsertRowsSql(Dialect d, const std::string& table, std::span<const Row* const> rows) {
    Params params;
    std::string text = "INSERT INTO " + QuoteIdent(d, table);
    // A row without columns asks for a row of defaults, which has its own syntax per dialect. The
    // text inserts one such row however many are passed, which is why ChangesSql puts empty rows
    // in statements of their own.
    if (rows.front()->empty()) {
        text += d == Dialect::MySQL ? " () VALUES ()" : " DEFAULT VALUES";
        return params.Take(std::move(text), table);
    }
    text += " (" + Columns(d, *rows.front()) + ") VALUES ";
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) text += ',';
        text += "(" + Values(*rows[i], params) + ")";
    }
    return params.Take(std::move(text), table);
}

Sql InsertSql(Dialect d, const std::string& table, const Row& row) {
    const Row* rows[] = {&row};
    return InsertRowsSql(d, table, rows);
}

// `assign` names the columns overwritten when a row with the same `conflict` value exists; the
// others keep their stored values.
Sql UpsertSql(Dialect d, const std::string& table, const Row& row, const std::string& conflict,
              const std::vector<std::string>& assign) {
    const Row* rows[] = {&row};
    return UpsertRowsSql(d, table, rows, conflict, assign);
}

Sql UpsertRowsSql(Dialect d, const std::string& table, std::span<const Row* const> rows,
                  const std::string& conflict, const std::vector<std::string>& assign) {
    // Reads the first row alone; further rows would be dropped, so callers pass one at a time, as
    // ChangesSql does.
    if (d == Dialect::SQLServer) {
        const Row& row = *rows.front();
        // MERGE matching on the conflict column: the new row is the source.
        Params params;
        std::string source;
        std::string inserted;
        for (const auto& [column, value] : row) {
            if (!source.empty()) {
                source += ',';
                inserted += ',';
            }
            // Each value becomes a named column of the source, as in :p0 AS [id],:p1 AS [name].
            // The update and insert branches then refer to the source names, so that each value is
            // sent once.
            source += params.Add(value, column) + " AS " + QuoteIdent(d, column);
            inserted += "source." + QuoteIdent(d, column);
        }
        std::string set;
        for (const auto& column : assign) {
            if (!set.empty()) set += ',';
            set += "target." + QuoteIdent(d, column) + "=source." + QuoteIdent(d, column);
        }
        // The match reads source.<conflict>, so the row must contain the conflict column. With no
        // assignments the WHEN MATCHED branch is left out and an existing row stays untouched. The
        // text ends in a semicolon because SQL Server requires one after MERGE.
        std::string text = "MERGE INTO " + QuoteIdent(d, table) + " AS target USING (SELECT " +
                           source + ") AS source ON target." + QuoteIdent(d, conflict) +
                           "=source." + QuoteIdent(d, conflict);
        if (!set.empty()) text += " WHEN MATCHED THEN UPDATE SET " + set;
        text +=
            " WHEN NOT MATCHED THEN INSERT (" + Columns(d, row) + ") VALUES (" + inserted + ");";
        return params.Take(std::move(text), table);
    }

    // The other dialects extend a plain insert with a conflict clause. The clause refers to the
    // inserted values by column name and adds no parameters, so the list from InsertRowsSql stays
    // valid.
    Sql sql = InsertRowsSql(d, table, rows);
    std::string set;
    for (const auto& column : assign) {
        if (!set.empty()) set += ',';
        const std::string name = QuoteIdent(d, column);
        // With `name` assigned, MySQL gets `name`=VALUES(`name`) and PostgreSQL
        // "name"=EXCLUDED."name"; both mean the value that the colliding row tried to insert.
        set += d == Dialect::MySQL ? name + "=VALUES(" + name + ")" : name + "=EXCLUDED." + name;
    }
    if (d == Dialect::MySQL) {
        // Without assignments the colliding row is left as it is.
        if (set.empty()) set = QuoteIdent(d, conflict) + "=" + QuoteIdent(d, conflict);
        sql.text += " ON DUPLICATE KEY UPDATE " + set;
    } else {
        sql.text += " ON CONFLICT (" + QuoteIdent(d, conflict) + ")";
        sql.text += set.empty() ? " DO NOTHING" : " DO UPDATE SET " + set;
    }
    return sql;
}

size_t RowsPerStatement(Dialect d, size_t columns) {
    constexpr size_t kMostRows = 500;
    // Parameters per statement: 65,535 for MySQL and PostgreSQL, 2,100 for SQL
    // Server (less a margin for its client).
    const size_t params = d == Dialect::SQLServer ? 2000 : 65535;
    // Ten columns allow 6553 rows by parameters in MySQL, cut to 500, and 200 rows in SQL Server;
    // 200 columns in PostgreSQL allow 327. Zero columns count as one to avoid dividing by zero,
    // and the lower bound of 1 keeps a very wide row from giving 0, with which ChangesSql would
    // never advance.
    return std::clamp<size_t>(params / std::max<size_t>(columns, 1), 1, kMostRows);
}

namespace {

// Compares names pairwise in iteration order and ignores the values. The sizes are compared first
// because std::equal walks `b` without checking its end.
bool SameColumns(const Row& a, const Row& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](const auto& x, const auto& y) { return x.first == y.first; });
}

// Whether `b` can share a statement with `a`.
bool Alike(const Change& a, const Change& b) {
    // An insert, which has no conflict column, never joins an upsert. For two upserts the
    // pointed-to names are compared, not the pointers, so equal settings held in different objects
    // still share a statement.
    if ((a.conflict == nullptr) != (b.conflict == nullptr)) return false;
    if (a.conflict != nullptr && (*a.conflict != *b.conflict || *a.assign != *b.assign)) {
        return false;
    }
    return SameColumns(*a.row, *b.row);
}

}  // namespace

// Keeps the order of the changes: a group ends at the first change that does not fit, and nothing
// is moved past it. Run in order, the statements thus have later changes to a row act after
// earlier ones.
std::vector<Sql> ChangesSql(Dialect d, const std::string& table, std::span<const Change> changes) {
    std::vector<Sql> out;
    // The inner loop advances i. It takes at least the first change of each group, since every
    // break needs a nonempty `rows`, so the outer loop always moves on.
    for (size_t i = 0; i < changes.size();) {
        const Change& first = changes[i];
        const bool upsert = first.conflict != nullptr;
        const size_t most = first.row->empty() || (upsert && d == Dialect::SQLServer)
                                ? 1
                                : RowsPerStatement(d, first.row->size());
        std::vector<const Row*> rows;
        std::set<Json> keys;
        for (; i < changes.size() && rows.size() < most; ++i) {
            const Change& c = changes[i];
            if (!rows.empty() && !Alike(first, c)) break;
            if (upsert && d == Dialect::Postgres) {
                // ON CONFLICT DO UPDATE takes each conflicting row once.
                auto key = c.row->find(*first.conflict);
                // A repeated conflict value, or a row without the conflict column, ends the group
                // and opens the next one with fresh keys. Conflict values 1, 2, 1, 3 give two
                // statements, (1, 2) and (1, 3). As the first row of a group such a change is
                // taken, so it cannot stall the loop.
                if (key == c.row->end() || !keys.insert(key->second).second) {
                    if (!rows.empty()) break;
                }
            }
            rows.push_back(c.row);
        }
        Sql sql = upsert ? UpsertRowsSql(d, table, rows, *first.conflict, *first.assign)
                         : InsertRowsSql(d, table, rows);
        // With 1203 like rows of few columns in MySQL, the statements hold 500, 500 and 203 rows,
        // and the last is marked. Pool::Exec does not cache the marked ones, so odd sizes do not
        // crowd out texts that come again.
        sql.oneOff = rows.size() != 1 && rows.size() != most;
        out.push_back(std::move(sql));
    }
    return out;
}

// Ordering by "id" makes the choice definite when several rows match: the one with the lowest id.
// The table must have such a column.
Sql FirstSql(Dialect d, const std::string& table, const std::string& column, const Json& value) {
    Params params;
    const std::string where = " FROM " + QuoteIdent(d, table) + " WHERE " + QuoteIdent(d, column) +
                              "=" + params.Add(value, column) + " ORDER BY " + QuoteIdent(d, "id");
    std::string text =
        d == Dialect::SQLServer ? "SELECT TOP 1 *" + where : "SELECT *" + where + " LIMIT 1";
    return params.Take(std::move(text), table);
}

// The new values come first and the id last: for columns a and b they are :p0 and :p1, and the id
// is :p2. An "id" within the row is skipped, so the key is not changed. The row needs some other
// column, or the SET list would be empty; Pool::UpdateById returns before that case.
Sql UpdateByIdSql(Dialect d, const std::string& table, const Json& id, const Row& row) {
    Params params;
    std::string set;
    for (const auto& [column, value] : row) {
        if (column == "id") continue;
        if (!set.empty()) set += ',';
        set += QuoteIdent(d, column) + "=" + params.Add(value, column);
    }
    std::string text = "UPDATE " + QuoteIdent(d, table) + " SET " + set + " WHERE " +
                       QuoteIdent(d, "id") + "=" + params.Add(id, "id");
    return params.Take(std::move(text), table);
}

// A type that is not listed, such as a date, gives Unknown, and Bind then goes by the JSON value.
ColumnKind KindOfType(std::string_view type) {
    static const std::map<std::string, ColumnKind, std::less<>> kinds = {
        {"tinyint", ColumnKind::Integer},
        {"smallint", ColumnKind::Integer},
        {"mediumint", ColumnKind::Integer},
        {"int", ColumnKind::Integer},
        {"integer", ColumnKind::Integer},
        {"bigint", ColumnKind::Integer},
        {"decimal", ColumnKind::Decimal},
        {"numeric", ColumnKind::Decimal},
        {"money", ColumnKind::Decimal},
        {"smallmoney", ColumnKind::Decimal},
        {"float", ColumnKind::Float},
        {"double", ColumnKind::Float},
        {"double precision", ColumnKind::Float},
        {"real", ColumnKind::Float},
        {"boolean", ColumnKind::Boolean},
        {"bit", ColumnKind::Boolean},
        {"char", ColumnKind::Text},
        {"varchar", ColumnKind::Text},
        {"character", ColumnKind::Text},
        {"character varying", ColumnKind::Text},
        {"text", ColumnKind::Text},
        {"tinytext", ColumnKind::Text},
        {"mediumtext", ColumnKind::Text},
        {"longtext", ColumnKind::Text},
        {"nchar", ColumnKind::Text},
        {"nvarchar", ColumnKind::Text},
        {"ntext", ColumnKind::Text},
        {"json", ColumnKind::Text},
        {"jsonb", ColumnKind::Text},
    };
    // "int(11)", "double unsigned": the name without size or attributes.
    std::string name = base::text::ToLower(type.substr(0, type.find('(')));
    // For the rest the first word decides: "character varying" is looked up as "character", of the
    // same kind, and "timestamp without time zone" as "timestamp", which is not listed and so
    // Unknown.
    if (name != "double precision") name = name.substr(0, name.find(' '));
    auto it = kinds.find(name);
    return it == kinds.end() ? ColumnKind::Unknown : it->second;
}

// Names must pass through here both when a ColumnKinds is filled and when it is searched;
// otherwise a column written as Name would miss the entry "name" in MySQL.
std::string ColumnKey(Dialect d, std::string_view column) {
    return d == Dialect::Postgres ? std::string(column) : base::text::ToLower(column);
}

// The parameter and the statement carry empty column and table names, as the value is compared
// with a catalogue column. Pool::Bind looks up no types for a parameter without a column name.
Sql ColumnTypesSql(Dialect d, const std::string& table) {
    Params params;
    std::string text;
    switch (d) {
        case Dialect::MySQL:
            text =
                "SELECT COLUMN_NAME, DATA_TYPE FROM information_schema.COLUMNS WHERE "
                "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = " +
                params.Add(table, "") + " ORDER BY ORDINAL_POSITION";
            break;
        // to_regclass reads its argument by the rules of SQL, so the parameter is the quoted name:
        // a bare Orders would be folded to orders. For a table that does not exist it yields NULL,
        // and the query returns no rows instead of failing.
        case Dialect::Postgres:
            // The table as the statements name it, found along the search path.
            text =
                "SELECT attname::text, atttypid::regtype::text FROM pg_attribute WHERE "
                "attrelid = to_regclass(" +
                params.Add(QuoteIdent(d, table), "") +
                ") AND attnum > 0 AND NOT attisdropped ORDER BY attnum";
            break;
        case Dialect::SQLServer:
            text =
                "SELECT COLUMN_NAME, DATA_TYPE FROM INFORMATION_SCHEMA.COLUMNS WHERE "
                "TABLE_SCHEMA = SCHEMA_NAME() AND TABLE_NAME = " +
                params.Add(table, "") + " ORDER BY ORDINAL_POSITION";
            break;
    }
    return params.Take(std::move(text), "");
}

// The order of the tests matters: the JSON library counts an unsigned number as an integer too, so
// the unsigned test comes first to catch values above the signed range.
base::Result<Bound> Bind(Dialect d, ColumnKind kind, const Json& v, const std::string& column) {
    if (v.is_null()) return Bound{};
    if (v.is_boolean()) {
        if (d == Dialect::Postgres) return AsText(v.get<bool>() ? "true" : "false");
        return AsInteger(v.get<bool>() ? 1 : 0);
    }
    if (v.is_number_unsigned()) {
        // Above the signed range only a text carries it whole.
        if (v.get<unsigned long long>() > LLONG_MAX) return AsText(v);
        return AsInteger(v.get<long long>());
    }
    if (v.is_number_integer()) return AsInteger(v.get<long long>());
    if (v.is_number_float()) {
        const double x = v.get<double>();
        if (kind == ColumnKind::Integer || kind == ColumnKind::Boolean) {
            // -2^63 <= x < 2^63: the range of a 64-bit integer.
            if (std::floor(x) == x && x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
                // The range test comes before the cast because converting a double outside the
                // range is undefined. The upper bound is exclusive, since 2^63 itself does not
                // fit. NaN fails the comparison with its own floor.
                return AsInteger(static_cast<long long>(x));
            }
            if (d == Dialect::MySQL && std::isfinite(x)) {
                return base::Error{fmt::format("column {} holds whole numbers, not {}",
                                               QuoteIdent(d, column), v.dump())};
            }
        }
        // A fraction for a decimal or text column of SQL Server skips this branch and goes as
        // text, so 0.1 arrives as the digits 0.1 and not as the nearest binary value.
        if (d == Dialect::SQLServer && (kind == ColumnKind::Unknown || kind == ColumnKind::Float)) {
            Bound b;
            b.type = Bound::Type::Double;
            b.real = x;
            return b;
        }
        // Both other clients send every value as text, and SOCI would print up
        // to 20 digits (0.1 as 0.10000000000000000555).
        return AsText(v);
    }
    // Strings, objects and lists end here, whatever the kind of the column.
    return AsText(v);
}

}  // namespace rowferry::sql
