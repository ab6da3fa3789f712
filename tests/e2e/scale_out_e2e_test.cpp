// Three instances of the built binary share one platform's records
// (instance.count 3): every record is written by exactly one of them, on
// mosquitto and on RabbitMQ, into MariaDB and PostgreSQL. Twelve records (model
// insert, model upsert, node insert, node update, node batch every second,
// node minute bucket, on both databases) read 30 assets, some of them read by
// records of different owners; every asset publishes the sequence numbers
// 1..K. The checks read what a user would see: the rows of each table, and
// for the upserted tables a log of every write that a trigger keeps. One run
// kills an instance with SIGKILL and starts it again 3 seconds later; a
// control run with instance.count 1 on all three shows that the checks see
// doubled writers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <numeric>
#include <set>
#include <string_view>

#include "base/text.h"
#include "broker/rabbit/rabbit.h"
#include "e2e/forward_support.h"

namespace rowferry::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kInstances = 3;
// Each asset publishes one message per pace.
constexpr auto kPace = 100ms;

enum class Shape { ModelInsert, ModelUpsert, NodeInsert, NodeUpdate, NodeBatch, NodeBucket };

std::string AssetUid(int n) {
    return fmt::format("u-sc-{:02}", n);
}

// The column of an asset in node mode.
std::string Column(const std::string& uid) {
    return "a" + uid.substr(uid.size() - 2);
}

struct RecordCase {
    std::string id;
    const SqlServer* db;
    Shape shape;
    std::string model;                // model mode: the assets of this model
    std::vector<std::string> assets;  // the assets it reads

    bool modelMode() const { return shape == Shape::ModelInsert || shape == Shape::ModelUpsert; }
    bool upsert() const { return shape == Shape::ModelUpsert || shape == Shape::NodeUpdate; }
    bool tick() const { return shape == Shape::NodeBatch || shape == Shape::NodeBucket; }
    std::vector<std::string> columns() const {
        if (modelMode()) return {"dev", "seq"};
        std::vector<std::string> out;
        for (const auto& uid : assets) out.push_back(Column(uid));
        return out;
    }
};

std::vector<std::string> Uids(std::initializer_list<int> numbers) {
    std::vector<std::string> out;
    for (int n : numbers) out.push_back(AssetUid(n));
    return out;
}

// Models: m-sc-a has the assets 0..4, m-sc-b 5..9. Assets 12, 16 and 20, and
// both models' assets, are read by records of different owners.
const std::map<std::string, std::vector<std::string>> kModels = {{"m-sc-a", Uids({0, 1, 2, 3, 4})},
                                                                 {"m-sc-b", Uids({5, 6, 7, 8, 9})}};

const std::vector<RecordCase>& Records() {
    static const std::vector<RecordCase> records = {
        {"sc-my-model-insert", &kMariaDB, Shape::ModelInsert, "m-sc-a", kModels.at("m-sc-a")},
        {"sc-my-model-upsert", &kMariaDB, Shape::ModelUpsert, "m-sc-b", kModels.at("m-sc-b")},
        {"sc-my-node-insert", &kMariaDB, Shape::NodeInsert, "", Uids({10, 11, 12, 27})},
        {"sc-my-node-update", &kMariaDB, Shape::NodeUpdate, "", Uids({15, 16})},
        {"sc-my-node-batch", &kMariaDB, Shape::NodeBatch, "", Uids({18, 19, 20})},
        {"sc-my-node-bucket", &kMariaDB, Shape::NodeBucket, "", Uids({23, 24})},
        {"sc-pg-model-insert", &kPostgres, Shape::ModelInsert, "m-sc-b", kModels.at("m-sc-b")},
        {"sc-pg-model-upsert", &kPostgres, Shape::ModelUpsert, "m-sc-a", kModels.at("m-sc-a")},
        {"sc-pg-node-insert", &kPostgres, Shape::NodeInsert, "", Uids({12, 13, 14, 28})},
        {"sc-pg-node-update", &kPostgres, Shape::NodeUpdate, "", Uids({16, 17, 29})},
        {"sc-pg-node-batch", &kPostgres, Shape::NodeBatch, "", Uids({21, 22})},
        {"sc-pg-node-bucket", &kPostgres, Shape::NodeBucket, "", Uids({25, 26, 20})},
    };
    return records;
}

std::vector<std::string> AllAssets() {
    std::set<std::string> all;
    for (const auto& r : Records()) all.insert(r.assets.begin(), r.assets.end());
    return {all.begin(), all.end()};
}

long long IntAt(const soci::row& row, size_t i) {
    switch (row.get_properties(i).get_data_type()) {
        case soci::dt_integer:
            return row.get<int>(i);
        case soci::dt_long_long:
            return row.get<long long>(i);
        case soci::dt_unsigned_long_long:
            return static_cast<long long>(row.get<unsigned long long>(i));
        case soci::dt_double:
            return static_cast<long long>(row.get<double>(i));
        default:
            return std::stoll(row.get<std::string>(i));
    }
}

