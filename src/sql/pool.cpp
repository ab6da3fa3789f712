/*
 * Runs row operations on a pool of reusable database connections, each with its own cache of
 * prepared statements. A write builds its Sql, has its identifiers checked, borrows a connection
 * in OnConnection, and reaches the database through Exec, which binds the values by column kind
 * and executes under the watchdog in Watched. The resulting Failed tells OnConnection whether the
 * connection can go back to the pool and whether the work may run again on a new one. The idle
 * list, the counters and the cached column kinds are shared between threads under mu_, while a
 * borrowed connection belongs to one caller. Apply runs several statements the same way inside one
 * transaction.
 */
#include "sql/pool.h"

#include <fmt/format.h>
#include <soci/soci.h>

#include <climits>
#include <map>

#include "sql/catalogue.h"
#include "sql/client.h"
#include "sql/watchdog.h"

namespace rowferry::sql {

using base::Result;
using base::Status;

namespace {

// A limit per connection. When it is reached, Conn::Execute empties the whole cache instead of
// choosing an entry to drop.
constexpr size_t kMaxPrepared = 64;

// Null and text share a letter because Prepare binds both to the text storage, so one prepared
// statement serves a column that is null in one run and filled in the next.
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
// connection was refused, lost or timed out, or the server is shutting down
// (each client module tells its own error codes).
bool Unreachable(const soci::soci_error& e) {
    return e.get_error_category() == soci::soci_error::connection_error ||
           sql::UnreachableByClient(e);
}

// The kinds of a table's columns as the database lists them.
ColumnKinds LoadKinds(soci::session& session, Dialect d, const std::string& table) {
    ColumnKinds kinds;
    for (const auto& [column, type] : ListColumns(session, d, table)) {
        kinds[ColumnKey(d, column)] = KindOfType(type);
    }
    return kinds;
}

Json CellValue(const soci::row& r, std::size_t i) {
    // Nulls are handled before the typed reads, because SOCI throws when a null cell is read as a
    // plain value.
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
            // The year counts from 1900 and the month from 0, so tm_year 100 and tm_mon 0 print as
            // "2000-01". The text has no fraction of a second and no time zone.
            const std::tm tm = r.get<std::tm>(i);
            return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        }
        // Binary cells are not read and come back as null.
        case soci::dt_blob:
            break;
    }
    return nullptr;
}

// The first identifier of a statement that the dialect's client cannot use.
base::Status CheckIdents(Dialect d, const std::string& table, const Row& row,
                         const std::vector<std::string>& more = {}) {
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
    soci::indicator ind = soci::i_ok;
};

// A prepared statement with the storage of its parameters and of its result row.
struct Prepared {
    // SOCI is given references to these elements, so the vector must keep its size and place after
    // Prepare. Later runs assign to the elements.
    std::vector<Pool::Param> params;
    soci::row row;
    // Declared last and so destroyed first, while the parameters and the row it refers to still
    // exist.
    std::unique_ptr<soci::statement> statement;
};

struct Pool::Conn {
    // Declared before the prepared statements, so that they are destroyed before the session they
    // belong to.
    std::unique_ptr<soci::session> session;

    std::unique_ptr<Prepared> Prepare(const std::string& text, const std::vector<Param>& values,
                                      bool query) {
        auto p = std::make_unique<Prepared>();
        // The values are copied before binding, as the caller's vector may be gone by the next run
        // of the statement.
        p->params = values;
        soci::details::prepare_temp_type prep = session->prepare << text;
        for (size_t i = 0; i < p->params.size(); ++i) {
            Param& param = p->params[i];
            // Must match the placeholders of the text, which are numbered in the same order from
            // ":p0".
            const std::string name = "p" + std::to_string(i);
            switch (param.value.type) {
                case Bound::Type::Integer:
                    prep, soci::use(param.value.integer, param.ind, name);
                    break;
                case Bound::Type::Double:
                    prep, soci::use(param.value.real, param.ind, name);
                    break;
                case Bound::Type::Null:
                case Bound::Type::Text:
                    // A null is bound as an empty text whose indicator is i_null; the indicator is
                    // what makes it NULL.
                    prep, soci::use(param.value.text, param.ind, name);
            }
        }
        if (query) prep, soci::into(p->row);
        // The comma expressions above only gather the bindings. Building the statement prepares
        // the text with them, so all must be added by now.
        p->statement = std::make_unique<soci::statement>(prep);
        return p;
    }

