#include "forward/supervisor.h"

#include <fmt/format.h>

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
    supervisor_ = std::jthread([this](std::stop_token stop) { supervise(stop); });
}

void Supervisor::Stop() {
    std::vector<std::weak_ptr<Job>> jobs;
    {
        std::lock_guard lock(mu_);
        passSource_.request_stop();
        jobs.swap(jobs_);
    }
    // Writes that hang on a silent database give up at once; the rows kept
    // through an outage are written while the budget lasts, the rest reported.
    sql::Statements().AbortAll();
    const auto deadline = std::chrono::steady_clock::now() + kFlushBudget;
    for (auto& weak : jobs) {
        if (auto job = weak.lock()) job->Flush(deadline);
    }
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
        if (err) {
            base::logger::Errorf("启动错误:{}", err->text());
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
            base::clock::SleepFor(pass.get_token(), base::clock::Clock::Duration::max());
        }
        if (stop.stop_requested()) break;
        base::logger::Info("重启");
        base::clock::SleepFor(stop, kReloadPause);
    }
}

Status Supervisor::runPass(std::stop_token pass) {
    std::vector<records::GatewayRecord> gws;
    if (auto err = engine_->FindRecords("dbClient", gws)) {
        base::logger::Errorf("查询db网关数据错误,{}", err->text());
        return err;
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
    ModelAssets assets;  // records that share a model ask the platform once per pass
    for (const auto& record : gws) {
        if (record.Settings.Tags.empty()) continue;
        // A database that cannot be reached holds up only its own record: the
        // record writes through a pool that connects once it can. One that
        // failed lately is not waited for again, so that a silent database
        // costs the next passes no connect time-out.
        const std::string key = PoolKey(record.Settings);
        auto failed = failedOpens_.find(key);
        const auto now = std::chrono::steady_clock::now();
        base::Result<std::shared_ptr<sql::Writer>> db = std::shared_ptr<sql::Writer>();
        if (failed != failedOpens_.end() && now - failed->second < kReopenAfter) {
            db = DeferredPool(record.Settings);
        } else if (db = openDatabase_(record.Settings); !db) {
            failedOpens_[key] = now;
            db = DeferredPool(record.Settings);
        }
        if (!*db) {
            // No client writes this kind of database: the record is left out.
            base::logger::Errorf("网关 {} 未转发: 数据库类型 {} 不支持写入", record.Name,
                                 record.Settings.DriverName);
            continue;
        }
        auto gwUids = uidsOf(record, assets);
        if (!gwUids) return gwUids.error();
        auto distinct = base::text::DistinctInOrder(*gwUids);
        startJob(pass, record, distinct, *db);
        uids.insert(uids.end(), distinct.begin(), distinct.end());
    }
    return engine_->Subscribe(pass, base::text::DistinctInOrder(uids));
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

void Supervisor::startJob(std::stop_token pass, const records::GatewayRecord& record,
                          const std::vector<std::string>& uids, std::shared_ptr<sql::Writer> db) {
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
    {
        std::lock_guard lock(mu_);
        std::erase_if(jobs_, [](const std::weak_ptr<Job>& j) { return j.expired(); });
        jobs_.push_back(job);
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
}

}  // namespace rowferry::forward