// The rows of `sql`, each column as an integer (text columns as their hash).
std::vector<std::vector<long long>> IntRows(const SqlServer& db, const std::string& sql) {
    auto session = Connect(db);
    soci::rowset<soci::row> rows = (session->prepare << sql);
    std::vector<std::vector<long long>> out;
    for (const auto& row : rows) {
        std::vector<long long> values;
        for (size_t i = 0; i < row.size(); ++i) values.push_back(IntAt(row, i));
        out.push_back(std::move(values));
    }
    return out;
}

// Sequence numbers as each asset's writes gave them, in write order.
using Writes = std::map<std::string, std::vector<long long>>;

// One run: the tables, three instances and a publisher.
class ScaleRun {
  public:
    struct Options {
        std::string name;     // prefixes the tables, client ids and queue
        int64_t count = 3;    // instance.count of each instance
        bool rabbit = false;  // realtime data on RabbitMQ with a configured queue
        int messages = 60;    // K
        int killIndex = -1;   // the instance killed after a quarter of the messages
        std::string queue() const { return "rowferry-sc-" + name; }
    };

    explicit ScaleRun(Options o) : o_(std::move(o)) {
        createTables();
        sim_ = std::make_unique<PlatformSim>(Fixture(records(), nodes()));
        if (o_.rabbit) openRabbit();
        for (int i = 0; i < kInstances; ++i) start(i);
    }
    ~ScaleRun() {
        // Each publisher ends once its input is closed and its messages are out.
        for (auto& [uid, pipe] : pipes_) pclose(pipe);
    }
    ScaleRun(const ScaleRun&) = delete;
    ScaleRun& operator=(const ScaleRun&) = delete;

    const Options& options() const { return o_; }
    Forwarder& instance(int i) { return *instances_[static_cast<size_t>(i)]; }
    std::string table(const RecordCase& r) const {
        std::string t = "sc_" + o_.name + "_" + r.id.substr(3);
        std::replace(t.begin(), t.end(), '-', '_');
        return t;
    }
    std::string writeTable(const RecordCase& r) const {
        return r.upsert() ? table(r) + "_log" : table(r);
    }

    // Publishes 0 on every asset until every record has written a 0 of each
    // of its assets: then every instance has subscribed what it owns.
    bool WarmUp() {
        return Eventually(
            [&] {
                for (const auto& uid : AllAssets()) publish(uid, 0);
                return Eventually(
                    [&] {
                        return std::all_of(Records().begin(), Records().end(),
                                           [&](const RecordCase& r) { return sawZero(r); });
                    },
                    500ms);
            },
            60s);
    }

    // Publishes 1..K on every asset, one number per asset every kPace; kills
    // and restarts the instance `killIndex` on the way.
    void Stream() {
        sentAt_.assign(static_cast<size_t>(o_.messages) + 1, Clock::time_point{});
        std::atomic<int> sent = 0;
        std::jthread publisher([&] {
            const auto start = Clock::now();
            for (int seq = 1; seq <= o_.messages; ++seq) {
                // The stream's rate, not a wait for an event.
                std::this_thread::sleep_until(start + kPace * (seq - 1));
                sentAt_[static_cast<size_t>(seq)] = Clock::now();
                for (const auto& uid : AllAssets()) publish(uid, seq);
                sent = seq;
            }
        });
        if (o_.killIndex >= 0) {
            ASSERT_TRUE(Eventually([&] { return sent >= o_.messages / 4; }, 60s));
            Forwarder& victim = instance(o_.killIndex);
            ::kill(victim.Pid(), SIGKILL);
            killedAt_ = Clock::now();
            ASSERT_EQ(victim.Wait(10s), -SIGKILL);
            // The instance stays down for 3 seconds: the window under test.
            std::this_thread::sleep_until(killedAt_ + 3s);
            killedLog_ = victim.Log();
            start(o_.killIndex);
            backAt_ = Clock::now();
        }
    }

    // Waits until every record has written the last number of each asset.
    bool WaitForTheLast() {
        return Eventually(
            [&] {
                for (const auto& r : Records()) {
                    if (!sawLast(r)) return false;
                }
                return true;
            },
            60s);
    }

    // Stops every instance, so that the tables no longer change.
    void Stop() {
        for (auto& f : instances_) {
            logs_.push_back(f->Log());
            EXPECT_EQ(f->Terminate(10s), 0) << f->Log();
        }
    }

