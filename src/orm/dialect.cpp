/*
 * Builds the text and the parameter list of each row operation for the three dialects. A builder
 * writes quoted identifiers into the text and hands values to a Params, whose placeholder numbers
 * match the positions in the returned list. UpsertSql extends InsertSql for MySQL and Postgres but
 * writes a separate MERGE for SQL Server. The builders do not call CheckIdent, so the caller has
 * to check names itself.
 */
#include "orm/dialect.h"

#include <fmt/format.h>

namespace rowferry::orm {

namespace {

// Collects the parameters of one statement and names their placeholders.
class Params {
  public:
    // The number is the index of the value just stored: the first call returns ":p0", the second
    // ":p1". Calls must therefore follow the order in which the values are to be listed.
    std::string Add(const Json& value) {
        list_.push_back(value);
        return fmt::format(":p{}", list_.size() - 1);
    }
    // Moves the list out, so it has to be the last call on a Params.
    std::vector<Json> Take() { return std::move(list_); }

  private:
    std::vector<Json> list_;
};

std::string Columns(Dialect d, const Row& row) {
    std::string out;
    for (const auto& [column, value] : row) {
        if (!out.empty()) out += ',';
        out += QuoteIdent(d, column);
    }
    return out;
}

// Walks the row in the same order as Columns, which keeps names and placeholders paired: columns a
// and b give ":p0,:p1".
std::string Values(const Row& row, Params& params) {
    std::string out;
    for (const auto& [column, value] : row) {
        if (!out.empty()) out += ',';
        out += params.Add(value);
    }
    return out;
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
        // Only the closing character ends a quoted name, so only it is doubled: for SQL Server
        // "a[b" becomes "[a[b]".
        if (c == close) out += c;
    }
    out += close;
    return out;
}

service::Status CheckIdent(Dialect d, std::string_view name) {
    if (name.find('\0') != std::string_view::npos) {
        return service::Error{"identifier " + QuoteIdent(d, name) + " holds a NUL character"};
    }
    // "a:b" passes for Postgres and is refused for the other two.
    if (d != Dialect::Postgres && name.find_first_of(":'") != std::string_view::npos) {
        return service::Error{fmt::format("identifier {} holds \":\" or \"'\", which {} cannot use",
                                          QuoteIdent(d, name), DialectName(d))};
    }
    return std::nullopt;
}

Sql InsertSql(Dialect d, const std::string& table, const Row& row) {
    Params params;
    std::string text = "INSERT INTO " + QuoteIdent(d, table);
    // An insert without columns needs its own form, and MySQL's differs from that of the others.
    if (row.empty()) {
        text += d == Dialect::MySQL ? " () VALUES ()" : " DEFAULT VALUES";
    } else {
        text += " (" + Columns(d, row) + ") VALUES (" + Values(row, params) + ")";
    }
    return {std::move(text), params.Take()};
}

// On SQL Server the conflict column and every column in assign must also be in row, because the
// source holds only the row's columns.
Sql UpsertSql(Dialect d, const std::string& table, const Row& row, const std::string& conflict,
              const std::vector<std::string>& assign) {
    if (d == Dialect::SQLServer) {
        // MERGE matching on the conflict column: the new row is the source.
        Params params;
        std::string source;
        std::string inserted;
        for (const auto& [column, value] : row) {
            if (!source.empty()) {
                source += ',';
                inserted += ',';
            }
            // Each value is bound once here and later read as a source column. A row with id and v
            // gives "SELECT :p0 AS [id],:p1 AS [v]", then inserts "source.[id],source.[v]".
            source += params.Add(value) + " AS " + QuoteIdent(d, column);
            inserted += "source." + QuoteIdent(d, column);
        }
        std::string set;
        for (const auto& column : assign) {
            if (!set.empty()) set += ',';
            set += "target." + QuoteIdent(d, column) + "=source." + QuoteIdent(d, column);
        }
        std::string text = "MERGE INTO " + QuoteIdent(d, table) + " AS target USING (SELECT " +
                           source + ") AS source ON target." + QuoteIdent(d, conflict) +
                           "=source." + QuoteIdent(d, conflict);
        // With nothing to assign the clause is left out, so a matching row stays unchanged.
        if (!set.empty()) text += " WHEN MATCHED THEN UPDATE SET " + set;
        // SQL Server requires the closing semicolon on a MERGE.
        text +=
            " WHEN NOT MATCHED THEN INSERT (" + Columns(d, row) + ") VALUES (" + inserted + ");";
        return {std::move(text), params.Take()};
    }

    Sql sql = InsertSql(d, table, row);
    std::string set;
    for (const auto& column : assign) {
        if (!set.empty()) set += ',';
        const std::string name = QuoteIdent(d, column);
        // VALUES(name) and EXCLUDED.name both mean the value the insert tried to write, so no
        // second parameter is needed.
        set += d == Dialect::MySQL ? name + "=VALUES(" + name + ")" : name + "=EXCLUDED." + name;
    }
    if (d == Dialect::MySQL) {
        // Without assignments the colliding row is left as it is.
        if (set.empty()) set = QuoteIdent(d, conflict) + "=" + QuoteIdent(d, conflict);
        // MySQL reacts to a collision on any unique key, not just on the conflict column.
        sql.text += " ON DUPLICATE KEY UPDATE " + set;
    } else {
        // Postgres needs a unique index or constraint on exactly this column.
        sql.text += " ON CONFLICT (" + QuoteIdent(d, conflict) + ")";
        sql.text += set.empty() ? " DO NOTHING" : " DO UPDATE SET " + set;
    }
    return sql;
}

// Ordering by "id" makes the choice repeatable when several rows match, so the table must have
// that column.
Sql FirstSql(Dialect d, const std::string& table, const std::string& column, const Json& value) {
    Params params;
    const std::string where = " FROM " + QuoteIdent(d, table) + " WHERE " + QuoteIdent(d, column) +
                              "=" + params.Add(value) + " ORDER BY " + QuoteIdent(d, "id");
    std::string text =
        d == Dialect::SQLServer ? "SELECT TOP 1 *" + where : "SELECT *" + where + " LIMIT 1";
    return {std::move(text), params.Take()};
}

// The id is added after the SET values and takes the last number: a row with id, a and b gives
// a=:p0, b=:p1 and id=:p2. The row must hold a column other than "id", or the SET list is empty.
Sql UpdateByIdSql(Dialect d, const std::string& table, const Json& id, const Row& row) {
    Params params;
    std::string set;
    for (const auto& [column, value] : row) {
        if (column == "id") continue;
        if (!set.empty()) set += ',';
        set += QuoteIdent(d, column) + "=" + params.Add(value);
    }
    std::string text = "UPDATE " + QuoteIdent(d, table) + " SET " + set + " WHERE " +
                       QuoteIdent(d, "id") + "=" + params.Add(id);
    return {std::move(text), params.Take()};
}

}  // namespace rowferry::orm
