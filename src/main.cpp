#include <cstdio>
#include <ctime>
#include <random>

#include "global/global.h"
#include "service/app.h"
#include "service/config.h"
#include "service/logger/logger.h"

int main(int argc, char** argv) {
    using namespace rowferry;
    service::BlockTerminationSignals();
    service::config::Load(argc, argv);

    std::srand(static_cast<unsigned>(std::time(nullptr)));
    std::fprintf(stderr, "%s 版本:  %s\n", service::config::StampNow().c_str(), global::VERSION);
    service::logger::Infoln({{"serviceName", global::ServiceName}}, "启动rowferry");

    auto app = service::NewApp();
    app->Run({});
}
