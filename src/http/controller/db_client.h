#pragma once
// The forwarding controller: the service's one handler. Its supervisor thread
// runs passes: a pass reads every "dbClient" gateway record from the platform,
// finds or opens the pool of each record's database, works out each record's
// assets, starts one forwarding job per record and subscribes the realtime
// data of all those assets.
//
// A pass is bound to the stop_source `Ctx` current when it began. A pass that
// fails stops what it started (its Ctx is cancelled and replaced) and the next
// one follows 10 seconds later; a pass that succeeds stays in force until its
// Ctx is cancelled by a reload, then "重启" is logged and the next pass follows
// 1 second later with the Ctx the reload put in place. Stop cancels Ctx and
// ends the supervisor; every wait wakes at once on Stop.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "http/controller/latest.h"
#include "http/controller/row_writer.h"
#include "model/gateway.h"
#include "orm/writer.h"
#include "service/api/v2/client.h"
#include "service/app.h"
#include "service/gateway/gateway.h"
#include "service/result.h"
#include "service/web/web.h"

namespace rowferry::http::controller {

class dbClient final : public service::Handler {
  public:
    dbClient(std::shared_ptr<service::api::v2::Client> apiClient,
             std::unique_ptr<service::gateway::Gateway> gateway);
    ~dbClient() override;
    dbClient(const dbClient&) = delete;
    dbClient& operator=(const dbClient&) = delete;

    // Starts the supervisor thread; the first pass runs at once.
    void Start() override;
    // Cancels the current pass, ends the supervisor and stops the engine.
    void Stop() override;

    // "GET" "/columns", "PUT" "/reload" and "POST" "/debug" on `g`.
    void RegisterRoute(service::web::Group& g);

    // Cancels the current pass and puts a new Ctx in place.
    void reload();

    // The uids of the assets of one model, in the platform's order.
    service::Result<std::vector<std::string>> getNodesByModelId(const std::string& modelId);

  private:
    void supervise(std::stop_token stop);
    // One pass under `ctx`.
    service::Status pass(std::stop_token ctx);
    // The asset uids of each model already asked for in this pass.
    using ModelAssets = std::unordered_map<std::string, std::vector<std::string>>;
    // Resolves the asset uids of one record; a model's assets are taken from
    // `assets` when known, else asked for and kept there.
    service::Result<std::vector<std::string>> uidsOf(const model::Gateway& record,
                                                     ModelAssets& assets);
    // Starts the forwarding job of one record.
    void gw(std::stop_token ctx, const model::Gateway& record, const std::vector<std::string>& uids,
            std::shared_ptr<orm::Writer> db);

    std::mutex mu_;  // guards Ctx and jobs_
    std::stop_source Ctx;
    // The forwarding jobs started under Ctx, flushed at stop. Their loops own
    // them: a job of a cancelled pass ends on its loop's thread.
    std::vector<std::weak_ptr<Job>> jobs_;
    // Pool keys whose database could not be opened, with the time; read and
    // written by the supervisor alone.
    std::map<std::string, std::chrono::steady_clock::time_point> failedOpens_;
    std::shared_ptr<service::api::v2::Client> apiClient;
    std::unique_ptr<service::gateway::Gateway> gateway;
    std::jthread supervisor_;
};

std::unique_ptr<dbClient> NewDBClient();

// The gateway records as Go's %+v prints them, every password masked.
std::string FormatGateways(const std::vector<model::Gateway>& gws);

}  // namespace rowferry::http::controller
