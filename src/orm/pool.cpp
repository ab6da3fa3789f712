/*
 * Runs row operations over reusable SOCI sessions and reports failures as a WriteError, whose flag
 * tells whether the database was unreachable. Insert, Upsert and UpdateById pass through Write,
 * and First goes straight to Run. Run takes a connection, binds the values by column kind,
 * executes a cached prepared statement and hands the connection back. mu_ guards the idle list,
 * the counter and the column kinds, and is not held during database calls. A connection belongs to
 * one caller at a time, so its statement cache needs no lock.
 */
#include "orm/pool.h"

#include <fmt/format.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <climits>
#include <map>

#include "service/db/sql/watchdog.h"

namespace rowferry::orm {

using service::Result;
using service::Status;

namespace {

// Limit per connection. When a new statement finds the cache full, the whole cache is emptied
// rather than one entry.
constexpr size_t kMaxPrepared = 64;

// Null and Text share a letter because both are bound through the string storage; the indicator
// tells them apart. One prepared statement thus serves both.
char TypeChar(Bound::Type t) {
    switch (t) {
        case Bound::Type::Integer:
            return 'i';
        case Bound::Type::Double:
            return 'd';
        case Bound::Type::Null:
        case Bound::Type::Text:
            break;
    }
    return 's';
}

// Whether a failed statement shows that the database cannot be reached: the
// connection was refused, lost or timed out, or the server is shutting down.
bool Unreachable(const soci::soci_error& e) {
    if (e.get_error_category() == soci::soci_error::connection_error) return true;
    if (const auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
        // Connection exceptions (class 08), shutdown, not yet accepting
        // connections, and a statement cancelled by its time-out.
        const std::string state = pg->sqlstate();
        // rfind with position 0 tests the prefix only, so "08006" matches and "22008" does not.
        return state.rfind("08", 0) == 0 || state == "57P01" || state == "57P02" ||
               state == "57P03" || state == "57014";
    }
    if (const auto* my = dynamic_cast<const soci::mysql_soci_error*>(&e)) {
        // Server shutdown, and the client's read time-out and lost connection.
        const unsigned n = my->err_num_;
        return n == 1053 || n == 2013 || n == 2055 || n == 4031;
    }
    if (const auto* odbc = dynamic_cast<const soci::odbc_soci_error*>(&e)) {
        // Time-out expired.
        return std::string(reinterpret_cast<const char*>(odbc->odbc_error_code())) == "HYT00";
    }
    return false;
}

// The kinds of a table's columns as the database lists them.
ColumnKinds LoadKinds(soci::session& session, Dialect d, const std::string& table) {
    const Sql sql = ColumnTypesSql(d, table);
    // SOCI keeps a reference to a bound value, so the name needs a variable that lives as long as
    // the rowset.
    std::string name = sql.params.at(0).get<std::string>();
    ColumnKinds kinds;
    soci::rowset<soci::row> rows = (session.prepare << sql.text, soci::use(name, "p0"));
    for (const auto& r : rows) {
        // Bind looks kinds up through ColumnKey as well; both sides must use it or columns would
        // not be found.
        kinds[ColumnKey(d, r.get<std::string>(0))] = KindOfType(r.get<std::string>(1));
    }
    return kinds;
}

Json CellValue(const soci::row& r, std::size_t i) {
    if (r.get_indicator(i) == soci::i_null) return nullptr;
    switch (r.get_properties(i).get_data_type()) {
        case soci::dt_string:
        case soci::dt_xml:
            return r.get<std::string>(i);
        case soci::dt_double:
            return r.get<double>(i);
        case soci::dt_integer:
            return r.get<int>(i);
        case soci::dt_long_long:
            return r.get<long long>(i);
        case soci::dt_unsigned_long_long:
            return r.get<unsigned long long>(i);
        case soci::dt_date: {
            const std::tm tm = r.get<std::tm>(i);
            // tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 0 print as
            // "2024-01".
            return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        }
        // Blob content is not carried over; such a cell reads as null.
        case soci::dt_blob:
            break;
    }
    return nullptr;
}

// The first identifier of a statement that the dialect's client cannot use.
service::Status CheckIdents(Dialect d, const std::string& table, const Row& row,
                            const std::vector<std::string>& more = {}) {
    // The table is checked first, then the row's columns, then the extra names, and the first
    // refusal is returned.
    if (auto err = CheckIdent(d, table)) return err;
    for (const auto& [column, value] : row) {
        if (auto err = CheckIdent(d, column)) return err;
    }
    for (const auto& column : more) {
        if (auto err = CheckIdent(d, column)) return err;
    }
    return std::nullopt;
}

}  // namespace

// One bound value with the storage SOCI reads at every execution.
struct Pool::Param {
    Bound value;
    // With i_null SOCI sends NULL whatever the value's storage holds.
    soci::indicator ind = soci::i_ok;
};

// A prepared statement with the storage of its parameters and of its result row.
struct Prepared {
    // SOCI holds references to params and row. st is declared last so that it is destroyed first,
    // and params must not be resized once bound.
    std::vector<Pool::Param> params;
    soci::row row;
    std::unique_ptr<soci::statement> st;
};

struct Pool::Conn {
    // Declared before the statements, so they are destroyed while their session still exists.
    std::unique_ptr<soci::session> session;
    std::map<std::string, std::unique_ptr<Prepared>> prepared;  // by text and value types

