#include "service/db/mongo/mongo.h"

#include "service/config.h"
#include "service/logger/logger.h"
#include "service/modules/modules.h"

namespace rowferry::service::db::mongo {
namespace {

// libmongoc's own messages go to our logger at the matching level.
void Log(LogLevel level, const char* domain, const char* message) {
    switch (level) {
        case LogLevel::Error:
            logger::Error(domain, message);
            break;
        case LogLevel::Warning:
            logger::Warn(domain, message);
            break;
        case LogLevel::Trace:
            logger::Trace(domain, message);
            break;
        case LogLevel::Debug:
            logger::Debug(domain, message);
            break;
    }
}

}  // namespace

void Init(NewEntry entry) {
    if (!config::GetBool("mongo.enable")) return;
    Options options{.username = config::GetString("mongo.username"),
                    .password = config::GetString("mongo.password"),
                    .host = config::GetString("mongo.host"),
                    .port = config::GetInt("mongo.port"),
                    .adminDb = config::GetString("mongo.adminDb"),
                    .poolSize = config::GetInt("mongo.poolSize")};
    DB = config::GetString("mongo.db");

    if (entry == nullptr) {
        auto symbol = modules::Symbol("mongo", kNewEntry);
        if (!symbol) logger::Fatalf("Mongo客户端创建错误: {}", symbol.error().message);
        entry = reinterpret_cast<NewEntry>(*symbol);
    }
    std::string error;
    Client.reset(entry(options, Log, &error));
    if (!Client) logger::Fatalf("Mongo客户端创建错误: {}", error);
    if (auto err = Client->Connect()) logger::Fatalf("Mongo客户端连接错误: {}", err->message);
    if (auto err = Client->Ping()) logger::Fatalf("Mongo客户端 Ping 错误: {}", err->message);
    Database = std::make_unique<Db>(Db{.store = Client.get(), .name = DB});
}

void Close() {
    // Destroying the pool ends its monitor and closes every connection; libmongoc
    // reports no failure for it.
    Database.reset();
    Client.reset();
}

}  // namespace rowferry::service::db::mongo
