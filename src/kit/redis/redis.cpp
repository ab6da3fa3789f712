/*
 * Turns a command given as words into a hiredis call on a leased connection, and the answer into
 * an owned Reply or an Error. SingleNode::run takes a connection with acquire, which reuses an
 * idle one or dials, passes it to Send and hands it back through release. The pool's mutex is not
 * held during network traffic. Cluster::Do adds routing on top: it starts at the master address
 * and follows redirects through SingleNode pools that node() makes on demand.
 */
#include "kit/redis/redis.h"

#include <hiredis/hiredis.h>
#include <sys/time.h>

#include "base/config/config.h"
#include "base/logger/logger.h"
#include "base/text.h"

namespace rowferry::kit::redis {
namespace {

constexpr int kMaxRedirects = 3;

timeval ToTimeval(std::chrono::milliseconds d) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(d.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
    return tv;
}

// Splits "host:port" or "[v6]:port".
bool SplitAddr(const std::string& addr, std::string& host, int& port) {
    // Searching from the right leaves the colons of an IPv6 host alone: "[::1]:6379" splits into
    // "[::1]" and "6379", and the brackets come off below.
    auto colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    host = addr.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    try {
        size_t used = 0;
        const auto p = addr.substr(colon + 1);
        port = std::stoi(p, &used);
        // stoi stops at the first non-digit, so "6379x" gives used 4 against size 5 and is
        // refused; with no digits it throws, which the handler turns into false.
        return used == p.size() && port >= 0 && port <= 65535;
    } catch (const std::exception&) {
        return false;
    }
}

Reply Convert(const redisReply* r) {
    Reply out;
    switch (r->type) {
        case REDIS_REPLY_STRING:
            out.kind = Reply::Kind::String;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_STATUS:
            out.kind = Reply::Kind::Status;
            out.str.assign(r->str, r->len);
            break;
        case REDIS_REPLY_INTEGER:
            out.kind = Reply::Kind::Integer;
            out.integer = r->integer;
            break;
        case REDIS_REPLY_ARRAY:
            out.kind = Reply::Kind::Array;
            out.elements.reserve(r->elements);
            for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
            break;
        // Nil and any type not listed keep the default Kind::Nil.
        default:
            break;
    }
    return out;
}

// Sends one command; `healthy` turns false when the connection broke.
Result<Reply> Send(redisContext* c, const std::vector<std::string>& args, bool& healthy) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    argv.reserve(args.size());
    lens.reserve(args.size());
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    auto* raw = static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(args.size()), argv.data(), lens.data()));
    // After a null reply the hiredis context cannot be used again, so healthy tells release to
    // free it. An error reply from the server, below, leaves healthy alone, since the connection
    // still works.
    if (raw == nullptr) {
        healthy = false;
        return Error{c->errstr[0] != '\0' ? std::string(c->errstr) : "redis: connection lost"};
    }
    std::unique_ptr<redisReply, void (*)(void*)> reply(raw, freeReplyObject);
    if (raw->type == REDIS_REPLY_ERROR) return Error{std::string(raw->str, raw->len)};
    return Convert(raw);
}

bool StartsWith(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// The address of a "MOVED 3999 127.0.0.1:6381" or "ASK ..." answer.
std::string RedirectAddr(const std::string& message) {
    auto blank = message.rfind(' ');
    return blank == std::string::npos ? std::string() : message.substr(blank + 1);
}

}  // namespace

Result<std::optional<std::string>> Cmdable::Get(const std::string& key) {
    auto r = Do({"GET", key});
    if (!r) return r.error();
    if (r->kind == Reply::Kind::Nil) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(r->str)};
}

Status Cmdable::Set(const std::string& key, const std::string& value) {
    auto r = Do({"SET", key, value});
    if (!r) return r.error();
    return std::nullopt;
}

Status Cmdable::Ping() {
    auto r = Do({"PING"});
    if (!r) return r.error();
    return std::nullopt;
}

SingleNode::SingleNode(Options options) : options_(std::move(options)) {
    // With a size below 1 the wait in acquire could never find room, and each command would time
    // out.
    if (options_.poolSize < 1) options_.poolSize = 1;
}

