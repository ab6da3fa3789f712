/*
 * Moves realtime platform data into the databases named in the gateway records. A supervisor
 * thread runs passes: each loads the records, gives every usable one a pool, an asset list and a
 * job, and last subscribes to the combined assets. Two stop signals steer it: the thread's own
 * token ends the loop, while Ctx ends just the current pass. Ctx and the job list are shared with
 * callers of reload and Stop, so they are touched under mu_.
 */
#include "http/controller/db_client.h"

#include <fmt/format.h>

#include <condition_variable>

#include "http/controller/data_source.h"
#include "http/controller/row_writer.h"
#include "service/db/sql/watchdog.h"
#include "service/logger/logger.h"
#include "service/metrics/metrics.h"
#include "service/metrics/report.h"
#include "service/template/print.h"
#include "util/util.h"

namespace rowferry::http::controller {

namespace {

using namespace std::chrono_literals;
namespace logger = service::logger;
namespace metrics = service::metrics;
using service::Fail;
using service::Result;
using service::Status;

constexpr auto kRetryDelay = 10s;
constexpr auto kReloadPause = 1s;
// How long stopping may spend on writing what jobs still hold, and on waiting
// for their loops.
constexpr auto kFlushBudget = 3s;
// How long a pass takes a database that could not be opened for unreachable.
constexpr auto kReopenAfter = 60s;
constexpr const char* kEmpty = "网关配置数组长度为0";

std::string FormatTag(const model::GWTag& t) {
    const model::Tag& s = t.SrcField;
    return fmt::format(
        "{{SrcField:{{ID:{} Name:{} Type:{} Model:{{ID:{}}} Node:{{Uid:{}}}}} DestField:{} "
        "Type:{}}}",
        s.ID, s.Name, s.Type, s.Model.ID, s.Node.Uid, t.DestField, t.Type);
}

// The password's place holds a fixed mask and its value is not read, so the text shows neither it
// nor its length.
std::string FormatSettings(const model::Settings& s) {
    std::string tags;
    for (const auto& t : s.Tags) tags += (tags.empty() ? "" : " ") + FormatTag(t);
    return fmt::format(
        "{{Interval:{} Timeout:{} DriverName:{} Host:{} Port:{} Username:{} Password:****** "
        "DbName:{} Filepath:{} ServerName:{} Sql:{} TableName:{} DataType:{} Tags:[{}] "
        "Template:{} MessageType:{} SendType:{} UpdateInterval:{{Unit:{} Interval:{}}}}}",
        s.Interval, s.Timeout, s.DriverName, s.Host, s.Port, s.Username, s.DbName, s.Filepath,
        s.ServerName, s.Sql, s.TableName, s.DataType, tags, s.Template, s.MessageType, s.SendType,
        s.UpdateInterval.Unit, service::tmpl::FormatFloat(s.UpdateInterval.Interval));
}

// Sleeps for `d` unless `stop` is requested first.
void Pause(std::stop_token stop, std::chrono::steady_clock::duration d) {
    // Nothing notifies cv and the predicate is constantly false, so a spurious wake-up cannot
    // shorten the wait. Waiting with a stop_token needs condition_variable_any.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait_for(lock, stop, d, [] { return false; });
}

// Waits until `ctx` or `stop` is stopped.
void WaitCancelled(std::stop_token stop, std::stop_token ctx) {
    std::mutex m;
    std::condition_variable_any cv;
    // Registered before m is locked: if ctx is already stopped, the callback runs right here in
    // the constructor, and locking m twice on one thread would hang. On the way out the lock is
    // released first, so a callback still running elsewhere can finish while the destructor of
    // wake waits for it.
    std::stop_callback wake(ctx, [&] {
        { std::lock_guard lock(m); }
        // Taking m for a moment beforehand closes the gap between the waiter's check and its going
        // to sleep; otherwise this notification could fall into that gap and be lost.
        cv.notify_all();
    });
    std::unique_lock lock(m);
    cv.wait(lock, stop, [&] { return ctx.stop_requested(); });
}

}  // namespace

std::string FormatGateways(const std::vector<model::Gateway>& gws) {
    std::string out = "[";
    for (const auto& g : gws) {
        if (out.size() > 1) out += ' ';
        out += fmt::format("{{ID:{} Name:{} Type:{} Settings:{}}}", g.ID, g.Name, g.Type,
                           FormatSettings(g.Settings));
    }
    return out + "]";
}

dbClient::dbClient(std::shared_ptr<service::api::v2::Client> client,
                   std::unique_ptr<service::gateway::Gateway> engine)
    : apiClient(std::move(client)), gateway(std::move(engine)) {}

dbClient::~dbClient() {
    Stop();
}

std::unique_ptr<dbClient> NewDBClient() {
    return std::make_unique<dbClient>(service::api::v2::NewClient(),
                                      service::gateway::NewGateway(100ms, 10));
}

void dbClient::Start() {
    supervisor_ = std::jthread([this](std::stop_token stop) { supervise(stop); });
}

void dbClient::Stop() {
    std::vector<std::weak_ptr<Job>> jobs;
    {
        // Held just for the cancel and the swap: supervise and gw take mu_ too, so keeping it
        // until the join could block both threads.
        std::lock_guard lock(mu_);
        Ctx.request_stop();
        jobs.swap(jobs_);
    }
    // Writes that hang on a silent database give up at once; the rows kept
    // through an outage are written while the budget lasts, the rest reported.
    service::db::sql::Statements().AbortAll();
    // One deadline for all jobs together: if the first uses 2 of the 3 seconds, the others have 1
    // left.
    const auto deadline = std::chrono::steady_clock::now() + kFlushBudget;
    for (auto& weak : jobs) {
        if (auto job = weak.lock()) job->Flush(deadline);
    }
    if (supervisor_.joinable()) {
        supervisor_.request_stop();
        supervisor_.join();
    }
    gateway->Stop(kFlushBudget);
}

// A stop_source cannot be reset once stopped, hence the new one. One lock covers both steps, so
// supervise cannot pick up the cancelled source in between. Two reloads during the 1 second pause
// give one new pass: the second cancels a source that no pass has taken yet.
void dbClient::reload() {
    std::lock_guard lock(mu_);
    Ctx.request_stop();
    Ctx = std::stop_source();
}

void dbClient::supervise(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::stop_source ctx;
        {
            std::lock_guard lock(mu_);
            // The copy shares its stop state with Ctx. A reload in mid-pass therefore still
            // reaches this pass, and WaitCancelled below returns at once instead of missing it.
            ctx = Ctx;
        }
        service::Status err;
        if (!metrics::Guarded("supervisor", [&] { err = pass(ctx.get_token()); })) {
            err = service::Error{"unexpected failure of the pass"};
        }
        if (err) {
            logger::Errorf("启动错误:{}", err->text());
            {
                std::lock_guard lock(mu_);
                // Records handled before the error may already have jobs running; without this
                // they would go on beside those of the next pass. Ctx is replaced only while it is
                // still this pass's source, as a reload may have put a new one in place.
                ctx.request_stop();
                if (Ctx == ctx) Ctx = std::stop_source();
            }
            // Waits on stop alone, so a reload does not shorten these 10 seconds.
            Pause(stop, kRetryDelay);
            continue;
        }
        WaitCancelled(stop, ctx.get_token());
        if (stop.stop_requested()) break;
        logger::Info("重启");
        Pause(stop, kReloadPause);
    }
}

