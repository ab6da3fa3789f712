#include "forward/supervisor.h"

#include <fmt/format.h>

#include <set>

#include "base/logger/logger.h"
#include "base/metrics/metrics.h"
#include "base/metrics/report.h"
#include "base/text.h"
#include "forward/database_target.h"
#include "forward/go_text.h"
#include "forward/ownership.h"
#include "forward/row_mapping.h"
#include "forward/row_writer.h"
#include "sql/watchdog.h"

namespace rowferry::forward {

namespace {

using namespace std::chrono_literals;
namespace logger = base::logger;
namespace metrics = base::metrics;
using base::Fail;
using base::Result;
using base::Status;

constexpr auto kRetryDelay = 10s;
constexpr auto kReloadPause = 1s;
// How long stopping may spend on writing what jobs still hold, and on waiting
// for their loops.
constexpr auto kFlushBudget = 3s;
// How long a pass takes a database that could not be opened for unreachable.
constexpr auto kReopenAfter = 60s;
constexpr const char* kEmpty = "网关配置数组长度为0";
// How often the gauge of the records' states is refreshed while a pass lasts.
constexpr auto kStatesEvery = 5s;

// The per-record series of a record, made at zero, so that a record that
// writes nothing (one that is skipped, say) still has them.
void MakeSeries(const std::string& recordId) {
    const metrics::Labels labels{{metrics::kGatewayLabel, recordId}};
    for (const char* counter : {metrics::kMessagesReceived, metrics::kRowsWritten,
                                metrics::kWriteErrors, metrics::kRecordDrops}) {
        (void)metrics::GetCounter(counter, labels);
    }
    for (const char* gauge : {metrics::kRecordQueue, metrics::kOutageRows, metrics::kLastWrite}) {
        (void)metrics::GetGauge(gauge, labels);
    }
}

}  // namespace

Supervisor::Supervisor(std::shared_ptr<platform::Client> platform,
                       std::unique_ptr<forward::Engine> engine, OpenDatabase openDatabase)
    : openDatabase_(
          openDatabase
              ? std::move(openDatabase)
              : [this](const records::GatewaySettings& s) { return pools_.FindOrOpen(s); }),
      platform_(std::move(platform)),
      engine_(std::move(engine)) {}

Supervisor::~Supervisor() {
    Stop();
}

std::unique_ptr<Supervisor> NewSupervisor() {
    return std::make_unique<Supervisor>(platform::NewClient(), forward::NewEngine(100ms, 10));
}

void Supervisor::Start() {
    {
        std::lock_guard lock(mu_);
        brokerState_ = engine_->BrokerState();
    }
    supervisor_ = std::jthread([this](std::stop_token stop) { supervise(stop); });
}

void Supervisor::Stop() {
    std::vector<RunningJob> jobs;
    {
        std::lock_guard lock(mu_);
        passSource_.request_stop();
        jobs.swap(retired_);
        std::move(jobs_.begin(), jobs_.end(), std::back_inserter(jobs));
        jobs_.clear();
    }
    // Writes that hang on a silent database give up at once; the rows kept
    // through an outage are written while the budget lasts, the rest reported.
    sql::Statements().AbortAll();
    const auto deadline = std::chrono::steady_clock::now() + kFlushBudget;
    for (auto& running : jobs) running.job->Flush(deadline);
    if (supervisor_.joinable()) {
        supervisor_.request_stop();
        supervisor_.join();
    }
    engine_->Stop(kFlushBudget);
}

void Supervisor::reload() {
    std::lock_guard lock(mu_);
    if (reloadWaiting_) return;
    reloadWaiting_ = true;
    passSource_.request_stop();
    passSource_ = std::stop_source();
}

void Supervisor::supervise(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::stop_source pass;
        {
            std::lock_guard lock(mu_);
            pass = passSource_;
            reloadWaiting_ = false;
        }
        base::Status err;
        if (!base::metrics::Guarded("supervisor", [&] { err = runPass(pass.get_token()); })) {
            err = base::Error{"unexpected failure of the pass"};
        }
        if (!err) settleRetired();
        passEnded(err);
        if (err) {
            base::logger::Errorf("启动错误:{}; retrying in {} s", err->text(), kRetryDelay.count());
            {
                std::lock_guard lock(mu_);
                pass.request_stop();
                if (passSource_ == pass) passSource_ = std::stop_source();
            }
            base::clock::SleepFor(stop, kRetryDelay);
            continue;
        }
        {
            // The pass lasts until a reload cancels it or the supervisor stops.
            std::stop_callback endPass(stop, [pass]() mutable { pass.request_stop(); });
            while (base::clock::SleepFor(pass.get_token(), kStatesEvery)) (void)status();
        }
        if (stop.stop_requested()) break;
        base::logger::Info("重启");
        base::clock::SleepFor(stop, kReloadPause);
    }
}

