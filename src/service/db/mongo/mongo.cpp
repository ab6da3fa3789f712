#include "service/db/mongo/mongo.h"

#include <mongoc/mongoc.h>

#include <mutex>

#include "service/config.h"
#include "service/logger/logger.h"

namespace rowferry::service::db::mongo {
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

// libmongoc's own messages go to our logger at the matching level.
void LogHandler(mongoc_log_level_t level, const char* domain, const char* message, void*) {
    switch (level) {
        case MONGOC_LOG_LEVEL_ERROR:
        case MONGOC_LOG_LEVEL_CRITICAL:
            logger::Error(domain, message);
            break;
        case MONGOC_LOG_LEVEL_WARNING:
            logger::Warn(domain, message);
            break;
        case MONGOC_LOG_LEVEL_TRACE:
            logger::Trace(domain, message);
            break;
        default:
            logger::Debug(domain, message);
            break;
    }
}

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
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

Result<std::unique_ptr<Pool>> Pool::New(const Options& options) {
    GlobalInit();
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

void Init() {
    if (!config::GetBool("mongo.enable")) return;
    Options options{.username = config::GetString("mongo.username"),
                    .password = config::GetString("mongo.password"),
                    .host = config::GetString("mongo.host"),
                    .port = config::GetInt("mongo.port"),
                    .adminDb = config::GetString("mongo.adminDb"),
                    .poolSize = config::GetInt("mongo.poolSize")};
    DB = config::GetString("mongo.db");

    auto pool = Pool::New(options);
    if (!pool) logger::Fatalf("Mongo客户端创建错误: {}", pool.error().message);
    Client = std::move(*pool);
    if (auto err = Client->Connect()) logger::Fatalf("Mongo客户端连接错误: {}", err->message);
    if (auto err = Client->Ping()) logger::Fatalf("Mongo客户端 Ping 错误: {}", err->message);
    Database = std::make_unique<Db>(Db{.pool = Client.get(), .name = DB});
}

void Close() {
    // Destroying the pool ends its monitor and closes every connection; libmongoc
    // reports no failure for it.
    Database.reset();
    Client.reset();
}

}  // namespace rowferry::service::db::mongo
