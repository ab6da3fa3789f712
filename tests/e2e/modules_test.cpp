// Optional modules of the built binary: an idle process maps none of them nor
// their libraries, a forwarding process maps the client of its database only,
// and an enabled feature whose module is missing, or whose file others could
// have changed, stops the process with one clear error line; a database
// client's missing module fails the writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>

#include "e2e/forward_support.h"
#include "support/http.h"
#include "support/process.h"

namespace rowferry::testing {
namespace {

// The program alone in `dir`, without the modules built next to it.
std::string Alone(const TempDir& dir) {
    // The tests expect the error lines to name a module by its path in this directory, so a
    // program copied here alone finds no module unless the test puts one beside it.
    auto alone = dir.path() / "rowferry";
    // Without copy options this call throws when the target exists, so a directory can take only
    // one such copy.
    std::filesystem::copy_file(BinaryPath(), alone);
    return alone.string();
}

TEST(Modules, IdleProcessMapsNoneOfThem) {
    TempDir dir;
    int http = FreePort();
    Process p({BinaryPath()}, dir.path(),
              {{"SERVICE.ENABLE", "true"},
               {"SERVICE.HOST", "127.0.0.1"},
               {"SERVICE.PORT", std::to_string(http)}});
    // The maps are read only once the HTTP interface answers. Read earlier, they could miss a
    // library that the start still had to load, and the test would pass for the wrong reason.
    ASSERT_TRUE(GetWhenUp("127.0.0.1", http, "/rowferry/swagger/doc.json")) << p.Stdout();
    // The file exists only while the process lives, so it is read before the signal below.
    std::string maps = ReadFile("/proc/" + std::to_string(p.pid()) + "/maps");
    // Each module is listed with the library it brings in. The names are matched as substrings, so
    // libpq also finds a versioned file such as libpq.so.5.
    for (const char* library :
         {"rowferry-rpc.so", "libgrpc", "rowferry-mongo.so", "libmongoc", "rowferry-mysql.so",
          "libmariadb", "rowferry-postgresql.so", "libpq", "rowferry-odbc.so", "libodbc"}) {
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
        {"rowferry-mysql.so",
         {{"DB.ENABLE", "true"}, {"DB.DIALECT", "mysql"}},
         "level=fatal msg=\"DB 客户端创建错误: module rowferry-mysql.so cannot be loaded: "},
        {"rowferry-postgresql.so",
         {{"DB.ENABLE", "true"}, {"DB.DIALECT", "postgres"}},
         "level=fatal msg=\"DB 客户端创建错误: module rowferry-postgresql.so cannot be loaded: "},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Process p({Alone(dir)}, dir.path(), c.env);
        // The status is 1 in each case, although the RPC line is logged at level error and the
        // other three at level fatal.
        EXPECT_EQ(p.Wait(), 1) << c.module;
        // For the MySQL case in a directory /tmp/x, the expected text goes on with
        // "/tmp/x/rowferry-mysql.so: cannot open shared object file: No such file or directory; ".
        // It stops at the semicolon, so whatever reasons the loader adds after it are not
        // compared.
        std::string expected = c.line + (dir.path() / c.module).string() +
                               ": cannot open shared object file: No such file or directory; ";
        EXPECT_NE(p.Stdout().find(expected), std::string::npos) << c.module << ": " << p.Stdout();
    }
}

TEST(Modules, AModuleFileThatOthersCouldHaveChangedIsRefusedWithALine) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        // Changes one property of the copied module and leaves the rest as it was. The owner case
        // passes -1 as the group, which chown takes as "keep the group".
        std::function<void(const fs::path&)> spoil;
        std::string reason;  // after the module's path
    } cases[] = {
        {"group-writable",
         [](const fs::path& f) {
             // The option add sets this bit on top of the present ones. The default, replace,
             // would take away the read permission as well, and the module could then be turned
             // down for another reason.
             fs::permissions(f, fs::perms::group_write, fs::perm_options::add);
         },
         " is writable by its group or by others"},
        {"world-writable",
         [](const fs::path& f) {
             fs::permissions(f, fs::perms::others_write, fs::perm_options::add);
         },
         " is writable by its group or by others"},
        {"another owner",
         [](const fs::path& f) { ASSERT_EQ(chown(f.c_str(), 4321, static_cast<gid_t>(-1)), 0); },
         " is owned by user 4321, neither root nor the user of this process"},
    };
    // The check stands before the loop, so without root the two permission cases are skipped along
    // with the owner case.
    if (geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string program = Alone(dir);
        const fs::path module = dir.path() / "rowferry-mysql.so";
        // A real module from the build directory is used, so that the spoiled property is the one
        // thing that can keep it from loading.
        fs::copy_file(fs::path(BinaryPath()).parent_path() / "rowferry-mysql.so", module);
        c.spoil(module);
        Process p({program}, dir.path(), {{"DB.ENABLE", "true"}, {"DB.DIALECT", "mysql"}});
        EXPECT_EQ(p.Wait(), 1);
        // Unlike the test of missing modules, this one includes the closing quote, so the message
        // must end right after the reason.
        const std::string line =
            "level=fatal msg=\"DB 客户端创建错误: module rowferry-mysql.so "
            "refused: " +
            module.string() + c.reason + "\"";
        EXPECT_NE(p.Stdout().find(line), std::string::npos) << p.Stdout();
    }
}

