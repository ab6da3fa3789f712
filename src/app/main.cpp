#include <malloc.h>

#include <cstdio>

#include "app/app.h"
#include "base/config/config.h"
#include "base/logger/logger.h"
#include "base/version.h"
#include "forward/supervisor.h"
#include "http/docs/docs.h"
#include "http/endpoints/endpoints.h"
#include "http/server/server.h"

int main(int argc, char** argv) {
    using namespace rowferry;
    // One malloc arena for every thread: what one thread frees serves the
    // next allocation of any other, instead of each thread's arena keeping its
    // own freed memory resident (about 5 MiB under load with 10,000 assets).
    mallopt(M_ARENA_MAX, 1);
    app::BlockTerminationSignals();
    base::config::Load(argc, argv);

    std::fprintf(stderr, "%s 版本:  %s\n", base::config::StampNow().c_str(), base::VERSION);
    base::logger::Infoln({{"serviceName", base::ServiceName}}, "启动rowferry");

    auto application = app::NewApp();
    auto group = application->GetServer().NewGroup("/rowferry");
    group.GET("/swagger/*", http::docs::WrapHandler());
    // Routes registered from here on answer gzip-compressed.
    group.Use(http::server::Gzip(5));
    auto supervisor = forward::NewSupervisor();
    http::endpoints::RegisterRoutes(group, *supervisor);
    application->SetReadiness([s = supervisor.get()] { return s->notReady(); });
    application->Run({supervisor.get()});
}