    // The owner of each record, from the counters each instance shows for
    // the records it forwards.
    std::map<std::string, std::vector<int>> Owners() {
        std::map<std::string, std::vector<int>> owners;
        for (int i = 0; i < kInstances; ++i) {
            auto metrics = instance(i).Diagnostics().Get("/metrics");
            if (!metrics) continue;
            const std::string key = "\nrowferry_messages_received_total{gateway=\"";
            for (auto at = metrics->body.find(key); at != std::string::npos;
                 at = metrics->body.find(key, at + 1)) {
                const auto begin = at + key.size();
                owners[metrics->body.substr(begin, metrics->body.find('"', begin) - begin)]
                    .push_back(i);
            }
        }
        return owners;
    }

    Writes WritesOf(const RecordCase& r) const {
        Writes out;
        const auto cols = r.columns();
        if (r.modelMode()) {
            auto session = Connect(*r.db);
            soci::rowset<soci::row> rows =
                (session->prepare << "SELECT dev, seq FROM " + writeTable(r) + " ORDER BY id");
            for (const auto& row : rows) out[row.get<std::string>(0)].push_back(IntAt(row, 1));
            return out;
        }
        std::string select;
        for (const auto& c : cols)
            select += (select.empty() ? "" : ", ") + ("COALESCE(" + c + ", -1)");
        for (const auto& row :
             IntRows(*r.db, "SELECT " + select + " FROM " + writeTable(r) + " ORDER BY id")) {
            for (size_t i = 0; i < cols.size(); ++i) {
                if (row[i] >= 0) out[r.assets[i]].push_back(row[i]);
            }
        }
        return out;
    }

    // The rows of a batch or bucket table: its values, in row order.
    std::vector<std::vector<long long>> TickRows(const RecordCase& r) const {
        std::string select;
        for (const auto& c : r.columns()) {
            select += (select.empty() ? "" : ", ") + ("COALESCE(" + c + ", -1)");
        }
        return IntRows(*r.db, "SELECT " + select + " FROM " + table(r) + " ORDER BY id");
    }

    // Seconds between a batch table's first and last row.
    double TickSpan(const RecordCase& r) const {
        const std::string t = table(r);
        const std::string sql =
            r.db == &kMariaDB
                ? "SELECT CAST(TIMESTAMPDIFF(MICROSECOND, MIN(at), MAX(at)) AS CHAR) FROM " + t
                : "SELECT CAST(EXTRACT(EPOCH FROM MAX(at) - MIN(at)) * 1000000 AS BIGINT)::text "
                  "FROM " +
                      t;
        return std::stod(One(*r.db, sql)) / 1e6;
    }

    // Rows per bucket of a bucket table.
    std::map<std::string, long long> Buckets(const RecordCase& r) const {
        std::map<std::string, long long> out;
        auto session = Connect(*r.db);
        soci::rowset<soci::row> rows =
            (session->prepare << "SELECT bucket, COUNT(*) FROM " + table(r) + " GROUP BY bucket");
        for (const auto& row : rows) out[row.get<std::string>(0)] = IntAt(row, 1);
        return out;
    }

    // The final row of an upserted table, per asset: model mode one row per
    // asset, node mode row 1.
    std::map<std::string, long long> FinalValues(const RecordCase& r) const {
        std::map<std::string, long long> out;
        if (r.modelMode()) {
            auto session = Connect(*r.db);
            soci::rowset<soci::row> rows = (session->prepare << "SELECT dev, seq FROM " + table(r));
            for (const auto& row : rows) out[row.get<std::string>(0)] = IntAt(row, 1);
            return out;
        }
        auto rows = TickRows(r);
        if (rows.empty()) return out;
        for (size_t i = 0; i < r.assets.size(); ++i) out[r.assets[i]] = rows.back()[i];
        return out;
    }

    Clock::time_point SentAt(long long seq) const { return sentAt_.at(static_cast<size_t>(seq)); }
    Clock::time_point KilledAt() const { return killedAt_; }
    Clock::time_point BackAt() const { return backAt_; }
    const std::vector<std::string>& Logs() const { return logs_; }
    const std::string& KilledLog() const { return killedLog_; }

  private:
    Json records() const {
        Json out = Json::array();
        for (const auto& r : Records()) {
            Json s = {{"tags", Json::array()}};
            if (r.modelMode()) {
                s["dataType"] = "model";
                s["tags"] = {Mapping("seq", "t1", "", r.model),
                             Mapping("dev", "", "", r.model, "deviceId")};
            } else {
                for (const auto& uid : r.assets)
                    s["tags"].push_back(Mapping(Column(uid), "t1", uid));
            }
            if (r.tick()) {
                s["interval"] = 1;
            } else {
                s["messageType"] = "realData";
            }
            if (r.upsert() || r.shape == Shape::NodeBucket) s["sendType"] = "update";
            if (r.shape == Shape::NodeBucket) {
                s["updateInterval"] = {{"unit", "min"}, {"interval", 1}};
                s["tags"].push_back(Mapping("bucket", "", "", "", "updateInterval"));
            }
            out.push_back(Record(r.id, SettingsOf(*r.db), table(r), s));
        }
        return out;
    }

