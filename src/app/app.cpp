#include "app/app.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/instance_share.h"
#include "app/rpc_listener.h"
#include "base/clock/clock.h"
#include "base/config/config.h"
#include "base/logger/logger.h"
#include "base/metrics/report.h"
#include "broker/mqtt/mqtt.h"
#include "broker/rabbit/rabbit.h"
#include "http/auth/filter.h"
#include "http/diagnostics/diagnostics.h"
#include "http/errors/errors.h"
#include "kit/influx/influx.h"
#include "kit/mongo/mongo.h"
#include "kit/record_cache/record_cache.h"
#include "kit/redis/redis.h"
#include "kit/sql_pool/sql_pool.h"
#include "kit/taos/taos.h"
#include "kit/taos_rest/taos_rest.h"

namespace rowferry::app {
namespace {

// The longest an orderly stop may take before the process ends anyway.
constexpr std::chrono::seconds kStopBudget{9};

sigset_t TerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // SIGHUP reloads (Run); it is blocked with the others so that it never
    // ends the process.
    sigaddset(&set, SIGHUP);
    // SIGKILL cannot be caught or waited for; the kernel ends the process at once.
    return set;
}

class Application final : public App {
  public:
    std::string host;
    int64_t port = 0;
    int64_t pprofPort = 0;
    int64_t rpcPort = 0;
    bool rpcEnable = false;
    bool serviceEnable = false;
    bool servicePprofEnable = false;
    std::unique_ptr<http::server::Server> httpServer;
    http::server::Server& GetServer() override { return *httpServer; }
    void SetReadiness(std::function<std::string()> probe) override { notReady = std::move(probe); }

    [[noreturn]] void Run(const std::vector<Handler*>& handlers) override {
        sigset_t set = TerminationSignals();
        for (auto* h : handlers) h->Start();
        if (servicePprofEnable) startPprof();
        if (rpcEnable) startRPC();
        // Last: once HTTP answers, the RPC listener is up as well.
        if (serviceEnable) startHTTP();

        int sig = 0;
        for (;;) {
            if (sigwait(&set, &sig) != 0) continue;
            if (sig != SIGHUP) break;
            base::logger::Info("SIGHUP: reloading");
            for (auto* h : handlers) h->Reload();
        }
        std::printf("收到关闭信号{%s} \n", SignalName(sig).c_str());
        std::fflush(stdout);

        // Further signals stay blocked and pending: a second one changes nothing.
        // Stopping is bounded: whatever a peer or a record does, the process
        // ends with status 0 once the budget has run out.
        std::jthread watchdog([](std::stop_token st) {
            if (!base::clock::System()->SleepFor(st, kStopBudget)) return;
            base::logger::Errorf("关闭服务超过 {} 秒,强制退出", kStopBudget.count());
            base::logger::Flush();
            std::_Exit(0);
        });
        for (auto* h : handlers) h->Stop();
        stop();
        base::logger::Debug("关闭服务,", SignalName(sig));
        base::logger::Flush();
        std::_Exit(0);
    }

  private:
    // Ends the process after a listener failure.
    [[noreturn]] static void exitWithError(const std::string& error) {
        base::logger::Error(error);
        base::logger::Flush();
        std::_Exit(1);
    }

    void startPprof() {
        pprofServer = std::make_unique<http::server::Server>();
        http::diagnostics::RegisterDiagnostics(*pprofServer, notReady);
        pprofTask = std::jthread([this] {
            base::metrics::Guarded("pprof listener", [this] {
                auto bound = pprofServer->Bind("", static_cast<int>(pprofPort));
                if (bound) base::logger::Infof("diagnostics listening on :{}", pprofPort);
                if (!bound) {
                    base::logger::Error(bound.error());
                } else if (!pprofServer->Serve()) {
                    base::logger::Errorf("pprof listener on :{} ended", pprofPort);
                }
            });
        });
    }