    // Runs `text` with the bound values; a query fetches its first row.
    Outcome Execute(const std::string& text, const std::vector<Param>& values, bool query) {
        // The key is the text, a NUL and one letter per value: an integer followed by a null adds
        // "is". The types belong in it because a statement is bound to storage of a fixed type.
        std::string key = text + '\0';
        for (const auto& v : values) key += TypeChar(v.value.type);
        auto it = prepared.find(key);
        if (it == prepared.end()) {
            if (prepared.size() >= kMaxPrepared) prepared.clear();
            auto p = std::make_unique<Prepared>();
            // The values are copied before binding, as the statement will refer to these copies.
            // Prepared lives on the heap, so their addresses stay the same when its pointer moves
            // into the map.
            p->params = values;
            soci::details::prepare_temp_type prep = session->prepare << text;
            for (size_t i = 0; i < p->params.size(); ++i) {
                Param& param = p->params[i];
                const std::string name = "p" + std::to_string(i);
                switch (param.value.type) {
                    case Bound::Type::Integer:
                        // The comma is SOCI's overloaded operator, which attaches the parameter to
                        // the statement. The names p0, p1 and so on match the placeholders in the
                        // text.
                        prep, soci::use(param.value.i, param.ind, name);
                        break;
                    case Bound::Type::Double:
                        prep, soci::use(param.value.d, param.ind, name);
                        break;
                    case Bound::Type::Null:
                    case Bound::Type::Text:
                        prep, soci::use(param.value.s, param.ind, name);
                }
            }
            if (query) prep, soci::into(p->row);
            // If preparing throws, nothing has been added to the cache yet.
            p->st = std::make_unique<soci::statement>(prep);
            it = prepared.emplace(key, std::move(p)).first;
        } else {
            // The statement reads the values where they were bound.
            for (size_t i = 0; i < values.size(); ++i) it->second->params[i] = values[i];
        }
        Prepared& p = *it->second;
        Outcome out;
        bool got = false;
        try {
            // For a query, the result tells whether a first row was fetched.
            got = p.st->execute(true);
        } catch (...) {
            // A statement that failed is dropped, so the next use prepares it anew.
            prepared.erase(it);
            throw;
        }
        if (query) {
            if (got) {
                // The row is created only when one was fetched, so an empty optional means that
                // nothing matched.
                out.row.emplace();
                for (std::size_t i = 0; i < p.row.size(); ++i) {
                    (*out.row)[p.row.get_properties(i).get_name()] = CellValue(p.row, i);
                }
                out.rows = 1;
            }
        } else {
            out.rows = p.st->get_affected_rows();
        }
        return out;
    }
};

Pool::Pool(ConnectParams params, std::shared_ptr<StatementLog> log)
    : params_(std::move(params)), log_(std::move(log)) {}

// Defined here, where Conn is a complete type, as destroying the idle connections requires.
Pool::~Pool() = default;

// Connects once at once, so wrong parameters show up here; the connection then waits in the idle
// list for the first statement.
Result<std::shared_ptr<Pool>> Pool::Open(ConnectParams params, std::shared_ptr<StatementLog> log) {
    std::shared_ptr<Pool> pool(new Pool(std::move(params), std::move(log)));
    auto conn = pool->Connect();
    if (!conn) return conn.error();
    pool->Release(std::move(*conn));
    return pool;
}

// Makes no connection, so an unreachable database first shows as the error of a statement.
std::shared_ptr<Pool> Pool::Deferred(ConnectParams params, std::shared_ptr<StatementLog> log) {
    return std::shared_ptr<Pool>(new Pool(std::move(params), std::move(log)));
}

Result<std::unique_ptr<Pool::Conn>> Pool::Connect() {
    auto session = OpenSession(params_);
    if (!session) return session.error();
    auto conn = std::make_unique<Conn>();
    conn->session = std::move(*session);
    // The lock is taken only after the session is open, so a slow connect does not hold up other
    // threads.
    std::lock_guard lock(mu_);
    ++opened_;
    return conn;
}

Result<std::unique_ptr<Pool::Conn>> Pool::Acquire() {
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            // The connection returned last is used first, which favours those with recently
            // prepared statements.
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return conn;
        }
    }
    return Connect();
}

