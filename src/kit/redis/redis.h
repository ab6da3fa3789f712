#pragma once
// Redis clients over hiredis: a pooled single-node client and a cluster client.
//
// The cluster client does not ask the servers for their slot table: the table is
// given by configuration as one range (slot 0 to 0) whose nodes are the configured
// addresses, the first the master. Every command goes to that master, whatever
// its key's slot; a node that does not own the slot answers MOVED or ASK, and the
// client follows the answer (up to three redirections) without remembering it, so
// the configured table stays the only routing state.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

struct redisContext;

namespace rowferry::kit::redis {

// One answer of the server. Error answers are returned as Error values instead.
struct Reply {
    enum class Kind { Nil, String, Status, Integer, Array };
    Kind kind = Kind::Nil;
    std::string str;  // String and Status
    int64_t integer = 0;
    std::vector<Reply> elements;
};

// The error text of a lookup of a key that does not exist.
inline constexpr const char* kNil = "redis: nil";

// The commands both clients offer, built on Do.
class Cmdable {
  public:
    virtual ~Cmdable() = default;
    // Runs one command given as its words, for example {"GET", "user:1"}.
    virtual Result<Reply> Do(const std::vector<std::string>& args) = 0;

    // The value of a string key; nullopt when the key does not exist.
    Result<std::optional<std::string>> Get(const std::string& key);
    Status Set(const std::string& key, const std::string& value);
    Status Ping();
};

struct Options {
    std::string addr;  // "host:port", an IPv6 host in brackets
    std::string username;
    std::string password;
    int64_t db = 0;
    int64_t poolSize = 10;
    std::chrono::milliseconds timeout{10000};  // dial, read and write
};

class SingleNode final : public Cmdable {
  public:
    explicit SingleNode(Options options);
    ~SingleNode() override;
    SingleNode(const SingleNode&) = delete;
    SingleNode& operator=(const SingleNode&) = delete;

    Result<Reply> Do(const std::vector<std::string>& args) override;
    // Runs ASKING and then the command on the same connection.
    Result<Reply> DoAsking(const std::vector<std::string>& args);
    // Closes idle connections now and busy ones when they come back.
    Status Close();

    const Options& options() const { return options_; }

  private:
    Result<Reply> run(const std::vector<std::string>& args, bool asking);
    Result<redisContext*> acquire();
    void release(redisContext* c, bool healthy);
    Result<redisContext*> dial();

    Options options_;

    std::mutex mu_;  // guards the fields below
    std::condition_variable freed_;
    std::vector<redisContext*> idle_;
    int64_t open_ = 0;
    bool closed_ = false;
};

struct ClusterOptions {
    std::vector<std::string> addrs;      // seed addresses
    std::vector<std::string> slotNodes;  // nodes of the one slot range, master first
    std::string username;
    std::string password;
    int64_t nodePoolSize = 10;
    std::chrono::milliseconds timeout{10000};
};

class Cluster final : public Cmdable {
  public:
    explicit Cluster(ClusterOptions options);

    Result<Reply> Do(const std::vector<std::string>& args) override;
    // The node every command goes to first.
    const std::string& MasterAddr() const;

  private:
    SingleNode& node(const std::string& addr);

    ClusterOptions options_;
    std::mutex mu_;  // guards nodes_
    std::map<std::string, std::unique_ptr<SingleNode>> nodes_;
};

// Process-wide clients, set by Init: `Client` when `redis.cluster` is false,
// `ClusterClient` when it is true.
inline std::unique_ptr<SingleNode> Client;
inline std::unique_ptr<Cluster> ClusterClient;
inline int64_t PoolSize = 0;
inline bool Clustered = false;

// The client to use: ClusterClient when Clustered, otherwise Client; null
// when Redis is not enabled.
Cmdable* Current();

// Reads the `redis.*` keys when `redis.enable` is true, makes the client and
// pings it; a failed ping ends the process with the fatal line.
void Init();
// Closes the single-node client; the cluster client ends with the process.
void Close();

}  // namespace rowferry::kit::redis
