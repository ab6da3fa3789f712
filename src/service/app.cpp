#include "service/app.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "service/api/v2/client.h"
#include "service/config.h"
#include "service/db/influx/influx.h"
#include "service/db/mongo/mongo.h"
#include "service/db/redis/redis.h"
#include "service/db/sql/sql.h"
#include "service/db/taos/rest/rest.h"
#include "service/db/taos/v2/v2.h"
#include "service/logger/logger.h"
#include "service/logic/logic.h"
#include "service/metrics/diagnostics.h"
#include "service/metrics/report.h"
#include "service/middleware/middleware.h"
#include "service/mq/mqtt/mqtt.h"
#include "service/mq/rabbit/rabbit.h"
#include "service/mq/srv/srv.h"
#include "service/restful_api/restful_api.h"
#include "service/rpc/listener.h"
#include "service/traefik/traefik.h"

namespace rowferry::service {
namespace {

// The longest an orderly stop may take before the process ends anyway.
constexpr std::chrono::seconds kStopBudget{9};

sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // SIGKILL cannot be caught or waited for; the kernel ends the process at once.
    return set;
}

class app final : public App {
  public:
    std::string host;
    int64_t port = 0;
    int64_t pprofPort = 0;
    int64_t rpcPort = 0;
    bool rpcEnable = false;
    bool serviceEnable = false;
    bool servicePprofEnable = false;
    std::unique_ptr<web::Server> httpServer;
    web::Server& GetServer() override { return *httpServer; }

    [[noreturn]] void Run(const std::vector<Handler*>& handlers) override {
        sigset_t set = TerminationSignals();
        for (auto* h : handlers) h->Start();
        if (servicePprofEnable) startPprof();
        if (rpcEnable) startRPC();
        // Last: once HTTP answers, the RPC listener is up as well.
        if (serviceEnable) startHTTP();

        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        std::printf("收到关闭信号{%s} \n", SignalName(sig).c_str());
        std::fflush(stdout);

        // Further signals stay blocked and pending: a second one changes nothing.
        // Stopping is bounded: whatever a peer or a record does, the process
        // ends with status 0 once the budget has run out.
        std::jthread watchdog([](std::stop_token st) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait_for(lock, st, kStopBudget, [] { return false; });
            if (st.stop_requested()) return;
            logger::Errorf("关闭服务超过 {} 秒,强制退出", kStopBudget.count());
            logger::Flush();
            std::_Exit(0);
        });
        for (auto* h : handlers) h->Stop();
        stop();
        logger::Debug("关闭服务,", SignalName(sig));
        logger::Flush();
        std::_Exit(0);
    }

  private:
    // Ends the process after a listener failure.
    [[noreturn]] static void exitWithError(const std::string& error) {
        logger::Error(error);
        logger::Flush();
        std::_Exit(1);
    }

    void startPprof() {
        pprofServer = std::make_unique<web::Server>();
        metrics::RegisterDiagnostics(*pprofServer);
        pprofTask = std::jthread([this] {
            metrics::Guarded("pprof listener", [this] {
                auto bound = pprofServer->Bind("", static_cast<int>(pprofPort));
                if (!bound) {
                    logger::Error(bound.error());
                } else if (!pprofServer->Serve()) {
                    logger::Errorf("pprof listener on :{} ended", pprofPort);
                }
            });
        });
    }

    void startHTTP() {
        httpTask = std::jthread([this] {
            bool served = false;
            metrics::Guarded("http listener", [&] {
                auto bound = httpServer->Bind(host, static_cast<int>(port));
                if (!bound) exitWithError(bound.error().message);
                served = httpServer->Serve();
            });
            // Serving ended by the orderly stop is no failure.
            if (!served && !stopping.load()) {
                exitWithError(fmt::format("http: serving on {} failed", JoinHostPort(host, port)));
            }
        });
    }