Status dbClient::pass(std::stop_token ctx) {
    std::vector<model::Gateway> gws;
    if (auto err = gateway->FindGateway("dbClient", gws)) {
        logger::Errorf("查询db网关数据错误,{}", err->text());
        return err;
    }
    if (logger::Enabled(logger::Level::Debug)) {
        logger::Debugf("查询db网关数据,{}", FormatGateways(gws));
    }
    // Counts as a failure so that the records are asked for again after the retry delay; a success
    // would wait for a reload.
    if (gws.empty()) {
        logger::Error(kEmpty);
        return Fail(kEmpty);
    }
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
        service::Result<std::shared_ptr<orm::Writer>> db = std::shared_ptr<orm::Writer>();
        // An open that failed at 0 s sends passes at 10 to 50 s straight to the deferred pool; the
        // first pass at 60 s or later tries again. Entries need no removal after a success:
        // steady_clock never runs backwards, so an expired entry stays expired.
        if (failed != failedOpens_.end() && now - failed->second < kReopenAfter) {
            db = DeferredPool(record.Settings);
        } else if (db = FindOrOpenPool(record.Settings); !db) {
            failedOpens_[key] = now;
            db = DeferredPool(record.Settings);
        }
        if (!*db) {
            // No client writes this kind of database: the record is left out.
            logger::Errorf("网关 {} 未转发: 数据库类型 {} 不支持写入", record.Name,
                           record.Settings.DriverName);
            continue;
        }
        auto gwUids = uidsOf(record, assets);
        if (!gwUids) return gwUids.error();
        auto distinct = util::RemoveRepInSlice(*gwUids);
        gw(ctx, record, distinct, *db);
        uids.insert(uids.end(), distinct.begin(), distinct.end());
    }
    // With assets A, B in one record and B, C in another, each job gets its own list, while the
    // subscription names A, B and C once.
    return gateway->ReceiveMQ(ctx, util::RemoveRepInSlice(uids));
}