// When the idle list is full, the connection is closed as the parameter is destroyed, after the
// lock has been released. kMaxIdle limits the connections kept, not those in use.
void Pool::Release(std::unique_ptr<Conn> conn) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
}

size_t Pool::Opened() const {
    std::lock_guard lock(mu_);
    return opened_;
}

size_t Pool::Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
}

// The lock is free during the load, so two threads may read the same table's types at once; the
// later result stays. The shared pointer keeps a caller's kinds valid when the cache is cleared or
// the entry erased.
std::shared_ptr<const ColumnKinds> Pool::Kinds(Conn& conn, const std::string& table) {
    {
        std::lock_guard lock(mu_);
        auto it = kinds_.find(table);
        if (it != kinds_.end()) return it->second;
    }
    std::shared_ptr<const ColumnKinds> kinds;
    try {
        kinds = std::make_shared<const ColumnKinds>(LoadKinds(*conn.session, dialect(), table));
    } catch (const std::exception&) {
        // Without the types the values go by their JSON kinds alone; a broken
        // connection fails the statement itself.
        if (!conn.session->is_connected()) throw;
        // The empty result is not cached, so the next statement on this table tries the load
        // again.
        return std::make_shared<const ColumnKinds>();
    }
    std::lock_guard lock(mu_);
    if (kinds_.size() >= kMaxTables) kinds_.clear();
    kinds_[table] = kinds;
    return kinds;
}

void Pool::ForgetKinds(const std::string& table) {
    std::lock_guard lock(mu_);
    kinds_.erase(table);
}

// Pairs parameter i with column i, so sql.columns needs an entry for each parameter; an empty name
// leaves the kind Unknown. The kinds are fetched at the first named column, so a statement without
// one needs no lookup.
Result<std::vector<Pool::Param>> Pool::Bind(Conn& conn, const Sql& sql) {
    std::shared_ptr<const ColumnKinds> kinds;
    std::vector<Param> values(sql.params.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string& column = sql.columns.at(i);
        ColumnKind kind = ColumnKind::Unknown;
        if (!column.empty()) {
            if (!kinds) kinds = Kinds(conn, sql.table);
            auto it = kinds->find(ColumnKey(dialect(), column));
            if (it != kinds->end()) kind = it->second;
        }
        auto bound = orm::Bind(dialect(), kind, sql.params[i], column);
        if (!bound) return bound.error();
        values[i].value = std::move(*bound);
        values[i].ind = values[i].value.type == Bound::Type::Null ? soci::i_null : soci::i_ok;
    }
    return values;
}