    void startHTTP() {
        httpTask = std::jthread([this] {
            bool served = false;
            base::metrics::Guarded("http listener", [&] {
                auto bound = httpServer->Bind(host, static_cast<int>(port));
                if (!bound) exitWithError(bound.error().message);
                base::logger::Infof("http listening on {}", JoinHostPort(host, port));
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
        auto listener = Listen(address);
        if (!listener) exitWithError(listener.error().message);
        rpcServer = std::move(*listener);
        rpcTask = std::jthread([this] {
            base::metrics::Guarded("rpc listener", [this] { rpcServer->Wait(); });
            std::fprintf(stderr, "Rpc Server Port: %lld level=info\n",
                         static_cast<long long>(rpcPort));
        });
    }

    // Closes every connection in a fixed order; a failure is logged and the next step runs.
    void stop() {
        // Reloads of the record caches still running finish before the stores close.
        kit::record_cache::Close();
        kit::influx::Close();
        kit::mongo::Close();
        kit::redis::Close();
        kit::sql_pool::Close();
        broker::mqtt::Close();
        broker::rabbit::Close();
        if (auto err = kit::taos::DB.Close()) base::logger::Error("关闭taos错误,", err->message);
        stopping = true;
        if (rpcServer) {
            rpcServer->Shutdown();
            rpcTask.join();
        }
        // Closing cannot fail: the listener and the connections are shut at once.
        httpServer->Close();
    }

    std::atomic<bool> stopping = false;
    std::function<std::string()> notReady;
    std::unique_ptr<Listener> rpcServer;
    std::unique_ptr<http::server::Server> pprofServer;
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
http::server::Options HTTPOptions() {
    auto positive = [](const char* key) {
        return static_cast<size_t>(std::max<int64_t>(1, base::config::GetInt(key)));
    };
    return {.maxBodyBytes = positive("http.maxBodyBytes"),
            .maxHeaderCount = positive("http.maxHeaderCount"),
            .maxHeaderBytes = positive("http.maxHeaderBytes"),
            .keepAliveTimeout = std::chrono::seconds(positive("http.keepAliveTimeout")),
            .keepAliveRequests = positive("http.keepAliveRequests"),
            .readTimeout = std::chrono::seconds(positive("http.readTimeout")),
            .workers = std::max<size_t>(8, positive("http.slowCalls") + 4),
            .guard = base::metrics::Guarded};
}

std::unique_ptr<App> NewApp() {
    base::logger::Init();
    const auto& file = base::config::Global().FilePath();
    base::logger::Info("configuration file",
                       file.empty() ? "none: defaults and environment" : file);
    TakeInstanceShare();
    kit::influx::Init();
    if (auto err = kit::taos::DB.Init()) {
        // A pool that cannot be opened aborts start-up with status 2.
        std::fprintf(stderr, "%s level=fatal\n", err->message.c_str());
        base::logger::Flush();
        std::_Exit(2);
    }
    kit::taos_rest::Init();
    kit::mongo::Init();
    kit::redis::Init();
    kit::sql_pool::Init();
    broker::mqtt::Init();
    broker::rabbit::Init();
    broker::rabbit::CheckManagementSettings();
    kit::record_cache::Init();

    auto a = std::make_unique<Application>();
    a->host = base::config::GetString("service.host");
    a->port = base::config::GetInt("service.port");
    a->pprofPort = base::config::GetInt("service.pprofPort");
    a->rpcPort = base::config::GetInt("service.rpcPort");
    a->rpcEnable = base::config::GetBool("service.rpcEnable");
    a->serviceEnable = base::config::GetBool("service.enable");
    a->servicePprofEnable = base::config::GetBool("service.pprofEnable");

    a->httpServer = std::make_unique<http::server::Server>(HTTPOptions());
    a->httpServer->Use(http::server::CORS());
    a->httpServer->Use(http::server::Recover());
    if (base::config::GetBool("auth.middleware")) {
        a->httpServer->Use(http::auth::AuthFilter());
    }
    a->httpServer->SetErrorHandler(http::errors::HTTPErrorHandler);
    return a;
}

}  // namespace rowferry::app
