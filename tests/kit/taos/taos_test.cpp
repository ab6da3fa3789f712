// The TDengine holder without a native client: statements without a pool, the
// failed open of "taosSql", and the REST settings.
#include <gtest/gtest.h>

#include "kit/taos/taos.h"
#include "kit/taos_rest/taos_rest.h"
#include "support/config.h"

namespace rowferry::kit {
namespace {

// Every way to run a statement must return the same error value when there is no pool, and closing
// such a holder counts as success.
TEST(TaosHolder, StatementsWithoutAPoolFail) {
    taos::PoolHolder holder;
    EXPECT_EQ(holder.GetDB(), nullptr);
    // Stop is never requested, so the errors come from the absent pool and not from a
    // cancellation.
    std::stop_source ctx;
    EXPECT_EQ(holder.Exec("INSERT INTO t VALUES (now, 1)").error().message, "db未初始化");
    EXPECT_EQ(holder.ExecContext(ctx.get_token(), "SELECT 1").error().message, "db未初始化");
    EXPECT_EQ(holder.Query("SELECT 1", {int64_t{1}}).error().message, "db未初始化");
    EXPECT_EQ(holder.QueryContext(ctx.get_token(), "SELECT 1").error().message, "db未初始化");
    EXPECT_FALSE(holder.Close());
}

TEST(TaosHolder, DisabledInitOpensNothing) {
    testing::SetConfig("taos.enable", "false");
    // An empty status means success: being disabled is not an error, but statements still fail
    // afterwards.
    EXPECT_FALSE(taos::DB.Init());
    EXPECT_EQ(taos::DB.GetDB(), nullptr);
    EXPECT_EQ(taos::DB.Query("SELECT 1").error().message, "db未初始化");
}

TEST(TaosHolder, EnabledInitFailsWithoutANativeClient) {
    testing::SetConfig("taos.enable", "true");
    // A local holder keeps the failed Init away from the shared taos::DB.
    taos::PoolHolder holder;
    auto err = holder.Init();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "sql: unknown driver \"taosSql\" (no such client in this build)");
    // After the failed open the holder behaves as if Init had not been called.
    EXPECT_EQ(holder.GetDB(), nullptr);
    EXPECT_EQ(holder.Exec("SELECT 1").error().message, "db未初始化");
}

TEST(TaosRest, InitCopiesTheSettings) {
    testing::SetConfig("taos.host", "tdengine");
    // The setting is text, while the port is compared as a number below.
    testing::SetConfig("taos.httpPort", "6041");
    testing::SetConfig("taos.token", "tok");
    testing::SetConfig("taos.db", "tsdb");
    testing::SetConfig("taos.httpProto", "https");
    taos_rest::Init();
    EXPECT_EQ(taos_rest::host, "tdengine");
    EXPECT_EQ(taos_rest::port, 6041);
    EXPECT_EQ(taos_rest::token, "tok");
    EXPECT_EQ(taos_rest::DB, "tsdb");
    EXPECT_EQ(taos_rest::proto, "https");
}

}  // namespace
}  // namespace rowferry::kit