SingleNode::~SingleNode() {
    Close();
}

Result<Reply> SingleNode::Do(const std::vector<std::string>& args) {
    return run(args, false);
}

Result<Reply> SingleNode::DoAsking(const std::vector<std::string>& args) {
    return run(args, true);
}

// ASKING applies just to the next command on the same connection, so both go out on one lease.
// Each path after a successful acquire releases exactly once, or the connection would stay counted
// in open_ for good.
Result<Reply> SingleNode::run(const std::vector<std::string>& args, bool asking) {
    auto c = acquire();
    if (!c) return c.error();
    bool healthy = true;
    if (asking) {
        auto r = Send(*c, {"ASKING"}, healthy);
        if (!r) {
            release(*c, healthy);
            return r.error();
        }
    }
    auto r = Send(*c, args, healthy);
    release(*c, healthy);
    return r;
}

Result<redisContext*> SingleNode::dial() {
    std::string host;
    int port = 0;
    if (!SplitAddr(options_.addr, host, port)) return Error{"redis: bad address " + options_.addr};
    redisContext* c = redisConnectWithTimeout(host.c_str(), port, ToTimeval(options_.timeout));
    if (c == nullptr) return Error{"redis: out of memory"};
    // A failed connect still returns a context to free, and its message is copied first because
    // errstr lives inside it.
    if (c->err != 0) {
        Error e{fmt::format("dial tcp {}: {}", options_.addr, c->errstr)};
        redisFree(c);
        return e;
    }
    redisSetTimeout(c, ToTimeval(options_.timeout));
    bool healthy = true;
    // AUTH takes the password alone or the username before it. SELECT is left out for 0, the
    // database a new connection starts on. The healthy flag goes unread here, since any failure
    // frees the context.
    auto handshake = [&]() -> Status {
        if (!options_.password.empty()) {
            std::vector<std::string> auth{"AUTH"};
            if (!options_.username.empty()) auth.push_back(options_.username);
            auth.push_back(options_.password);
            auto r = Send(c, auth, healthy);
            if (!r) return r.error();
        }
        if (options_.db != 0) {
            auto r = Send(c, {"SELECT", std::to_string(options_.db)}, healthy);
            if (!r) return r.error();
        }
        return std::nullopt;
    };
    if (auto err = handshake()) {
        redisFree(c);
        return *err;
    }
    return c;
}

Result<redisContext*> SingleNode::acquire() {
    {
        std::unique_lock lock(mu_);
        // Wait a little longer than one command may take for a busy connection.
        const auto deadline =
            std::chrono::steady_clock::now() + options_.timeout + std::chrono::seconds(1);
        // With the default timeout of 10000 ms a caller waits up to 11 seconds. Testing closed_
        // here lets Close end the wait at once.
        const bool ready = freed_.wait_until(
            lock, deadline, [&] { return closed_ || !idle_.empty() || open_ < options_.poolSize; });
        if (!ready) return Error{"redis: connection pool timeout"};
        if (closed_) return Error{"redis: client is closed"};
        if (!idle_.empty()) {
            auto* c = idle_.back();
            idle_.pop_back();
            return c;
        }
        // open_ counts idle, leased and still dialing connections. Taking the place before the
        // lock is dropped lets the slow dial run unlocked without passing poolSize: with poolSize
        // 2 and open_ 1, this caller makes it 2 and the next one waits.
        ++open_;
    }
    auto c = dial();
    if (!c) {
        std::lock_guard lock(mu_);
        // A failed dial gives its place back and wakes a waiter, which can then dial itself.
        --open_;
        freed_.notify_one();
    }
    return c;
}

// A kept connection goes to idle_ and c becomes null, so the free below is skipped; otherwise its
// place in open_ is given up. Either way there is room for one more caller, hence notify_one.
void SingleNode::release(redisContext* c, bool healthy) {
    {
        std::lock_guard lock(mu_);
        if (healthy && !closed_) {
            idle_.push_back(c);
            c = nullptr;
        } else {
            --open_;
        }
    }
    if (c != nullptr) redisFree(c);
    freed_.notify_one();
}