    std::map<std::string, std::unique_ptr<Prepared>> prepared;  // by text and value types
    // Set by Pool::Release; Acquire uses it to decide whether the connection needs a test.
    std::chrono::steady_clock::time_point idleSince;

    // Runs `text` with the bound values; a query fetches its first row. A
    // statement not to be `kept` is prepared for this one run.
    Outcome Execute(const std::string& text, const std::vector<Param>& values, bool query,
                    bool keep) {
        // The types are part of the key because a statement is tied to the storage it was bound
        // to: an integer and then a text add "is" after the NUL. The same text with two texts gets
        // an entry of its own.
        std::string key = text + '\0';
        for (const auto& v : values) key += TypeChar(v.value.type);
        std::unique_ptr<Prepared> once;
        Prepared* found = nullptr;
        if (auto it = prepared.find(key); it != prepared.end()) {
            found = it->second.get();
            // The statement reads the values where they were bound.
            for (size_t i = 0; i < values.size(); ++i) found->params[i] = values[i];
        } else {
            once = Prepare(text, values, query);
            found = once.get();
            if (keep) {
                // Cleared before the new entry goes in, so that it survives. `found` stays valid
                // after the move, as only the owning pointer changes hands.
                if (prepared.size() >= kMaxPrepared) prepared.clear();
                prepared.emplace(key, std::move(once));
            }
        }
        Prepared& p = *found;
        Outcome out;
        bool got = false;
        try {
            // Passing true exchanges the data and fetches the first row; the result tells whether
            // there was one.
            got = p.statement->execute(true);
        } catch (...) {
            // `once` is empty exactly when the statement is in the cache, found or just added. A
            // failed one is removed, so that the next run prepares it afresh; one not kept goes
            // away with `once`.
            if (!once) prepared.erase(key);
            throw;
        }
        if (query) {
            if (got) {
                // The row is set only when one was fetched, which is how callers tell "no match"
                // from a row. If two result columns share a name, the later value stays.
                out.row.emplace();
                for (std::size_t i = 0; i < p.row.size(); ++i) {
                    (*out.row)[p.row.get_properties(i).get_name()] = CellValue(p.row, i);
                }
                out.rows = 1;
            }
        } else {
            out.rows = p.statement->get_affected_rows();
        }
        return out;
    }
};

// Stores the settings and opens nothing.
Pool::Pool(ConnectParams params, std::shared_ptr<StatementLog> log)
    : params_(std::move(params)), log_(std::move(log)) {}

// Defined here because destroying the idle connections needs the complete type Conn.
Pool::~Pool() = default;

// Connects once, so that wrong settings or a server that is down are reported here, then offers
// that connection to the first caller through the idle list.
Result<std::shared_ptr<Pool>> Pool::Open(ConnectParams params, std::shared_ptr<StatementLog> log) {
    std::shared_ptr<Pool> pool(new Pool(std::move(params), std::move(log)));
    auto conn = pool->Connect();
    if (!conn) return conn.error();
    pool->Release(std::move(*conn));
    return pool;
}

// For a database that may be down at this moment: the first operation connects, and any connection
// error is returned there.
std::shared_ptr<Pool> Pool::Deferred(ConnectParams params, std::shared_ptr<StatementLog> log) {
    return std::shared_ptr<Pool>(new Pool(std::move(params), std::move(log)));
}