void Supervisor::settleRetired() {
    std::vector<RunningJob> retired;
    {
        std::lock_guard lock(mu_);
        retired.swap(retired_);
    }
    const auto deadline = std::chrono::steady_clock::now() + kFlushBudget;
    for (auto& running : retired) running.job->Flush(deadline);
}

void Supervisor::passEnded(const base::Status& err) {
    {
        std::lock_guard lock(mu_);
        passState_ = err ? "failed" : "ok";
        brokerState_ = engine_->BrokerState();
        if (err) {
            passError_ = err->text();
            // What a failed pass started is stopped.
            tracked_.clear();
        }
    }
    metrics::GetGauge(metrics::kPassOk).Set(err ? 0 : 1);
    (void)status();
}

void Supervisor::track(const records::GatewayRecord& record, std::string state, std::string reason,
                       std::weak_ptr<Job> job, bool deferred) {
    const auto& s = record.Settings;
    RecordStatus r;
    r.id = record.ID;
    r.name = record.Name;
    r.driver = s.DriverName;
    r.table = s.TableName;
    r.mode = s.MessageType == "realData" ? "per-message" : "batch";
    r.state = std::move(state);
    r.reason = std::move(reason);
    MakeSeries(record.ID);
    const uint64_t written =
        metrics::GetCounter(metrics::kRowsWritten, {{metrics::kGatewayLabel, record.ID}}).Value();
    std::lock_guard lock(mu_);
    tracked_.push_back({std::move(r), std::move(job), deferred, written});
}

SupervisorStatus Supervisor::status() {
    SupervisorStatus out;
    std::vector<Tracked> tracked;
    {
        std::lock_guard lock(mu_);
        out.broker = brokerState_;
        out.pass = passState_;
        out.lastError = passError_;
        tracked = tracked_;
    }
    std::map<std::string, int64_t> counts{{"forwarding", 0}, {"waiting", 0}, {"skipped", 0}};
    for (auto& t : tracked) {
        RecordStatus& r = t.status;
        const metrics::Labels labels{{metrics::kGatewayLabel, r.id}};
        r.lastWrite = metrics::GetGauge(metrics::kLastWrite, labels).Value();
        r.keptRows = metrics::GetGauge(metrics::kOutageRows, labels).Value();
        r.drops = metrics::GetCounter(metrics::kRecordDrops, labels).Value() +
                  metrics::GetCounter(metrics::kOutageDrops, labels).Value();
        if (auto job = t.job.lock()) {
            r.lastError = job->LastError();
            // A database that could not be opened at the pass is waited for
            // until a row of this pass reaches it.
            const bool unproven =
                t.deferred &&
                metrics::GetCounter(metrics::kRowsWritten, labels).Value() == t.writtenAtPass;
            if (job->Waiting() || unproven) r.state = "waiting";
        }
        ++counts[r.state];
        out.records.push_back(std::move(r));
    }
    for (const auto& [state, n] : counts) {
        metrics::GetGauge(metrics::kRecords, {{metrics::kStateLabel, state}}).Set(n);
    }
    return out;
}

std::string Supervisor::notReady() {
    const auto s = status();
    if (s.pass == "starting") return "no pass over the gateway records has succeeded yet";
    if (s.broker != "connected") return "broker: " + s.broker;
    if (s.pass != "ok") return "the last pass over the gateway records failed: " + s.lastError;
    return {};
}

