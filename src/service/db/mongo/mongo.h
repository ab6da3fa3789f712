#pragma once
// MongoDB client over libmongoc: a pool of clients made from the configured
// connection settings, and the handle of the service's database.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "service/result.h"

struct _mongoc_client_pool_t;
struct _mongoc_client_t;
struct _mongoc_uri_t;

namespace rowferry::service::db::mongo {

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

// "mongodb://user:password@host:port/adminDb?..." with user name and password
// percent-encoded, so that any character in them is safe, and the pool options.
std::string URI(const Options& options);

class Pool {
  public:
    // A client taken from the pool, given back when the lease ends.
    class Lease {
      public:
        Lease(Pool& pool, _mongoc_client_t* client) : pool_(&pool), client_(client) {}
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        _mongoc_client_t* get() const { return client_; }

      private:
        Pool* pool_;
        _mongoc_client_t* client_;
    };

    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Checks the connection text and the options; nothing is opened yet.
    static Result<std::unique_ptr<Pool>> New(const Options& options);
    // Makes the client pool, whose monitor starts watching the server.
    Status Connect();
    // Waits for a client (at most poolSize are out at once). Needs Connect.
    Lease Pop();
    // Runs {ping: 1} on the primary within the server selection time.
    Status Ping();

  private:
    Pool(_mongoc_uri_t* uri, std::string password) : uri_(uri), password_(std::move(password)) {}
    // Error texts never show the password.
    std::string mask(std::string message) const;

    _mongoc_uri_t* uri_;
    _mongoc_client_pool_t* pool_ = nullptr;
    std::string password_;
};

// A database of the pool.
struct Db {
    Pool* pool = nullptr;
    std::string name;
};

// Process-wide values, set by Init when `mongo.enable` is true.
inline std::unique_ptr<Pool> Client;
inline std::unique_ptr<Db> Database;
inline std::string DB;

// Makes the pool and pings the server; any failure ends the process with its
// fatal line.
void Init();
void Close();

}  // namespace rowferry::service::db::mongo