    static Json nodes() {
        Json out = Json::array();
        for (const auto& [model, uids] : kModels) {
            for (const auto& uid : uids) {
                out.push_back({{"id", "n-" + uid}, {"uid", uid}, {"modelId", model}});
            }
        }
        return out;
    }

    void createTables() const {
        for (const auto& r : Records()) {
            const bool my = r.db == &kMariaDB;
            const std::string t = table(r);
            const std::string serial =
                my ? "id INT AUTO_INCREMENT PRIMARY KEY" : "id SERIAL PRIMARY KEY";
            std::string data, names, values;
            for (const auto& c : r.columns()) {
                data += ", " + c + (c == "dev" ? " VARCHAR(64)" : " INT");
                names += (names.empty() ? "" : ", ") + c;
                values += (values.empty() ? "NEW." : ", NEW.") + c;
            }
            std::string extra;
            if (r.shape == Shape::ModelUpsert) extra = ", UNIQUE (dev)";
            if (r.tick()) {
                extra = my ? ", at TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3)"
                           : ", at TIMESTAMP(3) NOT NULL DEFAULT clock_timestamp()";
            }
            if (r.shape == Shape::NodeBucket) extra += ", bucket VARCHAR(32)";
            const std::string key = r.shape == Shape::NodeUpdate ? "id INT PRIMARY KEY" : serial;
            if (r.upsert()) Exec(*r.db, "DROP TABLE IF EXISTS " + t + "_log");
            Exec(*r.db, "DROP TABLE IF EXISTS " + t);
            Exec(*r.db, "CREATE TABLE " + t + " (" + key + data + extra + ")");
            if (!r.upsert()) continue;
            // Every write of an upsert, as the statement proposed it: a BEFORE
            // INSERT trigger fires for each row of INSERT ... ON DUPLICATE KEY
            // UPDATE and of INSERT ... ON CONFLICT alike, with the columns the
            // write leaves out NULL.
            Exec(*r.db, "CREATE TABLE " + t + "_log (" + serial + data + ")");
            const std::string insert =
                "INSERT INTO " + t + "_log (" + names + ") VALUES (" + values + ")";
            if (my) {
                Exec(*r.db, "CREATE TRIGGER " + t + "_w BEFORE INSERT ON " + t + " FOR EACH ROW " +
                                insert);
            } else {
                Exec(*r.db, "CREATE OR REPLACE FUNCTION " + t +
                                "_w() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN " + insert +
                                "; RETURN NEW; END $$");
                Exec(*r.db, "CREATE TRIGGER " + t + "_w BEFORE INSERT ON " + t +
                                " FOR EACH ROW EXECUTE FUNCTION " + t + "_w()");
            }
        }
    }

    void openRabbit() {
        broker::rabbit::Params p;
        p.host = "127.0.0.1";
        p.port = ServicePort("RABBIT_PORT");
        p.username = Service("RABBIT_USER");
        p.password = Service("RABBIT_PASSWORD");
        p.vhost = Service("RABBIT_VHOST");
        rabbitParams_ = p;
        auto conn = broker::rabbit::AmqpConnection::Open(p);
        if (!conn) throw std::runtime_error(conn.error().text());
        auto ch = (*conn)->OpenChannel();
        if (!ch) throw std::runtime_error(ch.error().text());
        if (auto err = (*ch)->ExchangeDeclare("data", "topic", true, false, false)) {
            throw std::runtime_error(err->text());
        }
        rabbit_ = std::move(*conn);
        channel_ = std::move(*ch);
    }

  public:
    // The state of the queue `name` (a passive declaration on a channel of
    // its own: a missing queue closes the channel); none when it is missing.
    std::optional<broker::rabbit::QueueState> Queue(const std::string& name) const {
        auto conn = broker::rabbit::AmqpConnection::Open(rabbitParams_);
        if (!conn) throw std::runtime_error(conn.error().text());
        auto ch = (*conn)->OpenChannel();
        if (!ch) throw std::runtime_error(ch.error().text());
        auto state = (*ch)->QueueInspect(name);
        if (!state) return std::nullopt;
        return *state;
    }