Status Supervisor::runPass(std::stop_token pass) {
    {
        // The jobs of the pass before wait for their successors.
        std::lock_guard lock(mu_);
        std::move(jobs_.begin(), jobs_.end(), std::back_inserter(retired_));
        jobs_.clear();
        tracked_.clear();
    }
    std::vector<records::GatewayRecord> gws;
    if (auto err = engine_->FindRecords("dbClient", gws)) {
        // One line per failed pass: the pass's own line carries this text
        // and where the platform was asked.
        return Fail(fmt::format("查询db网关数据错误,{}; platform {}", err->text(),
                                platform::ServiceContext("gateway")));
    }
    if (base::logger::Enabled(base::logger::Level::Debug)) {
        base::logger::Debugf("查询db网关数据,{}", FormatGateways(gws));
    }
    if (gws.empty()) {
        base::logger::Error(kEmpty);
        return Fail(kEmpty);
    }
    KeepOwned(gws, base::config::CurrentShare());
    std::vector<std::string> uids;
    ModelAssets assets;          // records that share a model ask the platform once per pass
    std::set<std::string> used;  // pool keys of this pass's records
    size_t withoutTags = 0, unwritable = 0;
    for (const auto& record : gws) {
        if (record.Settings.Tags.empty()) {
            ++withoutTags;
            track(record, "skipped", "the record maps no data points");
            continue;
        }
        // A database that cannot be reached holds up only its own record: the
        // record writes through a pool that connects once it can. One that
        // failed lately is not waited for again, so that a silent database
        // costs the next passes no connect time-out.
        const std::string key = PoolKey(record.Settings);
        used.insert(key);
        auto failed = failedOpens_.find(key);
        const auto now = std::chrono::steady_clock::now();
        base::Result<std::shared_ptr<sql::Writer>> db = std::shared_ptr<sql::Writer>();
        bool deferred = true;
        if (failed != failedOpens_.end() && now - failed->second < kReopenAfter) {
            db = DeferredPool(record.Settings);
        } else if (db = openDatabase_(record.Settings); !db) {
            failedOpens_[key] = now;
            db = DeferredPool(record.Settings);
        } else {
            deferred = false;
        }
        if (!*db) {
            // No client writes this kind of database: the record is left out.
            base::logger::Errorf("网关 {} 未转发: 数据库类型 {} 不支持写入: {}", record.Name,
                                 record.Settings.DriverName, UnsupportedDriver(record.Settings));
            ++unwritable;
            track(record, "skipped",
                  fmt::format("database kind \"{}\" is not written", record.Settings.DriverName));
            continue;
        }
        auto gwUids = uidsOf(record, assets);
        if (!gwUids) return gwUids.error();
        auto distinct = base::text::DistinctInOrder(*gwUids);
        track(record, "forwarding", "", startJob(pass, record, distinct, *db), deferred);
        uids.insert(uids.end(), distinct.begin(), distinct.end());
    }
    // Pools and failed opens of databases that no record uses any more are let
    // go; the previous pass's jobs close their pools as they end.
    pools_.KeepOnly(used);
    std::erase_if(failedOpens_, [&](const auto& f) { return !used.contains(f.first); });
    if (auto err = engine_->Subscribe(pass, base::text::DistinctInOrder(uids))) return err;
    base::logger::Infof(
        "pass: {} record(s) forwarding, {} skipped ({} without data points, {} whose database "
        "kind no client writes)",
        gws.size() - withoutTags - unwritable, withoutTags + unwritable, withoutTags, unwritable);
    return std::nullopt;
}

Result<std::vector<std::string>> Supervisor::uidsOf(const records::GatewayRecord& record,
                                                    ModelAssets& assets) {
    std::vector<std::string> uids;
    if (record.Settings.DataType == "model") {
        std::vector<std::string> models;
        for (const auto& tag : record.Settings.Tags) {
            if (!tag.SrcField.Model.ID.empty()) models.push_back(tag.SrcField.Model.ID);
        }
        for (const auto& id : base::text::DistinctInOrder(models)) {
            auto known = assets.find(id);
            if (known == assets.end()) {
                auto nodes = getNodesByModelId(id);
                if (!nodes) {
                    base::logger::Errorf("根据模型ID({})查询资产错误", id);
                    return nodes.error();
                }
                known = assets.emplace(id, std::move(*nodes)).first;
            }
            uids.insert(uids.end(), known->second.begin(), known->second.end());
        }
        return uids;
    }
    for (const auto& tag : record.Settings.Tags) {
        if (!tag.SrcField.Node.Uid.empty()) {
            uids.push_back(tag.SrcField.Node.Uid);
        } else if (tag.Type.empty()) {
            return base::Error{fmt::format("数据点所属资产 {} uid为空", tag.SrcField.ID)};
        }
    }
    return uids;
}

