#pragma once
// The forwarding supervisor: the service's one handler. Its thread
// runs passes: a pass reads every "dbClient" gateway record from the platform,
// finds or opens the pool of each record's database, works out each record's
// assets, starts one forwarding job per record and subscribes the realtime
// data of all those assets.
//
// A pass is bound to the stop_source `passSource_` current when it began. A pass that
// fails stops what it started (its passSource_ is cancelled and replaced) and the next
// one follows 10 seconds later; a pass that succeeds stays in force until its
// passSource_ is cancelled by a reload, then "重启" is logged and the next pass follows
// 1 second later with the passSource_ the reload put in place. Stop cancels passSource_ and
// ends the supervisor; every wait wakes at once on Stop.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/app.h"
#include "base/result.h"
#include "forward/database_target.h"
#include "forward/engine.h"
#include "forward/latest_values.h"
#include "forward/row_writer.h"
#include "platform/client.h"
#include "records/gateway_record.h"
#include "sql/writer.h"

namespace rowferry::forward {

class Supervisor final : public app::Handler {
  public:
    // Opens the database of a record's settings; no pointer (and no error) for
    // kinds no client writes.
    using OpenDatabase = std::function<base::Result<std::shared_ptr<sql::Writer>>(
        const records::GatewaySettings& settings)>;

    // `platform` serves the records and assets; `openDatabase` opens their
    // databases, the supervisor's pool cache by default.
    Supervisor(std::shared_ptr<platform::Client> platform, std::unique_ptr<Engine> engine,
               OpenDatabase openDatabase = nullptr);
    ~Supervisor() override;
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    // Starts the supervisor thread; the first pass runs at once.
    void Start() override;
    // Cancels the current pass, ends the supervisor and stops the engine.
    void Stop() override;

    // Cancels the current pass and puts a new passSource_ in place. Calls are
    // coalesced: while one waits for its pass to begin, later calls join it, so
    // at most one pass is starting and one waiting however many calls come.
    void reload();

    // The uids of the assets of one model, in the platform's order.
    base::Result<std::vector<std::string>> getNodesByModelId(const std::string& modelId);

  private:
    void supervise(std::stop_token stop);
    // One pass, until `pass` is cancelled.
    base::Status runPass(std::stop_token pass);
    // The asset uids of each model already asked for in this pass.
    using ModelAssets = std::unordered_map<std::string, std::vector<std::string>>;
    // Resolves the asset uids of one record; a model's assets are taken from
    // `assets` when known, else asked for and kept there.
    base::Result<std::vector<std::string>> uidsOf(const records::GatewayRecord& record,
                                                  ModelAssets& assets);
    // Starts the forwarding job of one record.
    void startJob(std::stop_token pass, const records::GatewayRecord& record,
                  const std::vector<std::string>& uids, std::shared_ptr<sql::Writer> db);

    std::mutex mu_;  // guards passSource_, reloadWaiting_ and jobs_
    std::stop_source passSource_;
    // A reload has cancelled the pass and its successor has not begun yet.
    bool reloadWaiting_ = false;
    // The forwarding jobs started under passSource_, flushed at stop. Their loops own
    // them: a job of a cancelled pass ends on its loop's thread.
    std::vector<std::weak_ptr<Job>> jobs_;
    // Pool keys whose database could not be opened, with the time; read and
    // written by the supervisor alone.
    std::map<std::string, std::chrono::steady_clock::time_point> failedOpens_;
    // The pools of the records' databases; used by the supervisor thread alone.
    PoolCache pools_;
    const OpenDatabase openDatabase_;
    std::shared_ptr<platform::Client> platform_;
    std::unique_ptr<Engine> engine_;
    std::jthread supervisor_;
};

std::unique_ptr<Supervisor> NewSupervisor();

}  // namespace rowferry::forward