  private:
    void start(int i) {
        std::map<std::string, std::string> env{
            {"INSTANCE.COUNT", std::to_string(o_.count)},
            {"INSTANCE.INDEX", std::to_string(o_.count == 1 ? 0 : i)},
            {"MQTT.CLIENTID", "rowferry-sc-" + o_.name + "-" + std::to_string(i)},
        };
        if (o_.rabbit) {
            env.insert({{"DATA.ACTION", "rabbit"},
                        {"RABBIT.ENABLE", "true"},
                        {"RABBIT.HOST", rabbitParams_.host},
                        {"RABBIT.PORT", std::to_string(rabbitParams_.port)},
                        {"RABBIT.USERNAME", rabbitParams_.username},
                        {"RABBIT.PASSWORD", rabbitParams_.password},
                        {"RABBIT.VHOST", rabbitParams_.vhost},
                        {"RABBIT.QUEUE", o_.queue()}});
        }
        auto f = std::make_unique<Forwarder>(*sim_, ServicePort("MQTT_PORT"), "info", env);
        if (static_cast<size_t>(i) < instances_.size()) {
            instances_[static_cast<size_t>(i)] = std::move(f);
        } else {
            instances_.push_back(std::move(f));
        }
    }

    void publish(const std::string& uid, long long seq) {
        const std::string body = DataMessage(uid, {{"t1", seq}});
        if (o_.rabbit) {
            std::lock_guard lock(publishMu_);
            if (auto err =
                    channel_->Publish("data", "data." + uid, false, false, "text/plain", 1, body)) {
                throw std::runtime_error(err->text());
            }
            return;
        }
        std::lock_guard lock(publishMu_);
        auto& pipe = pipes_[uid];
        if (pipe == nullptr) {
            const std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " +
                                    std::to_string(ServicePort("MQTT_PORT")) +
                                    " -q 1 -l -t 'data/" + uid + "'";
            pipe = popen(cmd.c_str(), "w");
            if (pipe == nullptr) throw std::runtime_error("cannot run " + cmd);
        }
        std::fputs((body + "\n").c_str(), pipe);
        std::fflush(pipe);
    }

    bool sawZero(const RecordCase& r) const {
        if (r.tick()) {
            std::string where;
            for (const auto& c : r.columns()) where += (where.empty() ? "" : " AND ") + c + " = 0";
            return Count(*r.db, table(r) + " WHERE " + where) > 0;
        }
        const Writes w = WritesOf(r);
        return std::all_of(r.assets.begin(), r.assets.end(), [&](const std::string& uid) {
            auto it = w.find(uid);
            return it != w.end() &&
                   std::find(it->second.begin(), it->second.end(), 0) != it->second.end();
        });
    }

    // Whether the record has written the last number of each asset (with
    // several writers of one record, as in the control run, any of them).
    bool sawLast(const RecordCase& r) const {
        const auto last = [&](long long v) { return v == o_.messages; };
        if (r.tick()) {
            const auto rows = TickRows(r);
            return std::any_of(rows.begin(), rows.end(), [&](const std::vector<long long>& row) {
                return std::all_of(row.begin(), row.end(), last);
            });
        }
        const Writes w = WritesOf(r);
        return std::all_of(r.assets.begin(), r.assets.end(), [&](const std::string& uid) {
            auto it = w.find(uid);
            return it != w.end() && std::any_of(it->second.begin(), it->second.end(), last);
        });
    }

    Options o_;
    std::unique_ptr<PlatformSim> sim_;
    std::vector<std::unique_ptr<Forwarder>> instances_;
    std::mutex publishMu_;  // guards pipes_ and channel_
    std::map<std::string, FILE*> pipes_;
    broker::rabbit::Params rabbitParams_;
    std::unique_ptr<broker::rabbit::AmqpConnection> rabbit_;
    std::unique_ptr<broker::rabbit::AmqpChannel> channel_;
    std::vector<Clock::time_point> sentAt_;
    Clock::time_point killedAt_, backAt_;
    std::string killedLog_;
    std::vector<std::string> logs_;
};

using Failures = std::vector<std::string>;

std::string Show(const std::vector<long long>& v) {
    std::string out;
    for (size_t i = 0; i < v.size() && i < 40; ++i) out += (i ? "," : "") + std::to_string(v[i]);
    return "[" + out + (v.size() > 40 ? ",...]" : "]") + " (" + std::to_string(v.size()) + ")";
}

// The numbers each asset's writes gave the record, 1..K each once and in
// publication order (the 0 of the warm-up left out).
std::map<std::string, std::vector<long long>> Numbers(const ScaleRun& run, const RecordCase& r) {
    Writes writes = run.WritesOf(r);
    std::map<std::string, std::vector<long long>> out;
    for (const auto& uid : r.assets) {
        for (long long n : writes[uid]) {
            if (n > 0) out[uid].push_back(n);
        }
    }
    return out;
}

// Insert and upsert: every number of every asset written once, in order; an
// upserted row ends with the last number.
Failures CheckEveryNumberOnce(const ScaleRun& run, const RecordCase& r) {
    Failures out;
    std::vector<long long> all(static_cast<size_t>(run.options().messages));
    std::iota(all.begin(), all.end(), 1);
    auto numbers = Numbers(run, r);
    for (const auto& uid : r.assets) {
        if (numbers[uid] != all) out.push_back(r.id + " " + uid + " wrote " + Show(numbers[uid]));
    }
    if (!r.upsert()) return out;
    auto final = run.FinalValues(r);
    for (const auto& uid : r.assets) {
        if (final[uid] != run.options().messages) {
            out.push_back(r.id + " " + uid + " ends with " + std::to_string(final[uid]));
        }
    }
    return out;
}

