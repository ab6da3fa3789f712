#include "kit/mongo/pool.h"

#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <cctype>
#include <mutex>

namespace rowferry::kit::mongo {
namespace {

std::string PercentEncode(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

LogSink logSink = nullptr;

// libmongoc's own messages go to the sink at the matching level.
void LogHandler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
    if (logSink == nullptr) return;
    switch (level) {
        case MONGOC_LOG_LEVEL_ERROR:
        case MONGOC_LOG_LEVEL_CRITICAL:
            logSink(LogLevel::Error, domain, message);
            break;
        case MONGOC_LOG_LEVEL_WARNING:
            logSink(LogLevel::Warning, domain, message);
            break;
        case MONGOC_LOG_LEVEL_TRACE:
            logSink(LogLevel::Trace, domain, message);
            break;
        default:
            logSink(LogLevel::Debug, domain, message);
            break;
    }
}

void GlobalInit(LogSink log) {
    static std::once_flag once;
    std::call_once(once, [log] {
        logSink = log;
        mongoc_log_set_handler(LogHandler, nullptr);
        mongoc_init();
    });
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

Error DeadlineError() {
    return Error{"context deadline exceeded"};
}

// The documents of one aggregation; the cursor is closed when the object ends.
class AggregateCursor final : public Cursor {
  public:
    AggregateCursor(mongoc_collection_t* collection, const bson_t& pipeLine,
                    std::chrono::steady_clock::time_point deadline)
        : deadline_(deadline) {
        using std::chrono::duration_cast;
        using std::chrono::milliseconds;
        auto left = duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            err_ = DeadlineError();
            return;
        }
        // The server ends the query when its time is up; Next checks the deadline
        // between documents, so that time spent on the way counts too.
        bson_t opts = BSON_INITIALIZER;
        BSON_APPEND_BOOL(&opts, "allowDiskUse", true);
        BSON_APPEND_INT64(&opts, "maxTimeMS", left.count());
        cursor_ =
            mongoc_collection_aggregate(collection, MONGOC_QUERY_NONE, &pipeLine, &opts, nullptr);
        bson_destroy(&opts);
    }
    ~AggregateCursor() override {
        if (cursor_) mongoc_cursor_destroy(cursor_);
    }
    AggregateCursor(const AggregateCursor&) = delete;
    AggregateCursor& operator=(const AggregateCursor&) = delete;

    const bson_t* Next() override {
        if (err_ || !cursor_) return nullptr;
        const bson_t* doc = nullptr;
        if (mongoc_cursor_next(cursor_, &doc)) {
            if (std::chrono::steady_clock::now() < deadline_) return doc;
            err_ = DeadlineError();
            return nullptr;
        }
        bson_error_t error;
        if (mongoc_cursor_error(cursor_, &error)) err_ = Error{error.message};
        return nullptr;
    }
    Status Err() const override { return err_; }

  private:
    mongoc_cursor_t* cursor_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
    Status err_;
};

}  // namespace

std::string URI(const Options& o) {
    return fmt::format(
        "mongodb://{}:{}@{}:{}/{}?maxPoolSize={}&heartbeatFrequencyMS={}&maxIdleTimeMS={}"
        "&connectTimeoutMS={}&serverSelectionTimeoutMS={}",
        PercentEncode(o.username), PercentEncode(o.password), o.host, o.port, o.adminDb, o.poolSize,
        o.heartbeat.count(), o.maxIdle.count(), o.connectTimeout.count(),
        o.serverSelectionTimeout.count());
}

Pool::Lease::~Lease() {
    mongoc_client_pool_push(pool_->pool_, client_);
}

Result<std::unique_ptr<Pool>> Pool::New(const Options& options, LogSink log) {
    GlobalInit(log);
    bson_error_t error;
    mongoc_uri_t* uri = mongoc_uri_new_with_error(URI(options).c_str(), &error);
    std::unique_ptr<Pool> pool(new Pool(uri, options.password));
    if (uri == nullptr) return Error{pool->mask(error.message)};
    return pool;
}

Pool::~Pool() {
    if (pool_ != nullptr) mongoc_client_pool_destroy(pool_);
    if (uri_ != nullptr) mongoc_uri_destroy(uri_);
}

std::string Pool::mask(std::string message) const {
    ReplaceAll(message, PercentEncode(password_), "******");
    ReplaceAll(message, password_, "******");
    return message;
}

Status Pool::Connect() {
    bson_error_t error;
    pool_ = mongoc_client_pool_new_with_error(uri_, &error);
    if (pool_ == nullptr) return Fail(mask(error.message));
    mongoc_client_pool_set_error_api(pool_, MONGOC_ERROR_API_VERSION_2);
    return std::nullopt;
}

Pool::Lease Pool::Pop() {
    return Lease(*this, mongoc_client_pool_pop(pool_));
}

Status Pool::Ping() {
    auto client = Pop();
    bson_t* command = BCON_NEW("ping", BCON_INT32(1));
    mongoc_read_prefs_t* primary = mongoc_read_prefs_new(MONGOC_READ_PRIMARY);
    bson_t reply;
    bson_error_t error;
    const bool ok = mongoc_client_command_simple(client.get(), mongoc_uri_get_database(uri_),
                                                 command, primary, &reply, &error);
    bson_destroy(&reply);
    mongoc_read_prefs_destroy(primary);
    bson_destroy(command);
    if (!ok) return Fail(mask(error.message));
    return std::nullopt;
}

Status Pool::Aggregate(const std::string& database, const char* name, const bson_t& pipeLine,
                       std::chrono::steady_clock::time_point deadline,
                       const std::function<Status(Cursor&)>& read) {
    auto lease = Pop();
    mongoc_collection_t* collection =
        mongoc_client_get_collection(lease.get(), database.c_str(), name);
    Status status;
    {
        AggregateCursor cursor(collection, pipeLine, deadline);
        status = read(cursor);
    }
    mongoc_collection_destroy(collection);
    return status;
}

}  // namespace rowferry::kit::mongo

extern "C" __attribute__((visibility("default"))) rowferry::kit::mongo::Store* rowferry_mongo_new(
    const rowferry::kit::mongo::Options& options, rowferry::kit::mongo::LogSink log,
    std::string* error) {
    auto pool = rowferry::kit::mongo::Pool::New(options, log);
    if (!pool) {
        *error = pool.error().message;
        return nullptr;
    }
    return pool->release();
}