    void startRPC() {
        const std::string address = JoinHostPort(host.empty() ? "0.0.0.0" : host, rpcPort);
        auto listener = rpc::Listen(address);
        if (!listener) exitWithError(listener.error().message);
        rpcServer = std::move(*listener);
        rpcTask = std::jthread([this] {
            metrics::Guarded("rpc listener", [this] { rpcServer->Wait(); });
            std::fprintf(stderr, "Rpc Server Port: %lld\n", static_cast<long long>(rpcPort));
        });
    }

    // Closes every connection in a fixed order; a failure is logged and the next step runs.
    void stop() {
        // Reloads of the record caches still running finish before the stores close.
        logic::Close();
        db::influx::Close();
        db::mongo::Close();
        db::redis::Close();
        db::sql::Close();
        mq::mqtt::Close();
        mq::rabbit::Close();
        if (auto err = db::taos::v2::DB.Close()) logger::Error("关闭taos错误,", err->message);
        stopping = true;
        if (rpcServer) {
            rpcServer->Shutdown();
            rpcTask.join();
        }
        // Closing cannot fail: the listener and the connections are shut at once.
        httpServer->Close();
    }

    std::atomic<bool> stopping = false;
    std::unique_ptr<rpc::Listener> rpcServer;
    std::unique_ptr<web::Server> pprofServer;
    std::jthread pprofTask;
    std::jthread httpTask;
    std::jthread rpcTask;
};

}  // namespace

void BlockTerminationSignals() {
    sigset_t set = TerminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

std::string SignalName(int signal) {
    switch (signal) {
        case SIGINT:
            return "interrupt";
        case SIGTERM:
            return "terminated";
        case SIGKILL:
            return "killed";
        default:
            return "signal " + std::to_string(signal);
    }
}

// The HTTP transport's bounds from the `http.*` settings. The workers
// outnumber the slow calls (see http.slowCalls) by four, so that those can
// never hold every worker.
web::Options HTTPOptions() {
    auto positive = [](const char* key) {
        return static_cast<size_t>(std::max<int64_t>(1, config::GetInt(key)));
    };
    return {.maxBodyBytes = positive("http.maxBodyBytes"),
            .maxHeaderCount = positive("http.maxHeaderCount"),
            .maxHeaderBytes = positive("http.maxHeaderBytes"),
            .keepAliveTimeout = std::chrono::seconds(positive("http.keepAliveTimeout")),
            .keepAliveRequests = positive("http.keepAliveRequests"),
            .readTimeout = std::chrono::seconds(positive("http.readTimeout")),
            .workers = std::max<size_t>(8, positive("http.slowCalls") + 4),
            .guard = metrics::Guarded};
}

std::unique_ptr<App> NewApp() {
    logger::Init();
    traefik::Init();
    db::influx::Init();
    if (auto err = db::taos::v2::DB.Init()) {
        // A pool that cannot be opened aborts start-up with status 2.
        std::fprintf(stderr, "%s\n", err->message.c_str());
        logger::Flush();
        std::_Exit(2);
    }
    db::taos::rest::Init();
    db::mongo::Init();
    db::redis::Init();
    db::sql::Init();
    mq::mqtt::Init();
    mq::rabbit::Init();
    mq::rabbit::InitApi();
    logic::Init();
    api::v2::Cli = api::v2::NewClient();

    auto a = std::make_unique<app>();
    a->host = config::GetString("service.host");
    a->port = config::GetInt("service.port");
    a->pprofPort = config::GetInt("service.pprofPort");
    a->rpcPort = config::GetInt("service.rpcPort");
    a->rpcEnable = config::GetBool("service.rpcEnable");
    a->serviceEnable = config::GetBool("service.enable");
    a->servicePprofEnable = config::GetBool("service.pprofEnable");
    mq::srv::DataAction = config::GetString("data.action");

    a->httpServer = std::make_unique<web::Server>(HTTPOptions());
    a->httpServer->Use(web::CORS());
    a->httpServer->Use(web::Recover());
    if (config::GetBool("auth.middleware")) a->httpServer->Use(middleware::AuthFilter());
    a->httpServer->SetErrorHandler(restful_api::HTTPErrorHandler);
    return a;
}

}  // namespace rowferry::service
