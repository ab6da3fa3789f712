#include <malloc.h>

#include <cstdio>

#include "app/app.h"
#include "app/check.h"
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
    const auto loaded = base::config::Load(argc, argv);
    if (loaded.args.mode == base::config::Mode::Version) {
        std::printf("%s %s\n", base::ServiceName, base::VERSION);
        return 0;
    }
    if (loaded.args.mode == base::config::Mode::Check) return app::RunCheck(loaded);

    base::config::WriteStampedLine("info", std::string("版本:  ") + base::VERSION);
    base::logger::Infoln({{"serviceName", base::ServiceName}}, "启动rowferry");
    // The service starts on what it can read; what it cannot is said once.
    for (const auto& problem : base::config::Global().Problems()) base::logger::Warn(problem);
    // Said before logging is set up, so that it shows whatever log.level says.
    if (base::config::GetBool("service.enable") && !base::config::GetBool("auth.middleware")) {
        base::logger::Warn(
            "the HTTP interface is enabled without the token check (auth.middleware is false): "
            "anyone who reaches it can reload the records and run /columns and /debug");
    }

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
