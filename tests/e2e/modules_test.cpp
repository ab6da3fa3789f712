// Optional modules of the built binary: an idle process maps none of them nor
// their libraries, and an enabled feature whose module is missing stops the
// process with one clear error line.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/http.h"
#include "support/process.h"

using rowferry::testing::BinaryPath;
using rowferry::testing::FreePort;
using rowferry::testing::GetWhenUp;
using rowferry::testing::Process;
using rowferry::testing::ReadFile;
using rowferry::testing::TempDir;

namespace {

TEST(Modules, IdleProcessMapsNoneOfThem) {
    TempDir dir;
    int http = FreePort();
    Process p({BinaryPath()}, dir.path(),
              {{"SERVICE.ENABLE", "true"},
               {"SERVICE.HOST", "127.0.0.1"},
               {"SERVICE.PORT", std::to_string(http)}});
    ASSERT_TRUE(GetWhenUp("127.0.0.1", http, "/rowferry/swagger/doc.json")) << p.Stdout();
    std::string maps = ReadFile("/proc/" + std::to_string(p.pid()) + "/maps");
    for (const char* library : {"rowferry-rpc.so", "libgrpc", "rowferry-mongo.so", "libmongoc"}) {
        EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped:\n" << maps;
    }
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
}

TEST(Modules, MissingModuleOfAnEnabledFeatureIsOneErrorLine) {
    struct Case {
        const char* module;
        std::map<std::string, std::string> env;
        std::string line;  // the start of the error line, before the loader's reasons
    } cases[] = {
        {"rowferry-rpc.so",
         {{"SERVICE.RPCENABLE", "true"},
          {"SERVICE.HOST", "127.0.0.1"},
          {"SERVICE.RPCPORT", std::to_string(FreePort())}},
         "level=error msg=\"module rowferry-rpc.so cannot be loaded: "},
        {"rowferry-mongo.so",
         {{"MONGO.ENABLE", "true"}},
         "level=fatal msg=\"Mongo客户端创建错误: module rowferry-mongo.so cannot be loaded: "},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The program alone, without the modules built next to it.
        auto alone = dir.path() / "rowferry";
        std::filesystem::copy_file(BinaryPath(), alone);
        Process p({alone.string()}, dir.path(), c.env);
        EXPECT_EQ(p.Wait(), 1) << c.module;
        std::string expected = c.line + (dir.path() / c.module).string() +
                               ": cannot open shared object file: No such file or directory; ";
        EXPECT_NE(p.Stdout().find(expected), std::string::npos) << c.module << ": " << p.Stdout();
    }
}

}  // namespace
