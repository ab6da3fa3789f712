// Redis clients without a server: dial failures, the fatal lines of Init, and
// the disabled default.
#include "kit/redis/redis.h"

#include <gtest/gtest.h>

#include "support/config.h"
#include "support/ports.h"

namespace rowferry::kit::redis {
namespace {

// The error must begin with the address that was dialled; the system's reason after it is left
// open.
TEST(RedisClient, DialFailureNamesTheAddress) {
    const auto addr = "127.0.0.1:" + std::to_string(testing::UnusedPort());
    Options options;
    options.addr = addr;
    SingleNode client(options);
    auto err = client.Ping();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message.rfind("dial tcp " + addr + ": ", 0), 0u) << err->message;
}

// Without slot nodes the first seed address is the master. Once slot nodes are given they take
// precedence, so 7001 is returned although the seed is still 7000. With neither, a command gets an
// error value.
TEST(RedisCluster, EmptySlotTableFallsBackToTheSeed) {
    ClusterOptions options;
    options.addrs = {"127.0.0.1:7000"};
    EXPECT_EQ(Cluster(options).MasterAddr(), "127.0.0.1:7000");
    options.slotNodes = {"127.0.0.1:7001", "127.0.0.1:7002"};
    EXPECT_EQ(Cluster(options).MasterAddr(), "127.0.0.1:7001");
    auto none = Cluster(ClusterOptions{}).Ping();
    ASSERT_TRUE(none);
    EXPECT_EQ(none->message, "redis: cluster has no nodes");
}

// Also shows that Close can be called when no client was ever created.
TEST(RedisInit, DisabledOpensNothing) {
    testing::SetConfig("redis.enable", "false");
    Init();
    EXPECT_EQ(Client, nullptr);
    EXPECT_EQ(ClusterClient, nullptr);
    EXPECT_EQ(Current(), nullptr);
    Close();
}

TEST(RedisInit, UnreachableServerIsFatal) {
    testing::SetConfig("redis.enable", "true");
    testing::SetConfig("redis.host", "127.0.0.1");
    testing::SetConfig("redis.port", std::to_string(testing::UnusedPort()));
    testing::SetConfig("redis.cluster", "false");
    // EXPECT_EXIT runs Init in a child process, so the exit does not end the test program. The
    // text is a pattern searched in the child's error output.
    EXPECT_EXIT(Init(), ::testing::ExitedWithCode(1), "Redis 客户端创建错误: dial tcp 127.0.0.1:");
    testing::SetConfig("redis.cluster", "true");
    // In cluster mode the address to dial comes from the node list.
    testing::SetConfig("redis.clusterNode", "127.0.0.1:" + std::to_string(testing::UnusedPort()));
    EXPECT_EXIT(Init(), ::testing::ExitedWithCode(1), "Redis Cluster客户端创建错误: dial tcp");
}

}  // namespace
}  // namespace rowferry::kit::redis
