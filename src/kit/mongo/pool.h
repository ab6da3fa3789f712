#pragma once
// The document store over libmongoc, built into the module rowferry-mongo.so:
// a pool of clients made from the connection settings.

#include <memory>
#include <string>

#include "kit/mongo/mongo.h"

struct _mongoc_client_pool_t;
struct _mongoc_client_t;
struct _mongoc_uri_t;

namespace rowferry::kit::mongo {

// "mongodb://user:password@host:port/adminDb?..." with user name and password
// percent-encoded, so that any character in them is safe, and the pool options.
std::string URI(const Options& options);

class Pool final : public Store {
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

    ~Pool() override;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Checks the connection text and the options; nothing is opened yet.
    // libmongoc's messages go to `log`.
    static Result<std::unique_ptr<Pool>> New(const Options& options, LogSink log);
    Status Connect() override;
    // Waits for a client (at most poolSize are out at once). Needs Connect.
    Lease Pop();
    Status Ping() override;
    Status Aggregate(const std::string& database, const char* name, const bson_t& pipeLine,
                     std::chrono::steady_clock::time_point deadline,
                     const std::function<Status(Cursor&)>& read) override;

  private:
    Pool(_mongoc_uri_t* uri, std::string password) : uri_(uri), password_(std::move(password)) {}
    // Error texts never show the password.
    std::string mask(std::string message) const;

    _mongoc_uri_t* uri_;
    _mongoc_client_pool_t* pool_ = nullptr;
    std::string password_;
};

}  // namespace rowferry::kit::mongo

// The module's entry (NewEntry).
extern "C" rowferry::kit::mongo::Store* rowferry_mongo_new(
    const rowferry::kit::mongo::Options& options, rowferry::kit::mongo::LogSink log,
    std::string* error);