WriteStatus Pool::Run(const Sql& sql, bool query, const Status& refused, Outcome& out) {
    // A refused statement is logged with zero duration and takes no connection.
    if (refused) {
        log_->Write(sql.text, sql.params, {}, 0, refused->text());
        return WriteError{refused->text()};
    }
    auto conn = Acquire();
    // At most two rounds: attempt 0 on an idle or new connection and, if that one broke, attempt 1
    // on a new one.
    for (int attempt = 0;; ++attempt) {
        // The clock restarts each round and after the connection was obtained, so logged times
        // leave out connecting.
        const auto start = std::chrono::steady_clock::now();
        auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
        if (!conn) {
            log_->Write(sql.text, sql.params, elapsed(), 0, conn.error().text());
            return WriteError{conn.error().text(), true};
        }
        std::string error;
        // Started inside the loop, so a second attempt is watched with its own time-out on its own
        // session.
        auto watch =
            service::db::sql::Statements().Start(*(*conn)->session, params_.statementTimeout);
        bool unreachable = false;
        try {
            auto values = Bind(**conn, sql);
            if (!values) {
                log_->Write(sql.text, sql.params, elapsed(), 0, values.error().text());
                // A value that cannot be bound says nothing against the connection, which goes
                // back for reuse. The error is not marked unreachable.
                Release(std::move(*conn));
                return WriteError{values.error().text()};
            }
            out = (*conn)->Execute(sql.text, *values, query);
            // A query without a match is logged as "record not found" but still returns success.
            log_->Write(sql.text, sql.params, elapsed(), out.rows,
                        query && !out.row ? "record not found" : "");
            Release(std::move(*conn));
            return std::nullopt;
        } catch (const soci::soci_error& e) {
            error = e.what();
            unreachable = Unreachable(e);
        } catch (const std::exception& e) {
            // Errors from outside SOCI leave unreachable false.
            error = e.what();
        }
        log_->Write(sql.text, sql.params, elapsed(), 0, error);
        // An aborted statement is not retried: its database did not answer in time.
        if (watch && watch->Aborted()) {
            // An abort before the time-out ran out is worded differently, but both count as
            // unreachable.
            if (!watch->Expired()) return WriteError{error + " (aborted)", true};
            return WriteError{fmt::format("{} (aborted after {} s without an answer)", error,
                                          params_.statementTimeout.count()),
                              true};
        }
        if ((*conn)->session->is_connected()) {
            Release(std::move(*conn));
            // A refused statement may come from a changed table: its types are
            // read again on the next write.
            if (!unreachable) ForgetKinds(sql.table);
            return WriteError{error, unreachable};
        }
        // The connection broke: drop it and run the statement once more on a
        // new connection.
        if (attempt > 0) return WriteError{error, true};
        // Connects anew instead of taking an idle connection, which may have been lost in the same
        // outage. If this fails, the next round logs and returns the error.
        conn = Connect();
    }
}

WriteStatus Pool::Insert(const std::string& table, const Row& row) {
    return Write(InsertSql(params_.dialect, table, row), CheckIdents(params_.dialect, table, row));
}

WriteStatus Pool::Upsert(const std::string& table, const Row& row, const std::string& conflict,
                         const std::vector<std::string>& assign) {
    // The conflict column and the assigned columns are quoted into the text too, so they are
    // checked along with the row's.
    std::vector<std::string> more = assign;
    more.push_back(conflict);
    return Write(UpsertSql(params_.dialect, table, row, conflict, assign),
                 CheckIdents(params_.dialect, table, row, more));
}

WriteStatus Pool::First(const std::string& table, const std::string& column, const Json& value,
                        std::optional<Row>& found) {
    Outcome out;
    auto err = Run(FirstSql(params_.dialect, table, column, value), true,
                   CheckIdents(params_.dialect, table, {}, {column}), out);
    // Set on failure as well, which clears whatever the caller's variable held. No error with an
    // empty found means that no row matched.
    found = std::move(out.row);
    return err;
}

WriteStatus Pool::UpdateById(const std::string& table, const Json& id, const Row& row) {
    // Only "id" itself: there is nothing to set.
    if (row.empty() || (row.size() == 1 && row.count("id") == 1)) return std::nullopt;
    return Write(UpdateByIdSql(params_.dialect, table, id, row),
                 CheckIdents(params_.dialect, table, row));
}

// Drops the outcome, so the number of affected rows reaches only the log.
WriteStatus Pool::Write(const Sql& sql, const Status& refused) {
    Outcome out;
    return Run(sql, false, refused, out);
}

}  // namespace rowferry::orm
