// Forwarding benchmark tools: the gateway records and tables of a case, a
// load generator of realtime data messages (MQTT or RabbitMQ), the
// plain-client limits, and the measurement of a running rowferry (rows
// arriving, its CPU time and peak memory). bench/run.sh drives them; every
// command prints key=value figures.
//
//   forward_bench fixture   DB --records R --assets N --mode message|batch
//   forward_bench tables    DB --records R
//   forward_bench limit     DB --seconds S
//   forward_bench publish   LOAD --assets N [--messages K] [--rate R]
//   forward_bench message   DB LOAD --pid PID --records R --assets N --rows K [--rate R]
//                           [--burst-rate B]
//   forward_bench batch     DB LOAD --pid PID --records R --assets N --seconds S
//   forward_bench subscribe LOAD --count-file PATH
//   forward_bench intake    LOAD --pid PID --count-file PATH --assets N --messages K
//
// DB is --driver mysql|postgres --port P --user U --password W --database D.
// LOAD is --mqtt PORT (topic "data/<uid>"), or --amqp PORT --amqp-user U
// --amqp-password W (exchange "data", routing key "data.<uid>").
// `subscribe` is the plain subscriber (libmosquitto on "data/#", or
// rabbitmq-c on a queue bound to "data.#") that counts what it reads into
// PATH until it is ended; `intake` publishes K messages
// flat out and counts what arrives in PATH (written by that subscriber or by
// intake_bench) and the CPU time of PID.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <mosquitto.h>
#include <mqtt/async_client.h>
#include <soci/soci.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "count_file.h"
#include "sql/connect.h"

using namespace rowferry;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kModel = "m-bench";
constexpr const char* kText = "ok";
// The data columns of every table besides the device column "dev".
const std::vector<std::string> kNumbers = {"t1", "t2", "t3", "t4"};

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

class Args {
  public:
    Args(int argc, char** argv) {
        for (int i = 2; i + 1 < argc; i += 2) {
            std::string key = argv[i];
            if (key.rfind("--", 0) != 0) throw std::runtime_error("bad option " + key);
            values_[key.substr(2)] = argv[i + 1];
        }
    }
    std::string Text(const std::string& key, const std::string& fallback = "") const {
        auto it = values_.find(key);
        if (it != values_.end()) return it->second;
        if (fallback.empty()) throw std::runtime_error("missing --" + key);
        return fallback;
    }
    long Int(const std::string& key, long fallback = -1) const {
        auto it = values_.find(key);
        if (it != values_.end()) return std::stol(it->second);
        if (fallback < 0) throw std::runtime_error("missing --" + key);
        return fallback;
    }

  private:
    std::map<std::string, std::string> values_;
};

std::string Uid(long i) {
    return fmt::format("a{:05}", i);
}

std::string Table(long r) {
    return "rf_bench_" + std::to_string(r);
}

// --- databases ------------------------------------------------------------

struct Db {
    std::string driver;
    rowferry::sql::ConnectParams params;

    explicit Db(const Args& a) : driver(a.Text("driver")) {
        params.dialect =
            driver == "postgres" ? rowferry::sql::Dialect::Postgres : rowferry::sql::Dialect::MySQL;
        params.host = "127.0.0.1";
        params.port = a.Int("port");
        params.user = a.Text("user");
        params.password = a.Text("password");
        params.database = a.Text("database");
    }
    std::unique_ptr<soci::session> Open() const {
        auto s = rowferry::sql::OpenSession(params);
        if (!s) throw std::runtime_error("database: " + s.error().text());
        if (driver == "postgres") **s << "SET client_min_messages TO WARNING";
        return std::move(*s);
    }
};

