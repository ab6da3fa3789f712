#include "orm/pool.h"

#include <fmt/format.h>
#include <soci/soci.h>

#include <climits>
#include <map>

#include "service/db/sql/watchdog.h"

namespace rowferry::orm {

using service::Error;
using service::Result;
using service::Status;

namespace {

constexpr size_t kMaxPrepared = 64;

// One bound value with the storage SOCI reads at every execution.
struct Param {
    char kind = 's';  // 'i' integer, 'd' floating point, 's' text
    long long i = 0;
    double d = 0;
    std::string s;
    soci::indicator ind = soci::i_ok;
};

// How a value is bound: integers as such, texts and JSON texts of objects and
// lists as text, null with a null indicator.
// Booleans are 1/0 where the boolean type is a small integer (MySQL, SQL
// Server) and true/false for PostgreSQL.
void Assign(Dialect d, const Json& v, Param& p) {
    p.ind = soci::i_ok;
    if (v.is_null()) {
        p.kind = 's';
        p.s.clear();
        p.ind = soci::i_null;
    } else if (v.is_boolean()) {
        if (d == Dialect::Postgres) {
            p.kind = 's';
            p.s = v.get<bool>() ? "true" : "false";
        } else {
            p.kind = 'i';
            p.i = v.get<bool>() ? 1 : 0;
        }
    } else if (v.is_number_integer() &&
               (v.is_number_unsigned() ? v.get<unsigned long long>() <= LLONG_MAX : true)) {
        p.kind = 'i';
        p.i = v.get<long long>();
    } else if (v.is_number() && d == Dialect::SQLServer) {
        p.kind = 'd';
        p.d = v.get<double>();
    } else if (v.is_number()) {
        // Both clients send the value as text, and SOCI would print up to 20
        // digits (0.1 as 0.10000000000000000555); the shortest text that reads
        // back as the same number goes instead.
        p.kind = 's';
        p.s = v.dump();
    } else if (v.is_string()) {
        p.kind = 's';
        p.s = v.get<std::string>();
    } else {
        p.kind = 's';
        p.s = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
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
            return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                               tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        }
        case soci::dt_blob:
            break;
    }
    return nullptr;
}

// The first identifier of a statement that the dialect's client cannot use.
service::Status CheckIdents(Dialect d, const std::string& table, const Row& row,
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

// A prepared statement with the storage of its parameters and of its result row.
struct Prepared {
    std::vector<Param> params;
    soci::row row;
    std::unique_ptr<soci::statement> st;
};

struct Pool::Conn {
    std::unique_ptr<soci::session> session;
    std::map<std::string, std::unique_ptr<Prepared>> prepared;  // by text and value kinds

    // Runs `sql` with its parameters; a query fetches its first row.
    Outcome Execute(Dialect d, const Sql& sql, bool query) {
        std::vector<Param> values(sql.params.size());
        std::string key = sql.text + '\0';
        for (size_t i = 0; i < values.size(); ++i) {
            Assign(d, sql.params[i], values[i]);
            key += values[i].kind;
        }
        auto it = prepared.find(key);
        if (it == prepared.end()) {
            if (prepared.size() >= kMaxPrepared) prepared.clear();
            auto p = std::make_unique<Prepared>();
            p->params = values;
            soci::details::prepare_temp_type prep = session->prepare << sql.text;
            for (size_t i = 0; i < p->params.size(); ++i) {
                Param& param = p->params[i];
                const std::string name = "p" + std::to_string(i);
                switch (param.kind) {
                    case 'i':
                        prep, soci::use(param.i, param.ind, name);
                        break;
                    case 'd':
                        prep, soci::use(param.d, param.ind, name);
                        break;
                    default:
                        prep, soci::use(param.s, param.ind, name);
                }
            }
            if (query) prep, soci::into(p->row);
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
            got = p.st->execute(true);
        } catch (...) {
            prepared.erase(it);
            throw;
        }
        if (query) {
            if (got) {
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

Pool::~Pool() = default;

Result<std::shared_ptr<Pool>> Pool::Open(ConnectParams params, std::shared_ptr<StatementLog> log) {
    std::shared_ptr<Pool> pool(new Pool(std::move(params), std::move(log)));
    auto conn = pool->Connect();
    if (!conn) return conn.error();
    pool->Release(std::move(*conn));
    return pool;
}

std::shared_ptr<Pool> Pool::Deferred(ConnectParams params, std::shared_ptr<StatementLog> log) {
    return std::shared_ptr<Pool>(new Pool(std::move(params), std::move(log)));
}

Result<std::unique_ptr<Pool::Conn>> Pool::Connect() {
    auto session = OpenSession(params_);
    if (!session) return session.error();
    auto conn = std::make_unique<Conn>();
    conn->session = std::move(*session);
    std::lock_guard lock(mu_);
    ++opened_;
    return conn;
}

Result<std::unique_ptr<Pool::Conn>> Pool::Acquire() {
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            auto conn = std::move(idle_.back());
            idle_.pop_back();
            return conn;
        }
    }
    return Connect();
}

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

Result<Pool::Outcome> Pool::Run(const Sql& sql, bool query, const Status& refused) {
    if (refused) {
        log_->Write(sql.text, sql.params, {}, 0, refused->text());
        return *refused;
    }
    auto conn = Acquire();
    for (int attempt = 0;; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        auto elapsed = [&] { return std::chrono::steady_clock::now() - start; };
        if (!conn) {
            log_->Write(sql.text, sql.params, elapsed(), 0, conn.error().text());
            return conn.error();
        }
        std::string error;
        auto watch =
            service::db::sql::Statements().Start(*(*conn)->session, params_.statementTimeout);
        try {
            Outcome out = (*conn)->Execute(params_.dialect, sql, query);
            log_->Write(sql.text, sql.params, elapsed(), out.rows,
                        query && !out.row ? "record not found" : "");
            Release(std::move(*conn));
            return out;
        } catch (const std::exception& e) {
            error = e.what();
        }
        log_->Write(sql.text, sql.params, elapsed(), 0, error);
        // An aborted statement is not retried: its database did not answer in time.
        if (watch && watch->Aborted()) {
            if (!watch->Expired()) return Error{error + " (aborted)"};
            return Error{fmt::format("{} (aborted after {} s without an answer)", error,
                                     params_.statementTimeout.count())};
        }
        if ((*conn)->session->is_connected()) {
            Release(std::move(*conn));
            return Error{error};
        }
        // The connection broke: drop it and run the statement once more on a
        // new connection.
        if (attempt > 0) return Error{error};
        conn = Connect();
    }
}

Status Pool::Insert(const std::string& table, const Row& row) {
    return Write(InsertSql(params_.dialect, table, row), CheckIdents(params_.dialect, table, row));
}

Status Pool::Upsert(const std::string& table, const Row& row, const std::string& conflict,
                    const std::vector<std::string>& assign) {
    std::vector<std::string> more = assign;
    more.push_back(conflict);
    return Write(UpsertSql(params_.dialect, table, row, conflict, assign),
                 CheckIdents(params_.dialect, table, row, more));
}

Result<std::optional<Row>> Pool::First(const std::string& table, const std::string& column,
                                       const Json& value) {
    auto out = Run(FirstSql(params_.dialect, table, column, value), true,
                   CheckIdents(params_.dialect, table, {}, {column}));
    if (!out) return out.error();
    return std::move(out->row);
}

Status Pool::UpdateById(const std::string& table, const Json& id, const Row& row) {
    // Only "id" itself: there is nothing to set.
    if (row.empty() || (row.size() == 1 && row.count("id") == 1)) return std::nullopt;
    return Write(UpdateByIdSql(params_.dialect, table, id, row),
                 CheckIdents(params_.dialect, table, row));
}

Status Pool::Write(const Sql& sql, const Status& refused) {
    auto out = Run(sql, false, refused);
    if (!out) return out.error();
    return std::nullopt;
}

}  // namespace rowferry::orm