// Batch: one row per tick of one writer.
Failures CheckBatch(const ScaleRun& run, const RecordCase& r) {
    const auto rows = static_cast<double>(run.TickRows(r).size());
    const double ticks = run.TickSpan(r) / 1.0 + 1;
    if (rows >= 2 && std::abs(rows - ticks) <= 1) return {};
    return {fmt::format("{} has {} rows for {:.1f} ticks of its interval", r.id, rows, ticks)};
}

// Bucket: one row per minute, kept current.
Failures CheckBucket(const ScaleRun& run, const RecordCase& r) {
    Failures out;
    const auto buckets = run.Buckets(r);
    if (buckets.empty()) out.push_back(r.id + " has no rows");
    for (const auto& [bucket, rows] : buckets) {
        if (rows != 1) out.push_back(fmt::format("{} has {} rows for {}", r.id, rows, bucket));
    }
    for (const auto& [uid, value] : run.FinalValues(r)) {
        if (value != run.options().messages) {
            out.push_back(fmt::format("{} {} ends with {}", r.id, uid, value));
        }
    }
    return out;
}

// A record of the killed instance: its numbers in order and each once, with
// one gap of numbers published while the instance was down.
Failures CheckGap(const ScaleRun& run, const RecordCase& r, size_t& missed) {
    Failures out;
    auto numbers = Numbers(run, r);
    for (const auto& uid : r.assets) {
        const auto& got = numbers[uid];
        const std::string what = r.id + " " + uid + " wrote " + Show(got);
        if (got.empty() || got.back() != run.options().messages) {
            out.push_back(what + ": not the last");
            continue;
        }
        if (std::adjacent_find(got.begin(), got.end(), std::greater_equal<>()) != got.end()) {
            out.push_back(what + ": doubled or out of order");
            continue;
        }
        std::vector<long long> gap;
        for (long long n = 1, at = 0; n <= run.options().messages; ++n) {
            if (static_cast<size_t>(at) < got.size() && got[static_cast<size_t>(at)] == n) {
                ++at;
            } else {
                gap.push_back(n);
            }
        }
        missed += gap.size();
        if (gap.empty()) continue;
        if (gap.back() - gap.front() + 1 != static_cast<long long>(gap.size())) {
            out.push_back(what + ": more than one gap");
        }
        if (run.SentAt(gap.front()) < run.KilledAt() - 1s ||
            run.SentAt(gap.back()) > run.BackAt() + 4s) {
            out.push_back(what + ": a gap outside the time the instance was down");
        }
    }
    return out;
}

Failures CheckRecord(const ScaleRun& run, const RecordCase& r, bool ownerKilled, size_t& missed) {
    switch (r.shape) {
        case Shape::NodeBatch:
            return ownerKilled ? Failures{} : CheckBatch(run, r);
        case Shape::NodeBucket:
            return CheckBucket(run, r);
        default:
            return ownerKilled ? CheckGap(run, r, missed) : CheckEveryNumberOnce(run, r);
    }
}

std::string Join(const Failures& f) {
    std::string out;
    for (const auto& line : f) out += "\n  " + line;
    return out;
}

// Each record has exactly one owner among the instances, which show their
// share on /metrics and in their log.
std::map<std::string, int> ExpectOneOwnerEach(ScaleRun& run) {
    const auto owners = run.Owners();
    std::map<std::string, int> owner;
    std::map<int, int> owned;
    for (const auto& r : Records()) {
        auto it = owners.find(r.id);
        if (it == owners.end() || it->second.size() != 1) {
            ADD_FAILURE() << r.id << " has " << (it == owners.end() ? 0 : it->second.size())
                          << " owners";
            continue;
        }
        owner[r.id] = it->second.front();
        ++owned[it->second.front()];
    }
    EXPECT_EQ(owners.size(), Records().size());
    for (int i = 0; i < kInstances; ++i) {
        Forwarder& f = run.instance(i);
        EXPECT_GT(owned[i], 0) << "instance " << i << " owns nothing";
        EXPECT_EQ(f.Metric("rowferry_owned_records"), static_cast<uint64_t>(owned[i]));
        EXPECT_EQ(f.Metric("rowferry_instance_index"), static_cast<uint64_t>(i));
        EXPECT_EQ(f.Metric("rowferry_instance_count"), static_cast<uint64_t>(kInstances));
        EXPECT_TRUE(f.WaitLog(fmt::format("msg=\"instance {} of {} owns {} of {} records\"", i,
                                          kInstances, owned[i], Records().size())))
            << f.Log();
        EXPECT_EQ(f.Count("mqtt.clientId"), 0u) << "client ids that hold the index draw no warning";
    }
    // Assets read by records of different owners.
    size_t shared = 0;
    for (const auto& uid : AllAssets()) {
        std::set<int> readers;
        for (const auto& r : Records()) {
            if (std::find(r.assets.begin(), r.assets.end(), uid) != r.assets.end()) {
                readers.insert(owner[r.id]);
            }
        }
        shared += readers.size() > 1;
    }
    EXPECT_GE(shared, 13u);
    return owner;
}

