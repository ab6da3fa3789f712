// The TDengine holder without a native client: statements without a pool, the
// failed open of "taosSql", and the REST settings.
#include <gtest/gtest.h>

#include "service/db/taos/rest/rest.h"
#include "service/db/taos/v2/v2.h"
#include "support/config.h"

namespace rowferry::service::db::taos {
namespace {

TEST(TaosHolder, StatementsWithoutAPoolFail) {
    // This holder is never initialised, so its pool pointer is null and each statement form has to
    // return the error rather than use it.
    v2::db holder;
    EXPECT_EQ(holder.GetDB(), nullptr);
    std::stop_source ctx;
    EXPECT_EQ(holder.Exec("INSERT INTO t VALUES (now, 1)").error().message, "db未初始化");
    EXPECT_EQ(holder.ExecContext(ctx.get_token(), "SELECT 1").error().message, "db未初始化");
    EXPECT_EQ(holder.Query("SELECT 1", {int64_t{1}}).error().message, "db未初始化");
    EXPECT_EQ(holder.QueryContext(ctx.get_token(), "SELECT 1").error().message, "db未初始化");
    // Close has nothing to release here and reports no error.
    EXPECT_FALSE(holder.Close());
}

TEST(TaosHolder, DisabledInitOpensNothing) {
    testing::SetConfig("taos.enable", "false");
    // Being disabled is no failure: Init returns no error, and only a later statement reveals that
    // there is no pool.
    EXPECT_FALSE(v2::DB.Init());
    EXPECT_EQ(v2::DB.GetDB(), nullptr);
    EXPECT_EQ(v2::DB.Query("SELECT 1").error().message, "db未初始化");
}

TEST(TaosHolder, EnabledInitFailsWithoutANativeClient) {
    testing::SetConfig("taos.enable", "true");
    v2::db holder;
    auto err = holder.Init();
    // Stops the test here if Init succeeded, because the next line dereferences the error.
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "sql: unknown driver \"taosSql\" (no such client in this build)");
    // After a failed open the holder must look as if Init had never run: null pool, same statement
    // error.
    EXPECT_EQ(holder.GetDB(), nullptr);
    EXPECT_EQ(holder.Exec("SELECT 1").error().message, "db未初始化");
}

TEST(TaosRest, InitCopiesTheSettings) {
    testing::SetConfig("taos.host", "tdengine");
    testing::SetConfig("taos.httpPort", "6041");
    testing::SetConfig("taos.token", "tok");
    testing::SetConfig("taos.db", "tsdb");
    testing::SetConfig("taos.httpProto", "https");
    // Init copies the settings into namespace variables, so they have to be set before this call.
    // The port arrives as the text "6041" and is stored as a number.
    rest::Init();
    EXPECT_EQ(rest::host, "tdengine");
    EXPECT_EQ(rest::port, 6041);
    EXPECT_EQ(rest::token, "tok");
    EXPECT_EQ(rest::DB, "tsdb");
    EXPECT_EQ(rest::proto, "https");
}

}  // namespace
}  // namespace rowferry::service::db::taos
