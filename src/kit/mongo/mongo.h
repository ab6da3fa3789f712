#pragma once
// The kit's document database (MongoDB). libmongoc lives in the module
// rowferry-mongo.so (base/modules), loaded only when `mongo.enable` is true;
// the program sees it through Store.

#include <bson/bson.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace rowferry::kit::mongo {

struct Options {
    std::string username;
    std::string password;
    std::string host;
    int64_t port = 27017;
    std::string adminDb = "admin";
    int64_t poolSize = 10;
    std::chrono::milliseconds heartbeat{30000};
    std::chrono::milliseconds maxIdle{30000};
    std::chrono::milliseconds connectTimeout{30000};
    std::chrono::milliseconds serverSelectionTimeout{30000};
};

// The documents of one aggregation, read in order.
class Cursor {
  public:
    virtual ~Cursor() = default;
    // The next document, valid until the next call; null at the end and on a
    // failure of the server, the cursor or the deadline, which Err then holds.
    virtual const bson_t* Next() = 0;
    virtual Status Err() const = 0;
};

// A pool of clients of one server.
class Store {
  public:
    virtual ~Store() = default;
    // Makes the client pool, whose monitor starts watching the server.
    virtual Status Connect() = 0;
    // Runs {ping: 1} on the primary within the server selection time.
    virtual Status Ping() = 0;
    // Opens a cursor for `pipeLine` on the collection `name` of `database`, the
    // server allowed temporary disk space and told to end the query at
    // `deadline`, and hands it to `read`. Needs Connect.
    virtual Status Aggregate(const std::string& database, const char* name, const bson_t& pipeLine,
                             std::chrono::steady_clock::time_point deadline,
                             const std::function<Status(Cursor&)>& read) = 0;
};

// Where libmongoc's own messages go.
enum class LogLevel { Error, Warning, Debug, Trace };
using LogSink = void (*)(LogLevel level, const char* domain, const char* message);

// The module's entry: checks the connection text and the options (nothing is
// opened yet) and returns a store, or null with `error` set. The error never
// shows the password.
using NewEntry = Store* (*)(const Options& options, LogSink log, std::string* error);
inline constexpr const char* kNewEntry = "rowferry_mongo_new";

// A database of the store.
struct Db {
    Store* store = nullptr;
    std::string name;
};

// Process-wide values, set by Init when `mongo.enable` is true.
inline std::unique_ptr<Store> Client;
inline std::unique_ptr<Db> Database;
inline std::string DB;

// Makes the store through `entry` (the module's when null), connects and pings
// the server; any failure ends the process with its fatal line.
void Init(NewEntry entry = nullptr);
void Close();

}  // namespace rowferry::kit::mongo