// A record's table on `server`, emptied, and the record writing value t1 of
// asset `uid` into it.
Json TableRecord(const SqlServer& server, const std::string& table, const std::string& uid) {
    // The table is made anew, so that a row counted later can only come from the current run.
    Exec(server, "DROP TABLE IF EXISTS " + table);
    // DOUBLE PRECISION is a type name that both MariaDB and PostgreSQL accept, so one statement
    // serves either server.
    Exec(server, "CREATE TABLE " + table + " (v DOUBLE PRECISION)");
    return Record("r-" + table, SettingsOf(server), table,
                  {{"messageType", "realData"}, {"tags", {Mapping("v", "t1", uid)}}});
}

TEST(Modules, ForwardingMapsTheClientOfItsDatabaseOnly) {
    struct Case {
        const SqlServer& server;
        std::vector<const char*> mapped, unmapped;
    } cases[] = {
        {kMariaDB,
         {"rowferry-mysql.so", "libmariadb"},
         {"rowferry-postgresql.so", "libpq", "rowferry-odbc.so", "libodbc"}},
        {kPostgres,
         {"rowferry-postgresql.so", "libpq"},
         {"rowferry-mysql.so", "libmariadb", "rowferry-odbc.so", "libodbc"}},
    };
    const int mqtt = ServicePort("MQTT_PORT");
    for (const auto& c : cases) {
        // The driver in the name keeps the table, the record id and the asset id of the two cases
        // apart.
        const std::string table = std::string("mod_only_") + c.server.driver;
        const std::string uid = "u-" + table;
        PlatformSim sim(Fixture(Json::array({TableRecord(c.server, table, uid)})));
        Forwarder rowferry(sim, mqtt);
        // A row in the table proves that the client module has been loaded and used. Before that,
        // the mapped libraries could be absent merely because nothing had been written yet.
        ASSERT_TRUE(PublishUntil(mqtt, uid, {{"t1", 1.5}}, [&] {
            return Count(c.server, table) > 0;
        })) << rowferry.Log();
        const std::string maps = ReadFile("/proc/" + std::to_string(rowferry.Pid()) + "/maps");
        for (const char* library : c.mapped) {
            EXPECT_NE(maps.find(library), std::string::npos) << c.server.name << ": " << library;
        }
        for (const char* library : c.unmapped) {
            EXPECT_EQ(maps.find(library), std::string::npos)
                << c.server.name << ": " << library << " is mapped:\n"
                << maps;
        }
    }
}

TEST(Modules, MissingClientModuleFailsTheRecordsWrites) {
    const int mqtt = ServicePort("MQTT_PORT");
    const std::string uid = "u-mod-missing";
    PlatformSim sim(Fixture(Json::array({TableRecord(kMariaDB, "mod_missing", uid)})));
    TempDir dir;
    // The last argument runs the lone copy in place of the built binary, so the MySQL module is
    // missing while the MQTT side works as usual.
    Forwarder rowferry(sim, mqtt, "info", {}, Alone(dir));
    const std::string error = "module rowferry-mysql.so cannot be loaded: " +
                              (dir.path() / "rowferry-mysql.so").string() +
                              ": cannot open shared object file: No such file or directory; ";
    // Messages are published until the error shows up in the log, since the module is needed for a
    // write and not for the start.
    EXPECT_TRUE(PublishUntil(mqtt, uid, {{"t1", 1.5}}, [&] { return rowferry.Count(error) > 0; }))
        << rowferry.Log();
    // The process goes on serving.
    EXPECT_FALSE(rowferry.Wait(std::chrono::milliseconds(0)));
    EXPECT_TRUE(rowferry.Http().Get("/rowferry/swagger/doc.json"));
    // The table was emptied at the start and its client cannot be loaded, so no message may have
    // left a row.
    EXPECT_EQ(Count(kMariaDB, "mod_missing"), 0);
}

}  // namespace
}  // namespace rowferry::testing