// A run of three instances with instance.count 3: every record is written by
// its owner alone.
void ExpectEachRecordWrittenOnce(ScaleRun& run) {
    ASSERT_TRUE(run.WarmUp()) << run.instance(0).Log();
    const auto owner = ExpectOneOwnerEach(run);
    if (run.options().rabbit) {
        for (int i = 0; i < kInstances; ++i) {
            const auto state = run.Queue(run.options().queue() + "." + std::to_string(i));
            ASSERT_TRUE(state.has_value()) << "no queue of instance " << i;
            EXPECT_GT(state->consumers, 0u) << "instance " << i;
        }
        EXPECT_FALSE(run.Queue(run.options().queue()).has_value()) << "the shared queue is used";
    }
    run.Stream();
    ASSERT_TRUE(run.WaitForTheLast()) << "some record did not write the last number";
    if (run.options().killIndex >= 0) {
        EXPECT_EQ(ExpectOneOwnerEach(run), owner) << "the restarted instance owns the same";
    }
    run.Stop();
    size_t missed = 0;
    for (const auto& r : Records()) {
        const bool killed = owner.at(r.id) == run.options().killIndex;
        const Failures f = CheckRecord(run, r, killed, missed);
        EXPECT_TRUE(f.empty()) << (killed ? "(owner killed) " : "") << Join(f);
    }
    if (run.options().killIndex >= 0) {
        EXPECT_GT(missed, 0u) << "the killed instance's records show no gap";
        std::printf("numbers missed by the killed instance's records: %zu\n", missed);
    }
}

TEST(ScaleOut, ThreeInstancesOnMqttWriteEachRecordOnce) {
    ScaleRun run({.name = "mqtt", .messages = 60});
    ExpectEachRecordWrittenOnce(run);
}

TEST(ScaleOut, ThreeInstancesOnRabbitWithAConfiguredQueueWriteEachRecordOnce) {
    ScaleRun run({.name = "rabbit", .rabbit = true, .messages = 60});
    ExpectEachRecordWrittenOnce(run);
}

// kill -9 of instance 1, started again 3 seconds later: the records of the
// others are exact; its own have one gap in that window, no number twice and
// the order kept.
TEST(ScaleOut, AKilledInstanceLeavesAGapOnlyInItsOwnRecords) {
    ScaleRun run({.name = "crash", .messages = 100, .killIndex = 1});
    ExpectEachRecordWrittenOnce(run);
}

// The same with instance.count 1 on all three: each writes every record, and
// the batch and upsert checks see it.
TEST(ScaleOut, ControlWithCountOneOnEveryInstanceFailsTheChecks) {
    ScaleRun run({.name = "control", .count = 1, .messages = 40});
    ASSERT_TRUE(run.WarmUp()) << run.instance(0).Log();
    for (const auto& [id, owners] : run.Owners()) EXPECT_EQ(owners.size(), 3u) << id;
    run.Stream();
    // Only a wait for the stream to be written: with three writers of each
    // kept-current row, one that lags may leave an earlier number last, so
    // the last number need not stay visible; the checks below fail either way.
    run.WaitForTheLast();
    run.Stop();
    for (const auto& r : Records()) {
        if (r.shape == Shape::NodeBatch) {
            const Failures f = CheckBatch(run, r);
            EXPECT_FALSE(f.empty()) << r.id << ": the batch check passed with three writers";
            std::printf("control, batch check:%s\n", Join(f).c_str());
        }
        if (r.upsert()) {
            const Failures f = CheckEveryNumberOnce(run, r);
            EXPECT_FALSE(f.empty()) << r.id << ": the upsert check passed with three writers";
            std::printf("control, upsert check: %zu failures, first:%s\n", f.size(),
                        f.empty() ? "" : Join({f.front()}).c_str());
        }
    }
    // With instance.count 1 no instance logs a share.
    for (const auto& log : run.Logs()) EXPECT_EQ(log.find(" owns "), std::string::npos);
}

// Bad instance settings end the process at start with status 1 and a fatal
// line; a host name is set in a UTS namespace of the process's own.
struct ConfigCase {
    const char* name;
    std::map<std::string, std::string> env;
    const char* host;  // nullptr: the machine's
    const char* error;
};