Result<std::vector<std::string>> Supervisor::getNodesByModelId(const std::string& modelId) {
    const nlohmann::json query = {{"filter", {{"modelId", modelId}}}};
    try {
        (void)query.dump();
    } catch (const nlohmann::json::exception& e) {
        base::logger::Errorf("查找资产时,序列化查询条件错误:{}", e.what());
        return base::Error{e.what()};
    }
    // Of each asset only its uid is kept while the answer is parsed: a model
    // may have tens of thousands of assets.
    auto onlyUid = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        return event != nlohmann::json::parse_event_t::key || depth != 2 || parsed == "uid";
    };
    std::vector<nlohmann::json> nodes;
    if (auto err = platform_->FindNodeQuery(query, {nodes, onlyUid})) {
        base::logger::Errorf("查找资产错误:{}", err->text());
        return *err;
    }
    std::vector<std::string> uids;
    for (const auto& node : nodes) {
        // An asset without a text uid cannot be subscribed: it is left out.
        const auto* uid = records::FindKey(node, "uid");
        if (uid != nullptr && uid->is_string()) uids.push_back(uid->get<std::string>());
    }
    return uids;
}

std::shared_ptr<Job> Supervisor::startJob(std::stop_token pass,
                                          const records::GatewayRecord& record,
                                          const std::vector<std::string>& uids,
                                          std::shared_ptr<sql::Writer> db) {
    const base::metrics::Labels labels{{base::metrics::kGatewayLabel, record.ID}};
    Latest latest{[client = platform_](const nlohmann::json& q) { return client->GetLatest(q); },
                  base::clock::System(),
                  &base::metrics::GetCounter(base::metrics::kLatestRequests, labels),
                  &base::metrics::GetCounter(base::metrics::kLatestErrors, labels)};
    auto job =
        std::make_shared<Job>(record, std::move(db), std::move(latest),
                              base::metrics::GetCounter(base::metrics::kMessagesReceived, labels),
                              base::metrics::GetCounter(base::metrics::kRowsWritten, labels),
                              base::metrics::GetCounter(base::metrics::kWriteErrors, labels));
    const std::string target =
        record.ID + '\n' + PoolKey(record.Settings) + '\n' + record.Settings.TableName;
    std::vector<RunningJob> earlier;
    {
        std::lock_guard lock(mu_);
        for (auto it = retired_.begin(); it != retired_.end();) {
            if (it->target == target) {
                earlier.push_back(std::move(*it));
                it = retired_.erase(it);
            } else {
                ++it;
            }
        }
        jobs_.push_back({target, job});
    }
    // Each takes its rows ahead of those taken before: newest first, so that
    // the oldest rows come first.
    for (auto it = earlier.rbegin(); it != earlier.rend(); ++it) job->TakeOver(*it->job);
    if (!earlier.empty()) {
        // One may still be writing a kept statement to a silent database: it
        // ends with the other retired jobs after the pass, not in its way.
        std::lock_guard lock(mu_);
        for (auto& handed : earlier) retired_.push_back({std::string(), std::move(handed.job)});
    }
    const auto& s = record.Settings;
    // A batch record keeps only what its columns take.
    auto columns = std::make_shared<const Columns>(BuildColumns(s));
    engine_->StartLoop(
        pass, uids, record.Name, s.Template, s.MessageType, s.Interval,
        [job](std::span<const forward::Data> group) { job->Take(group); }, record.ID,
        [columns](const std::string& uid, const std::string& tagId) {
            return columns->Maps(uid, tagId);
        });
    return job;
}

}  // namespace rowferry::forward