Status SingleNode::Close() {
    std::vector<redisContext*> idle;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        // Swapping the list out lets the connections be freed after the lock is dropped. Busy ones
        // stay counted in open_ until release sees closed_.
        idle.swap(idle_);
        open_ -= static_cast<int64_t>(idle.size());
    }
    for (auto* c : idle) redisFree(c);
    freed_.notify_all();
    return std::nullopt;
}

Cluster::Cluster(ClusterOptions options) : options_(std::move(options)) {}

const std::string& Cluster::MasterAddr() const {
    // A table without nodes leaves the seed address as the only node known.
    if (!options_.slotNodes.empty()) return options_.slotNodes.front();
    static const std::string none;
    return options_.addrs.empty() ? none : options_.addrs.front();
}

// The returned reference stays valid after the lock is gone, because entries are held by pointer
// and never removed. Making a SingleNode does not connect, so the lock is brief.
SingleNode& Cluster::node(const std::string& addr) {
    std::lock_guard lock(mu_);
    auto& n = nodes_[addr];
    if (!n) {
        n = std::make_unique<SingleNode>(Options{.addr = addr,
                                                 .username = options_.username,
                                                 .password = options_.password,
                                                 .db = 0,
                                                 .poolSize = options_.nodePoolSize,
                                                 .timeout = options_.timeout});
    }
    return *n;
}

Result<Reply> Cluster::Do(const std::vector<std::string>& args) {
    std::string addr = MasterAddr();
    if (addr.empty()) return Error{"redis: cluster has no nodes"};
    bool asking = false;
    for (int hop = 0;; ++hop) {
        auto& n = node(addr);
        auto r = asking ? n.DoAsking(args) : n.Do(args);
        // Success or hop 3 ends the loop, so a command is sent at most four times and the fourth
        // answer is returned even if it is another redirect.
        if (r || hop == kMaxRedirects) return r;
        const auto& message = r.error().message;
        if (StartsWith(message, "MOVED ")) {
            asking = false;
        } else if (StartsWith(message, "ASK ")) {
            asking = true;
        } else {
            return r;
        }
        addr = RedirectAddr(message);
    }
}

Cmdable* Current() {
    if (Clustered) return ClusterClient.get();
    return Client.get();
}

void Init() {
    // When disabled, both clients stay null and so does the result of Current. The globals are
    // written without a lock, so Init must finish before other threads use them.
    if (!base::config::GetBool("redis.enable")) return;
    const auto addr = base::text::JoinHostPort(base::config::GetString("redis.host"),
                                               base::config::GetInt("redis.port"));
    const auto username = base::config::GetString("redis.username");
    const auto password = base::config::GetString("redis.password");
    const auto db = base::config::GetInt("redis.db");
    PoolSize = base::config::GetInt("redis.poolSize");
    Clustered = base::config::GetBool("redis.cluster");

    if (Clustered) {
        ClusterClient = std::make_unique<Cluster>(
            ClusterOptions{.addrs = {addr},
                           .slotNodes = base::config::GetStrings("redis.clusterNode"),
                           .username = username,
                           .password = password});
        // The constructors do not connect; this ping makes the first dial, so a wrong address or
        // password shows up at startup.
        if (auto err = ClusterClient->Ping()) {
            base::logger::Fatalf("Redis Cluster客户端创建错误: {}", err->message);
        }
        return;
    }
    Client = std::make_unique<SingleNode>(Options{.addr = addr,
                                                  .username = username,
                                                  .password = password,
                                                  .db = db,
                                                  .poolSize = PoolSize,
                                                  .timeout = std::chrono::seconds(10)});
    if (auto err = Client->Ping()) base::logger::Fatalf("Redis 客户端创建错误: {}", err->message);
}

void Close() {
    if (!Client) return;
    if (auto err = Client->Close()) base::logger::Errorf("Redis关闭失败:{}", err->message);
}

}  // namespace rowferry::kit::redis