Result<std::unique_ptr<Pool::Conn>> Pool::Connect() {
    auto session = OpenSession(params_);
    if (!session) return session.error();
    auto conn = std::make_unique<Conn>();
    conn->session = std::move(*session);
    // Taken after the session is open, so that a slow login does not hold up other threads. The
    // counter covers successful opens and does not fall when a connection is closed.
    std::lock_guard lock(mu_);
    ++opened_;
    return conn;
}

// Takes the most recently used connection from the back, which leaves the older ones at the front
// to be trimmed. Connections that fail the test are dropped one by one until one passes or the
// list is empty; then a new one is opened, outside the lock.
Result<std::unique_ptr<Pool::Conn>> Pool::Acquire() {
    for (;;) {
        std::unique_ptr<Conn> conn;
        {
            std::lock_guard lock(mu_);
            if (idle_.empty()) break;
            conn = std::move(idle_.back());
            idle_.pop_back();
        }
        if (std::chrono::steady_clock::now() - conn->idleSince < kTestAfter) return conn;
        // Long idle: the server may have closed it meanwhile.
        std::string raw;
        auto failed = Watched(
            *conn, "",
            [&] {
                // The exception turns a dead connection into a failure of Watched, which also puts
                // the time limit on the test. Its text is not passed on, since the next connection
                // is simply tried.
                if (!conn->session->is_connected()) throw std::runtime_error("connection lost");
            },
            raw);
        if (!failed) return conn;
    }
    return Connect();
}

// Reads users_, so the caller must hold mu_. The limit follows the number of users but does not
// fall below kMinIdle, unless maxIdle is smaller: with a maxIdle of 0 no connection is kept.
size_t Pool::idleLimit() const {
    return std::min(std::max(users_, kMinIdle), params_.maxIdle);
}

void Pool::Release(std::unique_ptr<Conn> conn) {
    conn->idleSince = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    // A connection over the limit is not stored and closes when the parameter is destroyed, after
    // the lock is released.
    if (idle_.size() < idleLimit()) idle_.push_back(std::move(conn));
}

// Registers a user for as long as the returned handle or a copy of it lives. The handle points to
// nothing; its deleter runs all the same when the last copy goes. The captured pointer keeps the
// pool alive until then, so the pool must itself be owned by a shared_ptr.
std::shared_ptr<void> Pool::Use() {
    {
        std::lock_guard lock(mu_);
        ++users_;
    }
    return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) {
        // Declared before the lock and so destroyed after it: the connections are closed without
        // holding up other threads.
        std::deque<std::unique_ptr<Conn>> closing;
        std::lock_guard lock(self->mu_);
        --self->users_;
        // The oldest idle connections beyond the new limit are closed.
        while (self->idle_.size() > self->idleLimit()) {
            closing.push_back(std::move(self->idle_.front()));
            self->idle_.pop_front();
        }
    });
}

size_t Pool::Opened() const {
    std::lock_guard lock(mu_);
    return opened_;
}

size_t Pool::Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
}

// The lock is not held while the database is asked, so two threads may load the same table at
// once; the later result replaces the earlier one, which does no harm to holders of either.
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
        // This empty map is not stored, so the next statement on the table asks again.
        return std::make_shared<const ColumnKinds>();
    }
    std::lock_guard lock(mu_);
    // Dropping all entries costs no more than reading the types again, and maps in use live on
    // through their shared pointers.
    if (kinds_.size() >= kMaxTables) kinds_.clear();
    kinds_[table] = kinds;
    return kinds;
}

void Pool::ForgetKinds(const std::string& table) {
    std::lock_guard lock(mu_);
    kinds_.erase(table);
}

// The types are fetched at most once per statement, and not at all when no parameter names a
// column. That fetch may run a query and throw, so the call belongs inside Watched. The first
// value that cannot be sent ends the binding with its error.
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
        auto bound = sql::Bind(dialect(), kind, sql.params[i], column);
        if (!bound) return bound.error();
        values[i].value = std::move(*bound);
        values[i].ind = values[i].value.type == Bound::Type::Null ? soci::i_null : soci::i_ok;
    }
    return values;
}

