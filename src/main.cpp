#include <malloc.h>

#include <cstdio>
#include <ctime>
#include <random>

#include "docs/docs.h"
#include "global/global.h"
#include "http/controller/db_client.h"
#include "service/app.h"
#include "service/config.h"
#include "service/logger/logger.h"
#include "service/web/web.h"

int main(int argc, char** argv) {
    using namespace rowferry;
    // One malloc arena for every thread: what one thread frees serves the
    // next allocation of any other, instead of each thread's arena keeping its
    // own freed memory resident (about 5 MiB under load with 10,000 assets).
    mallopt(M_ARENA_MAX, 1);
    service::BlockTerminationSignals();
    service::config::Load(argc, argv);

    std::srand(static_cast<unsigned>(std::time(nullptr)));
    std::fprintf(stderr, "%s 版本:  %s\n", service::config::StampNow().c_str(), global::VERSION);
    service::logger::Infoln({{"serviceName", global::ServiceName}}, "启动rowferry");

    auto app = service::NewApp();
    auto group = app->GetServer().NewGroup("/rowferry");
    group.GET("/swagger/*", docs::WrapHandler());
    // Routes registered from here on answer gzip-compressed.
    group.Use(service::web::Gzip(5));
    auto client = http::controller::NewDBClient();
    client->RegisterRoute(group);
    app->Run({client.get()});
}