Result<std::vector<std::string>> dbClient::uidsOf(const model::Gateway& record,
                                                  ModelAssets& assets) {
    std::vector<std::string> uids;
    if (record.Settings.DataType == "model") {
        std::vector<std::string> models;
        for (const auto& tag : record.Settings.Tags) {
            if (!tag.SrcField.Model.ID.empty()) models.push_back(tag.SrcField.Model.ID);
        }
        for (const auto& id : util::RemoveRepInSlice(models)) {
            auto known = assets.find(id);
            if (known == assets.end()) {
                auto nodes = getNodesByModelId(id);
                if (!nodes) {
                    logger::Errorf("根据模型ID({})查询资产错误", id);
                    return nodes.error();
                }
                known = assets.emplace(id, std::move(*nodes)).first;
            }
            uids.insert(uids.end(), known->second.begin(), known->second.end());
        }
        return uids;
    }
    for (const auto& tag : record.Settings.Tags) {
        // A tag with a Type may lack a uid, such as the updateInterval tag, which only names a
        // column. Without a Type the missing uid fails the whole pass.
        if (!tag.SrcField.Node.Uid.empty()) {
            uids.push_back(tag.SrcField.Node.Uid);
        } else if (tag.Type.empty()) {
            return service::Error{fmt::format("数据点所属资产 {} uid为空", tag.SrcField.ID)};
        }
    }
    return uids;
}

Result<std::vector<std::string>> dbClient::getNodesByModelId(const std::string& modelId) {
    const nlohmann::json query = {{"filter", {{"modelId", modelId}}}};
    // dump throws when modelId is not valid UTF-8; trying it here turns that into an error result
    // before any request is made.
    try {
        (void)query.dump();
    } catch (const nlohmann::json::exception& e) {
        logger::Errorf("查找资产时,序列化查询条件错误:{}", e.what());
        return service::Error{e.what()};
    }
    // Of each asset only its uid is kept while the answer is parsed: a model
    // may have tens of thousands of assets.
    auto onlyUid = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        // Returning false for a key drops it with its value. In an array of objects the objects'
        // keys sit at depth 2. Events other than keys must pass, or the array and its objects
        // would vanish too.
        return event != nlohmann::json::parse_event_t::key || depth != 2 || parsed == "uid";
    };
    std::vector<nlohmann::json> nodes;
    if (auto err = apiClient->FindNodeQuery(query, {nodes, onlyUid})) {
        logger::Errorf("查找资产错误:{}", err->text());
        return *err;
    }
    std::vector<std::string> uids;
    for (const auto& node : nodes) {
        // An asset without a text uid cannot be subscribed: it is left out.
        const auto* uid = service::model::FindKey(node, "uid");
        if (uid != nullptr && uid->is_string()) uids.push_back(uid->get<std::string>());
    }
    return uids;
}

void dbClient::gw(std::stop_token ctx, const model::Gateway& record,
                  const std::vector<std::string>& uids, std::shared_ptr<orm::Writer> db) {
    const metrics::Labels labels{{metrics::kGatewayLabel, record.ID}};
    Latest latest{[client = apiClient](const nlohmann::json& q) { return client->GetLatest(q); },
                  service::clock::System(), &metrics::GetCounter(metrics::kLatestRequests, labels),
                  &metrics::GetCounter(metrics::kLatestErrors, labels)};
    auto job = std::make_shared<Job>(record, std::move(db), std::move(latest),
                                     metrics::GetCounter(metrics::kMessagesReceived, labels),
                                     metrics::GetCounter(metrics::kRowsWritten, labels),
                                     metrics::GetCounter(metrics::kWriteErrors, labels));
    {
        // The job is listed before the engine gets its handler, so that Stop can find it from its
        // first data on. Dropping expired entries keeps the list from growing with each reload.
        std::lock_guard lock(mu_);
        std::erase_if(jobs_, [](const std::weak_ptr<Job>& j) { return j.expired(); });
        jobs_.push_back(job);
    }
    const auto& s = record.Settings;
    // The handler's copy of the pointer is the owning one, so the job lives as long as the engine
    // keeps the handler.
    gateway->GatewayReceiveData(
        ctx, uids, record.Name, s.Template, s.MessageType, s.Interval,
        service::gateway::GroupHandlerFunc(
            [job](std::span<const service::gateway::Data> group) { job->Take(group); }),
        record.ID);
}

}  // namespace rowferry::http::controller