void CreateTable(soci::session& sql, const Db& db, const std::string& table) {
    const bool pg = db.driver == "postgres";
    std::string cols = pg ? "id BIGSERIAL PRIMARY KEY" : "id BIGINT AUTO_INCREMENT PRIMARY KEY";
    cols += ", dev VARCHAR(64)";
    for (const auto& c : kNumbers) cols += ", " + c + (pg ? " DOUBLE PRECISION" : " DOUBLE");
    cols += ", s VARCHAR(32)";
    // When the publisher sent the message (ms since 1970, from its "sent"
    // field) and when the database took the row: publication to row.
    cols += pg ? ", sent DOUBLE PRECISION, arrived TIMESTAMPTZ DEFAULT clock_timestamp()"
               : ", sent DOUBLE, arrived TIMESTAMP(6) DEFAULT CURRENT_TIMESTAMP(6)";
    sql << "DROP TABLE IF EXISTS " + table;
    sql << "CREATE TABLE " + table + " (" + cols + ")";
    sql << "CREATE INDEX " + table + "_dev ON " + table + " (dev)";
}

long Count(soci::session& sql, const std::string& table) {
    long n = 0;
    sql << "SELECT count(*) FROM " + table, soci::into(n);
    return n;
}

// Connections the server has accepted since it started.
long Connections(soci::session& sql, const Db& db) {
    long n = 0;
    if (db.driver == "postgres") {
        sql << "SELECT sum(sessions)::bigint FROM pg_stat_database", soci::into(n);
    } else {
        std::string name, value;
        sql << "SHOW GLOBAL STATUS LIKE 'Connections'", soci::into(name), soci::into(value);
        n = std::stol(value);
    }
    return n;
}

