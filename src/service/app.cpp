#include "service/app.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "service/config.h"
#include "service/db/influx/influx.h"
#include "service/db/mongo/mongo.h"
#include "service/db/redis/redis.h"
#include "service/db/sql/sql.h"
#include "service/db/taos/rest/rest.h"
#include "service/db/taos/v2/v2.h"
#include "service/logger/logger.h"
#include "service/logic/logic.h"
#include "service/mq/mqtt/mqtt.h"
#include "service/mq/rabbit/rabbit.h"
#include "service/mq/srv/srv.h"
#include "service/traefik/traefik.h"

namespace rowferry::service {
namespace {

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

    [[noreturn]] void Run(const std::vector<Handler*>& handlers) override {
        sigset_t set = TerminationSignals();
        for (auto* h : handlers) h->Start();

        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        std::printf("收到关闭信号{%s} \n", SignalName(sig).c_str());
        std::fflush(stdout);

        // Further signals stay blocked and pending: a second one changes nothing.
        for (auto* h : handlers) h->Stop();
        stop();
        logger::Debug("关闭服务,", SignalName(sig));
        logger::Flush();
        std::_Exit(0);
    }

  private:
    // Closes every connection in a fixed order; a failure is logged and the next step runs.
    void stop() {
        // Reloads of the record caches still running finish before the stores close.
        logic::Close();
        // Store clients.
        db::influx::Close();
        db::mongo::Close();
        db::redis::Close();
        db::sql::Close();
        mq::mqtt::Close();
        mq::rabbit::Close();
        // TDengine pool, RPC server, HTTP server.
        if (auto err = db::taos::v2::DB.Close()) logger::Error("关闭taos错误,", err->message);
    }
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
    // Record caches, platform API client.
    logic::Init();

    auto a = std::make_unique<app>();
    a->host = config::GetString("service.host");
    a->port = config::GetInt("service.port");
    a->pprofPort = config::GetInt("service.pprofPort");
    a->rpcPort = config::GetInt("service.rpcPort");
    a->rpcEnable = config::GetBool("service.rpcEnable");
    a->serviceEnable = config::GetBool("service.enable");
    a->servicePprofEnable = config::GetBool("service.pprofEnable");
    mq::srv::DataAction = config::GetString("data.action");
    return a;
}

}  // namespace rowferry::service
