#include "kit/mongo/mongo.h"

#include "base/config/config.h"
#include "base/logger/logger.h"
#include "base/modules/modules.h"

namespace rowferry::kit::mongo {
namespace {

// libmongoc's own messages go to our logger at the matching level.
void Log(LogLevel level, const char* domain, const char* message) {
    switch (level) {
        case LogLevel::Error:
            base::logger::Error(domain, message);
            break;
        case LogLevel::Warning:
            base::logger::Warn(domain, message);
            break;
        case LogLevel::Trace:
            base::logger::Trace(domain, message);
            break;
        case LogLevel::Debug:
            base::logger::Debug(domain, message);
            break;
    }
}

}  // namespace

void Init(NewEntry entry) {
    if (!base::config::GetBool("mongo.enable")) return;
    Options options{.username = base::config::GetString("mongo.username"),
                    .password = base::config::GetString("mongo.password"),
                    .host = base::config::GetString("mongo.host"),
                    .port = base::config::GetInt("mongo.port"),
                    .adminDb = base::config::GetString("mongo.adminDb"),
                    .poolSize = base::config::GetInt("mongo.poolSize")};
    DB = base::config::GetString("mongo.db");

    if (entry == nullptr) {
        auto symbol = base::modules::Symbol("mongo", kNewEntry);
        if (!symbol) base::logger::Fatalf("Mongo客户端创建错误: {}", symbol.error().message);
        entry = reinterpret_cast<NewEntry>(*symbol);
    }
    std::string error;
    Client.reset(entry(options, Log, &error));
    if (!Client) base::logger::Fatalf("Mongo客户端创建错误: {}", error);
    if (auto err = Client->Connect()) base::logger::Fatalf("Mongo客户端连接错误: {}", err->message);
    if (auto err = Client->Ping()) base::logger::Fatalf("Mongo客户端 Ping 错误: {}", err->message);
    Database = std::make_unique<Db>(Db{.store = Client.get(), .name = DB});
}

void Close() {
    // Destroying the pool ends its monitor and closes every connection; libmongoc
    // reports no failure for it.
    Database.reset();
    Client.reset();
}

}  // namespace rowferry::kit::mongo
