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
//
// The jobs of a pass are kept until the next pass has started its own: a job
// of the next pass for the same record, database and table takes over what
// the earlier one keeps through an outage (Job::TakeOver); the kept rows of
// the others are written within the stop budget or reported as dropped.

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

// One gateway record of the current pass as an operator sees it.
struct RecordStatus {
    std::string id;
    std::string name;
    std::string driver;
    std::string table;
    std::string mode;       // "per-message" or "batch"
    std::string state;      // "forwarding", "waiting" (for its database) or "skipped"
    std::string reason;     // why it is skipped
    int64_t lastWrite = 0;  // when it last wrote a row, seconds since the epoch; 0: never
    std::string lastError;  // of its last failed write
    int64_t keptRows = 0;   // rows kept while its database cannot be reached
    uint64_t drops = 0;     // messages and kept rows it dropped
};

// The supervisor's state: the broker, the passes and the records.
struct SupervisorStatus {
    std::string broker;     // "connected", or why the broker carries no data
    std::string pass;       // "starting" (none ended yet), "ok" or "failed"
    std::string lastError;  // of the last pass that failed; empty when none did
    std::vector<RecordStatus> records;
};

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
    // SIGHUP: the same as reload.
    void Reload() override { reload(); }

    // A snapshot of the broker, the passes and the records of the current
    // pass; also refreshes the gauge rowferry_records. Safe from any thread.
    SupervisorStatus status();
    // Empty when the service is ready (the broker is connected and the last
    // pass succeeded), else why it is not.
    std::string notReady();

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
    std::shared_ptr<Job> startJob(std::stop_token pass, const records::GatewayRecord& record,
                                  const std::vector<std::string>& uids,
                                  std::shared_ptr<sql::Writer> db);

    // A forwarding job and what it writes into: the record's id, database and table.
    struct RunningJob {
        std::string target;
        std::shared_ptr<Job> job;
    };
    // Writes what the jobs of earlier passes that no job took over still keep,
    // within the flush budget, and lets them go.
    void settleRetired();

    // Records the state of one record of the pass.
    void track(const records::GatewayRecord& record, std::string state, std::string reason,
               std::weak_ptr<Job> job = {}, bool deferred = false);
    // Records how a pass ended.
    void passEnded(const base::Status& err);

    // A record of the current pass, with its job while it forwards.
    struct Tracked {
        RecordStatus status;
        std::weak_ptr<Job> job;
        bool deferred = false;       // its database could not be opened at the pass
        uint64_t writtenAtPass = 0;  // its rows written before the pass
    };

    // guards passSource_, reloadWaiting_, jobs_, retired_, tracked_, brokerState_, passState_
    // and passError_
    std::mutex mu_;
    std::stop_source passSource_;
    // A reload has cancelled the pass and its successor has not begun yet.
    bool reloadWaiting_ = false;
    // The forwarding jobs started under passSource_, flushed at stop.
    std::vector<RunningJob> jobs_;
    // The jobs of earlier passes, until the next pass has started its own, and
    // those whose kept rows a job of this pass took over, until the pass ends.
    std::vector<RunningJob> retired_;
    std::vector<Tracked> tracked_;
    // Read from the broker on the supervisor's threads alone (at start and
    // after each pass), never while the application closes the brokers.
    std::string brokerState_;
    std::string passState_ = "starting";
    std::string passError_;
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