void PrintTo(const ConfigCase& c, std::ostream* os) {
    *os << c.name;
}

bool CanSetHostName() {
    return std::system("unshare --uts true >/dev/null 2>&1") == 0;
}

// The command that runs the binary with `env`, under the host name `host`
// when one is given. The shell drops names with a '.' from the environment it
// passes on: env(1) sets them after it.
std::vector<std::string> Command(const char* host, const std::map<std::string, std::string>& env) {
    std::vector<std::string> argv{"/usr/bin/env"};
    for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
    argv.push_back(BinaryPath());
    if (host == nullptr) return argv;
    std::string line = std::string("hostname ") + host + " && exec";
    for (const auto& a : argv) line += " '" + a + "'";
    return {"/usr/bin/unshare", "--uts", "/bin/sh", "-c", line};
}

class BadSettings : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(BadSettings, EndTheProcessWithStatus1AndTheirLine) {
    const ConfigCase& c = GetParam();
    if (c.host != nullptr && !CanSetHostName()) {
        GTEST_SKIP() << "unshare --uts is not permitted here: the host name cannot be set";
    }
    TempDir dir;
    auto env = c.env;
    env["LOG.LEVEL"] = "info";
    Process p(Command(c.host, env), dir.path());
    const auto status = p.Wait(10s);
    ASSERT_TRUE(status.has_value()) << p.Stdout();
    EXPECT_EQ(*status, 1) << p.Stdout() << p.Stderr();
    std::string line = std::string("level=fatal msg=\"bad instance settings: ") + c.error + "\"";
    EXPECT_NE(p.Stdout().find(line), std::string::npos) << line << "\n" << p.Stdout();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSettings,
    ::testing::Values(
        ConfigCase{"CountZero",
                   {{"INSTANCE.COUNT", "0"}},
                   nullptr,
                   "instance.count must be at least 1, not 0"},
        ConfigCase{"CountNegative",
                   {{"INSTANCE.COUNT", "-3"}},
                   nullptr,
                   "instance.count must be at least 1, not -3"},
        ConfigCase{"IndexOfTheCount",
                   {{"INSTANCE.COUNT", "3"}, {"INSTANCE.INDEX", "3"}},
                   nullptr,
                   "instance.index 3 is outside [0, 3) (instance.count 3)"},
        ConfigCase{"IndexBelowMinusOne",
                   {{"INSTANCE.COUNT", "3"}, {"INSTANCE.INDEX", "-2"}},
                   nullptr,
                   "instance.index -2 is outside [0, 3) (instance.count 3)"},
        ConfigCase{"HostNameWithoutANumber",
                   {{"INSTANCE.COUNT", "3"}, {"INSTANCE.INDEX", "-1"}},
                   "rowferry-web",
                   "instance.index -1 takes the number after the last '-' of the host name, and "
                   "the host name \\\"rowferry-web\\\" has none"},
        ConfigCase{"HostNameNumberOutsideTheCount",
                   {{"INSTANCE.COUNT", "3"}, {"INSTANCE.INDEX", "-1"}},
                   "rowferry-3",
                   "instance index 3 of the host name \\\"rowferry-3\\\" is outside [0, 3) "
                   "(instance.count 3)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Index -1 takes the pod's number; an MQTT client id left to its random
// default draws the warning.
TEST(ScaleOut, IndexFromTheHostNameAndTheClientIdWarning) {
    if (!CanSetHostName()) GTEST_SKIP() << "unshare --uts is not permitted here";
    TempDir dir;
    const int pprof = FreePort();
    Process p(Command("rowferry-2", {{"LOG.LEVEL", "info"},
                                     {"INSTANCE.COUNT", "3"},
                                     {"INSTANCE.INDEX", "-1"},
                                     {"MQTT.ENABLE", "true"},
                                     {"MQTT.HOST", "127.0.0.1"},
                                     {"MQTT.PORT", std::to_string(ServicePort("MQTT_PORT"))},
                                     {"SERVICE.PPROFENABLE", "true"},
                                     {"SERVICE.PPROFPORT", std::to_string(pprof)}}),
              dir.path());
    EXPECT_TRUE(Eventually([&] {
        auto m = httplib::Client("127.0.0.1", pprof).Get("/metrics");
        return m && m->body.find("\nrowferry_instance_index 2\n") != std::string::npos &&
               m->body.find("\nrowferry_instance_count 3\n") != std::string::npos;
    })) << p.Stdout();
    EXPECT_TRUE(
        p.WaitFor("level=warning msg=\"mqtt.clientId is empty with instance.count 3: "
                  "give each instance a stable client id that holds its index (such as "
                  "rowferry-2)",
                  false))
        << p.Stdout();
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0);
}

}  // namespace
}  // namespace rowferry::testing