// The milliseconds from publication to row of the rows sent at or after
// `sinceMs` (ms since 1970), over the tables of `records` records, sorted.
std::vector<double> Latencies(soci::session& sql, const Db& db, long records, double sinceMs) {
    const std::string delay = db.driver == "postgres"
                                  ? "(extract(epoch FROM arrived) * 1000 - sent)::double precision"
                                  : "CAST(UNIX_TIMESTAMP(arrived) * 1000 - sent AS DOUBLE)";
    std::vector<double> out;
    for (long r = 1; r <= records; ++r) {
        soci::rowset<double> rows =
            (sql.prepare << "SELECT " + delay + " FROM " + Table(r) + " WHERE sent >= :since",
             soci::use(sinceMs));
        out.insert(out.end(), rows.begin(), rows.end());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The `q`-quantile of the sorted `v`; 0 when empty.
double Quantile(const std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// Milliseconds since 1970 with the fraction.
double WallMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

long CountAll(soci::session& sql, long records) {
    long n = 0;
    for (long r = 1; r <= records; ++r) n += Count(sql, Table(r));
    return n;
}

// --- the process under test ---------------------------------------------------

// utime + stime of `pid`, in seconds.
double CpuSeconds(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Seconds since `pid` started.
double Age(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;  // field 22: start time in ticks since boot
    double uptime = 0;
    std::ifstream("/proc/uptime") >> uptime;
    return uptime - std::stod(field) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "kB" line of /proc/<pid>/status: "VmHWM" (peak resident) or "VmRSS".
long StatusKiB(long pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    return 0;
}

// --- load -------------------------------------------------------------------

// Publishes the DataMessages of the load; each broker's subclass posts them.
class Publisher {
  public:
    virtual ~Publisher() = default;

    // One message of asset `i` carrying every mapped column.
    void Send(long i, long seq) {
        const std::string uid = Uid(i);
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        Json fields = {{"s", kText}, {"sent", WallMs()}};
        for (size_t k = 0; k < kNumbers.size(); ++k) {
            fields[kNumbers[k]] = static_cast<double>(seq % 1000) + 0.25 * static_cast<double>(k);
        }
        Json m = {{"modelId", kModel},
                  {"nodeId", "n" + uid},
                  {"fields", fields},
                  {"uid", uid},
                  {"time", now}};
        post(uid, m.dump());
    }

    // `messages` messages round robin over `assets` assets starting with asset
    // `first`, at `rate` per second (0: as fast as possible).
    void Run(long assets, long messages, double rate, long first = 1) {
        const auto start = Clock::now();
        for (long n = 0; n < messages; ++n) {
            if (rate > 0) {
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(n) / rate)));
            }
            Send((first - 1 + n) % assets + 1, n);
        }
    }

  protected:
    // Publishes `payload` as the realtime data of asset `uid`.
    virtual void post(const std::string& uid, const std::string& payload) = 0;
};

// QoS 0 on "data/<uid>" with the Paho async client.
class MqttPublisher final : public Publisher {
  public:
    explicit MqttPublisher(long port)
        : client_("tcp://127.0.0.1:" + std::to_string(port),
                  "forward-bench-" + std::to_string(getpid()), 1000000, nullptr) {
        client_.connect(::mqtt::connect_options_builder().clean_session(true).finalize())->wait();
    }
    ~MqttPublisher() override {
        try {
            client_.disconnect()->wait();
        } catch (const ::mqtt::exception&) {
        }
    }

  private:
    void post(const std::string& uid, const std::string& payload) override {
        const std::string topic = "data/" + uid;
        while (true) {
            try {
                client_.publish(topic, payload.data(), payload.size(), 0, false);
                return;
            } catch (const ::mqtt::exception&) {
                std::this_thread::yield();  // the client's send buffer is full
            }
        }
    }

    ::mqtt::async_client client_;
};

// One rabbitmq-c connection on loopback with channel 1 open and the exchange
// "data" declared as rowferry declares it (topic, durable), so that either
// may come first.
class AmqpLink {
  public:
    AmqpLink(long port, const std::string& user, const std::string& password)
        : conn_(amqp_new_connection()) {
        amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
        if (socket == nullptr ||
            amqp_socket_open(socket, "127.0.0.1", static_cast<int>(port)) != AMQP_STATUS_OK) {
            amqp_destroy_connection(conn_);
            throw std::runtime_error("cannot reach RabbitMQ on port " + std::to_string(port));
        }
        try {
            Check(amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, user.c_str(),
                             password.c_str()),
                  "login");
            amqp_channel_open(conn_, 1);
            Check(amqp_get_rpc_reply(conn_), "channel");
            amqp_exchange_declare(conn_, 1, amqp_cstring_bytes("data"), amqp_cstring_bytes("topic"),
                                  0, 1, 0, 0, amqp_empty_table);
            Check(amqp_get_rpc_reply(conn_), "exchange");
        } catch (...) {
            amqp_destroy_connection(conn_);
            throw;
        }
    }
    ~AmqpLink() {
        amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
        amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(conn_);
    }
    AmqpLink(const AmqpLink&) = delete;
    AmqpLink& operator=(const AmqpLink&) = delete;

    amqp_connection_state_t get() const { return conn_; }

    static void Check(const amqp_rpc_reply_t& reply, const char* step) {
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) {
            throw std::runtime_error(std::string("RabbitMQ ") + step + " failed");
        }
    }

  private:
    amqp_connection_state_t conn_;
};

AmqpLink OpenAmqp(const Args& a) {
    return AmqpLink(a.Int("amqp"), a.Text("amqp-user"), a.Text("amqp-password"));
}

// Transient messages on the exchange "data" with the routing key
// "data.<uid>" (rowferry's defaults), on one rabbitmq-c channel.
class AmqpPublisher final : public Publisher {
  public:
    explicit AmqpPublisher(const Args& a) : link_(OpenAmqp(a)) {}

  private:
    void post(const std::string& uid, const std::string& payload) override {
        const std::string key = "data." + uid;
        amqp_bytes_t body{payload.size(), const_cast<char*>(payload.data())};
        if (amqp_basic_publish(link_.get(), 1, amqp_cstring_bytes("data"),
                               amqp_cstring_bytes(key.c_str()), 0, 0, nullptr,
                               body) != AMQP_STATUS_OK) {
            throw std::runtime_error("RabbitMQ publish failed");
        }
    }