// Runs `call` under the statement time limit and returns nothing on success. On failure `raw`
// receives the message, and the result tells what to do with the connection: keep it, or drop it
// with or without another attempt. An empty `table` means that there are no cached types to
// forget.
std::optional<Pool::Failed> Pool::Watched(Conn& conn, const std::string& table,
                                          const std::function<void()>& call, std::string& raw) {
    // Must start before the call and live until its outcome is known, because the handler below
    // asks it whether the call was aborted.
    auto watch = sql::Statements().Start(*conn.session, params_.statementTimeout);
    bool unreachable = false;
    try {
        call();
        return std::nullopt;
    } catch (const soci::soci_error& e) {
        raw = e.what();
        unreachable = Unreachable(e);
    } catch (const std::exception& e) {
        raw = e.what();
    }
    // An aborted call is not run again: its database did not answer in time.
    if (watch && watch->Aborted()) {
        // Aborted without the time limit having passed, so the message does not speak of a
        // time-out. Neither form of abort keeps the connection.
        if (!watch->Expired()) return Failed{WriteError{raw + " (aborted)", true}};
        return Failed{WriteError{fmt::format("{} (aborted after {} s without an answer)", raw,
                                             params_.statementTimeout.count()),
                                 true}};
    }
    if (conn.session->is_connected()) {
        // A refused statement may come from a changed table: its types are
        // read again on the next write.
        if (!unreachable && !table.empty()) ForgetKinds(table);
        // The connection still works and goes back to the pool, so the call is not tried again.
        return Failed{WriteError{raw, unreachable}, true};
    }
    // The connection is gone: do not keep it, but allow one more run on a new one.
    return Failed{WriteError{raw, true}, false, true};
}

// Logs the statement once for each run, whatever its outcome, so a retried statement appears
// twice. The elapsed time includes binding and any reading of column types.
std::optional<Pool::Failed> Pool::Exec(Conn& conn, const Sql& sql, bool query, Outcome& out) {
    const auto start = std::chrono::steady_clock::now();
    std::string refused;
    std::string raw;
    auto failed = Watched(
        conn, sql.table,
        [&] {
            auto values = Bind(conn, sql);
            if (!values) {
                // A value that cannot be sent is not an exception, so Watched reports success;
                // `refused` carries the reason out of the call.
                refused = values.error().text();
                return;
            }
            out = conn.Execute(sql.text, *values, query, !sql.oneOff);
        },
        raw);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (!refused.empty()) {
        log_->Write(sql.text, sql.params, elapsed, 0, refused);
        // Nothing of the statement was sent, so the connection is kept.
        return Failed{WriteError{refused}, true};
    }
    if (failed) {
        log_->Write(sql.text, sql.params, elapsed, 0, raw);
        return failed;
    }
    // A query without a match is noted in the log but is a success for the caller, who finds
    // `out.row` empty.
    log_->Write(sql.text, sql.params, elapsed, out.rows,
                query && !out.row ? "record not found" : "");
    return std::nullopt;
}

// Borrows a connection, runs `work`, and returns or drops the connection by what `work` reports.
// `work` may run twice, so it must be able to start again from the beginning. `sql` is used just
// for the log entry when no connection can be had.
WriteStatus Pool::OnConnection(const Sql& sql,
                               const std::function<std::optional<Failed>(Conn&)>& work) {
    auto conn = Acquire();
    for (int attempt = 0;; ++attempt) {
        if (!conn) {
            log_->Write(sql.text, sql.params, {}, 0, conn.error().text());
            return WriteError{conn.error().text(), true};
        }
        auto failed = work(**conn);
        if (!failed || failed->keep) {
            Release(std::move(*conn));
            if (!failed) return std::nullopt;
            return failed->error;
        }
        // The connection broke: drop it and run once more on a new connection.
        if (!failed->retry || attempt > 0) return failed->error;
        // Opens a new connection without looking at the idle list. If that fails, the next pass of
        // the loop logs and returns the connection error.
        conn = Connect();
    }
}