    AmqpLink link_;
};

// The publisher of LOAD: --amqp PORT with its account, else --mqtt PORT.
std::unique_ptr<Publisher> OpenPublisher(const Args& a) {
    if (a.Int("amqp", 0) > 0) {
        return std::make_unique<AmqpPublisher>(a);
    }
    return std::make_unique<MqttPublisher>(a.Int("mqtt"));
}

// Rows (or messages) that arrived so far.
using Counter = std::function<long()>;

Counter TableRows(soci::session& sql, long records) {
    return [&sql, records] { return CountAll(sql, records); };
}

// Publishes to asset `probe` until `arrived` says so, every 20 ms; the seconds
// from the start of `pid` until then.
double WaitSubscribed(Publisher& pub, long pid, long probe, const std::function<bool()>& arrived) {
    const auto deadline = Clock::now() + 300s;
    while (Clock::now() < deadline) {
        pub.Send(probe, 0);
        if (arrived()) return Age(pid);
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("nothing of " + Uid(probe) + " arrived within 300 s");
}

// Publishes to the last asset until its first row is in the last table.
double WaitSubscribed(Publisher& pub, soci::session& sql, long pid, long records, long assets) {
    const std::string uid = Uid(assets);
    return WaitSubscribed(pub, pid, assets, [&] {
        long n = 0;
        sql << "SELECT count(*) FROM " + Table(records) + " WHERE dev = :u", soci::use(uid),
            soci::into(n);
        return n > 0;
    });
}

// The count once it has not changed for `quiet`.
long Settle(const Counter& count, Clock::duration quiet) {
    long last = count();
    auto since = Clock::now();
    while (Clock::now() - since < quiet) {
        std::this_thread::sleep_for(100ms);
        long n = count();
        if (n != last) {
            last = n;
            since = Clock::now();
        }
    }
    return last;
}

struct Arrival {
    long rows = 0;       // rows that arrived
    double seconds = 0;  // from the first publication to the last row
    double cpu = 0;      // CPU seconds of the process meanwhile
};

// Publishes `messages` at `rate` (0: flat out) and reads `count` every `poll`
// until `perMessage` rows of each arrived or none came for three seconds
// after the last message.
Arrival Measure(Publisher& pub, const Counter& count, long pid, long assets, long messages,
                long perMessage, double rate, long base, Clock::duration poll = 100ms) {
    const long expected = base + messages * perMessage;
    const double cpu0 = CpuSeconds(pid);
    const auto start = Clock::now();
    std::atomic<bool> sent{false};
    std::jthread load([&] {
        pub.Run(assets, messages, rate);
        sent = true;
    });
    Arrival a;
    long last = base;
    auto lastChange = start;
    double cpuAtChange = cpu0;
    while (last < expected) {
        std::this_thread::sleep_for(poll);
        const long n = count();
        if (n != last) {
            last = n;
            lastChange = Clock::now();
            cpuAtChange = CpuSeconds(pid);
        } else if (sent && Clock::now() - lastChange > 3s) {
            break;
        }
    }
    load.join();
    a.rows = last - base;
    a.seconds = Seconds(lastChange - start);
    a.cpu = cpuAtChange - cpu0;
    return a;
}

// --- commands ---------------------------------------------------------------

int Fixture(const Args& a) {
    const Db db(a);
    const long records = a.Int("records"), assets = a.Int("assets");
    const bool batch = a.Text("mode") == "batch";
    Json tags = Json::array();
    auto mapping = [](const std::string& dest, const std::string& tag, const std::string& role) {
        return Json{{"srcField", {{"id", tag}, {"name", tag}, {"model", {{"id", kModel}}}}},
                    {"destField", dest},
                    {"type", role}};
    };
    tags.push_back(mapping("dev", "", "deviceId"));
    for (const auto& c : kNumbers) tags.push_back(mapping(c, c, ""));
    tags.push_back(mapping("s", "s", ""));
    tags.push_back(mapping("sent", "sent", ""));
    Json gateways = Json::array();
    for (long r = 1; r <= records; ++r) {
        gateways.push_back({{"id", "bench-" + std::to_string(r)},
                            {"name", "bench " + std::to_string(r)},
                            {"type", "dbClient"},
                            {"settings",
                             {{"interval", 1},
                              {"driverName", db.driver},
                              {"host", db.params.host},
                              {"port", db.params.port},
                              {"username", db.params.user},
                              {"password", db.params.password},
                              {"dbName", db.params.database},
                              {"tableName", Table(r)},
                              {"dataType", "model"},
                              {"messageType", batch ? "" : "realData"},
                              {"tags", tags}}}});
    }
    Json nodes = Json::array();
    for (long i = 1; i <= assets; ++i) {
        nodes.push_back({{"id", "n" + Uid(i)}, {"uid", Uid(i)}, {"modelId", kModel}});
    }
    std::printf(
        "%s\n",
        Json{{"resources", {{"gateway/gateway", gateways}, {"core/node", nodes}}}}.dump().c_str());
    return 0;
}

int Tables(const Args& a) {
    const Db db(a);
    auto sql = db.Open();
    for (long r = 1; r <= a.Int("records"); ++r) CreateTable(*sql, db, Table(r));
    return 0;
}

// One connection inserting the rows a message makes, one statement each.
int Limit(const Args& a) {
    const Db db(a);
    auto sql = db.Open();
    const std::string table = "rf_bench_limit";
    CreateTable(*sql, db, table);
    std::string dev;
    std::vector<double> v(kNumbers.size());
    std::string s = kText;
    soci::statement st =
        (sql->prepare << "INSERT INTO " + table +
                             " (dev, t1, t2, t3, t4, s) VALUES (:dev, :t1, :t2, :t3, :t4, :s)",
         soci::use(dev), soci::use(v[0]), soci::use(v[1]), soci::use(v[2]), soci::use(v[3]),
         soci::use(s));
    const auto length = std::chrono::seconds(a.Int("seconds"));
    const long assets = a.Int("assets", 1000);
    const auto start = Clock::now();
    long n = 0;
    while (Clock::now() - start < length) {
        dev = Uid(n % assets + 1);
        for (size_t k = 0; k < v.size(); ++k) {
            v[k] = static_cast<double>(n % 1000) + 0.25 * static_cast<double>(k);
        }
        st.execute(true);
        ++n;
    }
    const double secs = Seconds(Clock::now() - start);
    std::printf("rows=%ld seconds=%.2f rows_per_s=%.0f\n", n, secs, n / secs);
    return 0;
}

int Publish(const Args& a) {
    auto pub = OpenPublisher(a);
    const long messages = a.Int("messages", a.Int("assets"));
    const auto start = Clock::now();
    pub->Run(a.Int("assets"), messages, static_cast<double>(a.Int("rate", 0)));
    const double secs = Seconds(Clock::now() - start);
    std::printf("messages=%ld seconds=%.2f messages_per_s=%.0f\n", messages, secs, messages / secs);
    return 0;
}

// Per-message forwarding: a flat-out burst gives the capacity, then paced runs
// from 95 % of it downwards until one loses no row and its rows keep pace
// with the publications (a backlog that drains after the last message does
// not count as sustained).
int Message(const Args& a) {
    const Db db(a);
    auto sql = db.Open();
    auto publisher = OpenPublisher(a);
    Publisher& pub = *publisher;
    const long pid = a.Int("pid"), records = a.Int("records"), assets = a.Int("assets");
    const long rows = a.Int("rows");
    const double ready = WaitSubscribed(pub, *sql, pid, records, assets);
    const long rssReady = StatusKiB(pid, "VmRSS"), fileReady = StatusKiB(pid, "RssFile");
    const Counter rowsIn = TableRows(*sql, records);
    long base = Settle(rowsIn, 500ms);
    const long connections0 = Connections(*sql, db);

    // A fixed rate (messages per second) skips the burst and paces once at
    // that rate, so that runs with different settings compare at equal load.
    const long fixedRate = a.Int("rate", 0);
    const long burst = fixedRate > 0 ? 0 : std::max(1L, rows / records);
    Arrival flood;
    if (burst > 0) {
        flood = Measure(pub, rowsIn, pid, assets, burst, records,
                        static_cast<double>(a.Int("burst-rate", 0)), base);
        base = Settle(rowsIn, 500ms);
    }
    const double capacity = flood.seconds > 0 ? flood.rows / flood.seconds : 0;
    const double burstCpu =
        flood.rows > 0 ? flood.cpu / (static_cast<double>(flood.rows) / records) : 0;

    double rate = fixedRate > 0 ? static_cast<double>(fixedRate)
                                : 0.95 * capacity / static_cast<double>(records);
    Arrival paced;
    double pacedFrom = 0;
    int attempts = 0;
    bool clean = false;
    for (; attempts < (fixedRate > 0 ? 1 : 4) && rate > 0; ++attempts) {
        const long messages = std::max(1L, static_cast<long>(rate * a.Int("paced", 5)));
        pacedFrom = WallMs();
        paced = Measure(pub, rowsIn, pid, assets, messages, records, rate, base);
        base = Settle(rowsIn, 500ms);
        const double arrived = paced.seconds > 0 ? paced.rows / paced.seconds : 0;
        if (paced.rows == messages * records && arrived >= 0.95 * rate * records) {
            clean = true;
            std::printf("messages=%ld rate=%.0f ", messages, rate);
            break;
        }
        // Lost rows: a fifth less; a backlog: just below the rate that arrived.
        rate = paced.rows < messages * records ? 0.8 * rate
                                               : std::min(0.8 * rate, 0.95 * arrived / records);
    }
    // Opened by rowferry during the burst and the paced runs.
    const long connections = Connections(*sql, db) - connections0;
    const double sustained = clean && paced.seconds > 0 ? paced.rows / paced.seconds : 0;
    // At a fixed rate also after lost rows: the CPU per row that arrived.
    const double perMessage = (clean || fixedRate > 0) && paced.rows > 0
                                  ? paced.cpu / (static_cast<double>(paced.rows) / records)
                                  : 0;
    // Publication to row over the last paced run.
    const auto delays = Latencies(*sql, db, records, pacedFrom);
    std::printf(
        "ready_s=%.2f burst_messages=%ld burst_rows=%ld burst_rows_per_s=%.0f attempts=%d "
        "clean=%d rows_per_s=%.0f cpu_s_per_10k=%.3f rss_ready_kib=%ld file_ready_kib=%ld "
        "hwm_kib=%ld connections=%ld latency_p50_ms=%.1f latency_p99_ms=%.1f "
        "latency_max_ms=%.1f burst_cpu_s_per_10k=%.3f\n",
        ready, burst, flood.rows, capacity, attempts + (clean ? 1 : 0), clean ? 1 : 0, sustained,
        perMessage * 10000, rssReady, fileReady, StatusKiB(pid, "VmHWM"), connections,
        Quantile(delays, 0.5), Quantile(delays, 0.99), delays.empty() ? 0 : delays.back(),
        burstCpu * 10000);
    return 0;
}

// Batch forwarding: every asset sends one message a second; each tick should
// write one row per asset and record within its second. The rows of a tick
// arrive as a run of growing counts (ended by 150 ms without a row); the runs
// give the rows and the write time of each tick, as long as the ticks do not
// run into each other.
int Batch(const Args& a) {
    const Db db(a);
    auto sql = db.Open();
    auto publisher = OpenPublisher(a);
    Publisher& pub = *publisher;
    const long pid = a.Int("pid"), records = a.Int("records"), assets = a.Int("assets");
    const long seconds = a.Int("seconds");
    const double ready = WaitSubscribed(pub, *sql, pid, records, assets);
    const long rssReady = StatusKiB(pid, "VmRSS"), fileReady = StatusKiB(pid, "RssFile");

    std::jthread load([&] { pub.Run(assets, assets * seconds, static_cast<double>(assets)); });
    // The first two seconds fill the latest values; the rest is measured.
    std::this_thread::sleep_for(2s);
    const auto start = Clock::now();
    const double cpu0 = CpuSeconds(pid);
    const long rows0 = CountAll(*sql, records);
    long last = rows0, samples = 0, busy = 0;
    // Completed runs after the first (which may have begun before the window).
    long ticks = 0, tickRows = 0, runRows = 0, runs = 0, quiet = 0;
    double maxTick = 0;
    auto runStart = start, prev = start, lastGrowth = start;
    bool growing = false;
    while (Clock::now() - start < std::chrono::seconds(seconds - 2)) {
        std::this_thread::sleep_for(50ms);
        const auto now = Clock::now();
        const long n = CountAll(*sql, records);
        ++samples;
        if (n != last) {
            ++busy;
            if (!growing) {
                runStart = prev;
                runRows = 0;
                growing = true;
            }
            runRows += n - last;
            lastGrowth = now;
            quiet = 0;
        } else if (growing && ++quiet == 3) {
            growing = false;
            if (runs++ > 0) {
                ++ticks;
                tickRows += runRows;
                maxTick = std::max(maxTick, Seconds(lastGrowth - runStart));
            }
        }
        last = n;
        prev = now;
    }
    const double secs = Seconds(Clock::now() - start);
    const double cpu = CpuSeconds(pid) - cpu0;
    load.join();
    std::printf(
        "ready_s=%.2f seconds=%.1f rows=%ld rows_per_s=%.0f ticks=%ld rows_per_tick=%.0f "
        "max_tick_s=%.2f busy_share=%.2f cpu_pct=%.1f cpu_s_per_10k=%.3f rss_ready_kib=%ld "
        "file_ready_kib=%ld hwm_kib=%ld\n",
        ready, secs, last - rows0, (last - rows0) / secs, ticks,
        ticks > 0 ? static_cast<double>(tickRows) / ticks : 0, maxTick,
        samples > 0 ? static_cast<double>(busy) / samples : 0, 100 * cpu / secs,
        cpu / (secs * assets) * 10000, rssReady, fileReady, StatusKiB(pid, "VmHWM"));
    return 0;
}

// The plain-client limit of the intake on RabbitMQ: one rabbitmq-c
// connection consuming, without acknowledgements, a private queue bound to
// "data.#" on the exchange "data", counting every delivery into `count`.
int SubscribeAmqp(const Args& a, bench::CountFile& count) {
    AmqpLink link = OpenAmqp(a);
    amqp_connection_state_t conn = link.get();
    amqp_queue_declare_ok_t* q =
        amqp_queue_declare(conn, 1, amqp_empty_bytes, 0, 0, 1, 1, amqp_empty_table);
    AmqpLink::Check(amqp_get_rpc_reply(conn), "queue");
    const amqp_bytes_t queue = amqp_bytes_malloc_dup(q->queue);
    amqp_queue_bind(conn, 1, queue, amqp_cstring_bytes("data"), amqp_cstring_bytes("data.#"),
                    amqp_empty_table);
    AmqpLink::Check(amqp_get_rpc_reply(conn), "bind");
    amqp_basic_consume(conn, 1, queue, amqp_empty_bytes, 0, 1, 0, amqp_empty_table);
    AmqpLink::Check(amqp_get_rpc_reply(conn), "consume");
    amqp_bytes_free(queue);
    while (true) {
        amqp_envelope_t envelope;
        amqp_maybe_release_buffers(conn);
        const amqp_rpc_reply_t r = amqp_consume_message(conn, &envelope, nullptr, 0);
        if (r.reply_type != AMQP_RESPONSE_NORMAL)
            throw std::runtime_error("RabbitMQ consume failed");
        count.Add(1);
        amqp_destroy_envelope(&envelope);
    }
}

// The plain-client limit of the intake: one libmosquitto connection reading
// "data/#" at QoS 0 on its own thread (the loop the library runs), or with
// --amqp the rabbitmq-c consumer above, counting every message into the
// count file and doing nothing else, until the process is ended.
int Subscribe(const Args& a) {
    bench::CountFile count(a.Text("count-file"));
    if (a.Int("amqp", 0) > 0) return SubscribeAmqp(a, count);
    mosquitto_lib_init();
    mosquitto* m =
        mosquitto_new(("forward-bench-sub-" + std::to_string(getpid())).c_str(), true, &count);
    if (m == nullptr) throw std::runtime_error("mosquitto_new failed");
    mosquitto_message_callback_set(m, [](mosquitto*, void* c, const mosquitto_message*) {
        static_cast<bench::CountFile*>(c)->Add(1);
    });
    mosquitto_connect_callback_set(m, [](mosquitto* client, void*, int rc) {
        if (rc == 0) mosquitto_subscribe(client, nullptr, "data/#", 0);
    });
    if (mosquitto_connect(m, "127.0.0.1", static_cast<int>(a.Int("mqtt")), 60) !=
        MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("cannot reach mosquitto");
    }
    const int rc = mosquitto_loop_forever(m, -1, 1);
    mosquitto_destroy(m);
    mosquitto_lib_cleanup();
    throw std::runtime_error(std::string("connection lost: ") + mosquitto_strerror(rc));
}

// The intake's figures: `messages` published flat out over `assets` assets,
// counted where they arrive (the count file of `subscribe` or intake_bench),
// with the CPU time of the process `pid` that counts them.
int Intake(const Args& a) {
    auto pub = OpenPublisher(a);
    const long pid = a.Int("pid"), assets = a.Int("assets"), messages = a.Int("messages");
    const std::string path = a.Text("count-file");
    const Counter counted = [&path] { return static_cast<long>(bench::CountFile::Read(path)); };
    const double ready = WaitSubscribed(*pub, pid, assets, [&] { return counted() > 0; });
    const long rssReady = StatusKiB(pid, "VmRSS");
    const long base = Settle(counted, 500ms);
    const Arrival burst = Measure(*pub, counted, pid, assets, messages, 1, 0, base, 10ms);
    const double rate = burst.seconds > 0 ? burst.rows / burst.seconds : 0;
    std::printf(
        "ready_s=%.2f messages=%ld arrived=%ld seconds=%.2f messages_per_s=%.0f "
        "cpu_s_per_10k=%.3f messages_per_cpu_s=%.0f rss_ready_kib=%ld hwm_kib=%ld\n",
        ready, messages, burst.rows, burst.seconds, rate,
        burst.rows > 0 ? burst.cpu / static_cast<double>(burst.rows) * 10000 : 0,
        burst.cpu > 0 ? burst.rows / burst.cpu : 0, rssReady, StatusKiB(pid, "VmHWM"));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr,
                     "usage: %s fixture|tables|limit|publish|message|batch|subscribe|intake --key "
                     "value...\n",
                     argv[0]);
        return 2;
    }
    const std::string command = argv[1];
    try {
        const Args args(argc, argv);
        if (command == "fixture") return Fixture(args);
        if (command == "tables") return Tables(args);
        if (command == "limit") return Limit(args);
        if (command == "publish") return Publish(args);
        if (command == "message") return Message(args);
        if (command == "batch") return Batch(args);
        if (command == "subscribe") return Subscribe(args);
        if (command == "intake") return Intake(args);
        std::fprintf(stderr, "unknown command %s\n", command.c_str());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "forward_bench %s: %s\n", command.c_str(), e.what());
        return 1;
    }
}