// Refused statements are logged and returned before a connection is borrowed, so a bad name costs
// no login.
WriteStatus Pool::Run(const Sql& sql, bool query, const Status& refused, Outcome& out) {
    if (refused) {
        log_->Write(sql.text, sql.params, {}, 0, refused->text());
        return WriteError{refused->text()};
    }
    return OnConnection(sql, [&](Conn& conn) { return Exec(conn, sql, query, out); });
}

WriteStatus Pool::Insert(const std::string& table, const Row& row) {
    // The text is built even when a name is refused, because the log entry shows it; Run then does
    // not send it.
    return Write(InsertSql(params_.dialect, table, row), CheckIdents(params_.dialect, table, row));
}

WriteStatus Pool::Upsert(const std::string& table, const Row& row, const std::string& conflict,
                         const std::vector<std::string>& assign) {
    // The conflict and assigned columns enter the text as identifiers too, so they are checked
    // along with those of the row.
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
    // Empty both when nothing matched and when the query failed; the returned status tells the two
    // apart.
    found = std::move(out.row);
    return err;
}

WriteStatus Pool::UpdateById(const std::string& table, const Json& id, const Row& row) {
    // Only "id" itself: there is nothing to set.
    if (row.empty() || (row.size() == 1 && row.count("id") == 1)) return std::nullopt;
    return Write(UpdateByIdSql(params_.dialect, table, id, row),
                 CheckIdents(params_.dialect, table, row));
}

// Writes all changes or none: the statements run between begin and commit on one connection. Every
// identifier is checked first, so a bad name in the last change stops the group before anything is
// sent.
WriteStatus Pool::Apply(const std::string& table, std::span<const Change> changes) {
    if (changes.empty()) return std::nullopt;
    const std::vector<Sql> statements = ChangesSql(params_.dialect, table, changes);
    for (const Change& c : changes) {
        std::vector<std::string> more;
        if (c.conflict != nullptr) {
            more = *c.assign;
            more.push_back(*c.conflict);
        }
        if (auto refused = CheckIdents(params_.dialect, table, *c.row, more)) {
            // Sends nothing: Write logs the refusal with the first statement and returns it. There
            // is a first statement, since `changes` is not empty here.
            return Write(statements.front(), refused);
        }
    }
    return OnConnection(statements.front(), [&](Conn& conn) -> std::optional<Failed> {
        std::string raw;
        if (auto failed = Watched(
                conn, "", [&] { conn.session->begin(); }, raw))
            return failed;
        for (const Sql& sql : statements) {
            Outcome out;
            auto failed = Exec(conn, sql, false, out);
            if (!failed) continue;
            // The connection survived, perhaps because a value was refused, but earlier statements
            // may have taken effect in the transaction. They are rolled back before the connection
            // is reused. If the rollback fails, the connection is dropped, so that no other caller
            // inherits an open transaction.
            if (failed->keep && Watched(
                                    conn, "", [&] { conn.session->rollback(); }, raw)
                                    .has_value()) {
                failed->keep = false;
            }
            // A broken connection took the transaction with it: the group may
            // run again from its start.
            return failed;
        }
        auto failed = Watched(
            conn, "", [&] { conn.session->commit(); }, raw);
        // A commit whose answer was lost may have happened: it is not repeated.
        // Its connection is in a state not known, and is not used again.
        if (failed) {
            failed->retry = false;
            failed->keep = false;
        }
        return failed;
    });
}

// For statements whose row count matters to the log alone: the outcome is dropped here.
WriteStatus Pool::Write(const Sql& sql, const Status& refused) {
    Outcome out;
    return Run(sql, false, refused, out);
}

}  // namespace rowferry::sql
