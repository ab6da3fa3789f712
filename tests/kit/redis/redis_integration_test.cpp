// Redis clients against the local single node and three-node cluster.
#include <thread>

#include <gtest/gtest.h>

#include "kit/redis/redis.h"
#include "support/config.h"
#include "support/services.h"

namespace rowferry::kit::redis {
namespace {

const std::string kUser = R"({"id":"u1","roles":["admin"],"permissions":{"node":["GET"]}})";

std::string Loopback(const std::string& port) {
    return "127.0.0.1:" + port;
}

// Knows one node only and bypasses Init, so a test sees that node's raw answers, redirections
// included.
std::unique_ptr<SingleNode> Direct(const std::string& addr, int64_t db = 0) {
    Options options;
    options.addr = addr;
    options.db = db;
    return std::make_unique<SingleNode>(options);
}

// Drives the process-wide client through the configuration, as Init reads it.
class RedisSingle : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::SetConfig("redis.enable", "true");
        testing::SetConfig("redis.cluster", "false");
        testing::SetConfig("redis.host", "127.0.0.1");
        testing::SetConfig("redis.port", testing::Service("REDIS_PORT"));
        testing::SetConfig("redis.db", "2");
        testing::SetConfig("redis.poolSize", "3");
        Init();
    }
    // Close leaves the Client object in place, so the reset is what makes it null again. One test
    // closes the client itself, so Close also has to bear a second call.
    void TearDown() override {
        Close();
        Client.reset();
    }
};

TEST_F(RedisSingle, InitPingsAndReadsUserRecords) {
    ASSERT_NE(Client, nullptr);
    EXPECT_EQ(Current(), Client.get());
    EXPECT_FALSE(Clustered);
    EXPECT_EQ(PoolSize, 3);
    // A Status is empty on success, so EXPECT_FALSE on Ping or Set asserts that the call worked.
    EXPECT_FALSE(Client->Ping());

    ASSERT_FALSE(Client->Set("stores:user:u1", kUser));
    auto got = Current()->Get("stores:user:u1");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, kUser);

    // An absent key is a successful result that holds an empty optional, not an error.
    auto missing = Client->Get("stores:user:nobody");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    // The key lives in database 2 only.
    auto other = Direct(Loopback(testing::Service("REDIS_PORT")))->Get("stores:user:u1");
    // Direct defaults to database 0, so an empty answer here shows that the setting redis.db
    // reached the client.
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->has_value());
}

TEST_F(RedisSingle, ServerErrorsAreValues) {
    // INCR needs a stored integer, so the text abc makes the server answer with an error.
    ASSERT_FALSE(Client->Set("text", "abc"));
    auto r = Client->Do({"INCR", "text"});
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(r.error().message.rfind("ERR ", 0), 0u) << r.error().message;
    // The connection stays usable after an error answer.
    EXPECT_FALSE(Client->Ping());
}

TEST_F(RedisSingle, ManyThreadsShareTheBoundedPool) {
    // Database 7 is this test's own, so its connections can be counted.
    Options options;
    options.addr = Loopback(testing::Service("REDIS_PORT"));
    options.db = 7;
    options.poolSize = 3;
    SingleNode client(options);
    ASSERT_FALSE(client.Set("shared", "v"));
    std::atomic<int> good{0};
    {
        // The threads join when the vector is destroyed at the end of this block, so the count
        // below is final.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    auto r = client.Get("shared");
                    if (r && r->value_or("") == "v") ++good;
                }
            });
        }
    }
    // 8 threads times 50 reads give 400. A read that failed because all three connections were
    // busy would lower the count.
    EXPECT_EQ(good.load(), 400);
    auto list = client.Do({"CLIENT", "LIST"});
    ASSERT_TRUE(list);
    int open = 0;
    // CLIENT LIST describes each connection with a db field. The blanks around it keep db=7 from
    // matching db=70.
    for (size_t at = list->str.find(" db=7 "); at != std::string::npos;
         at = list->str.find(" db=7 ", at + 1)) {
        ++open;
    }
    // The connection that sent CLIENT LIST is itself listed, hence at least one; the upper bound
    // is the pool size.
    EXPECT_GE(open, 1);
    EXPECT_LE(open, 3);
}

TEST_F(RedisSingle, AuthenticatesWithUserNameAndPassword) {
    // The password holds characters that separate the parts of a URL, so it must reach the server
    // unaltered.
    ASSERT_TRUE(Client->Do({"ACL", "SETUSER", "rf_store_test", "on", ">p@ss:w/rd", "~*", "+@all"}));
    Options options;
    options.addr = Loopback(testing::Service("REDIS_PORT"));
    options.username = "rf_store_test";
    options.password = "p@ss:w/rd";
    EXPECT_FALSE(SingleNode(options).Ping());
    // The changed options go to a new client, which has to authenticate afresh instead of reusing
    // an accepted connection.
    options.password = "wrong";
    auto err = SingleNode(options).Ping();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message.rfind("WRONGPASS", 0), 0u) << err->message;
    EXPECT_TRUE(Client->Do({"ACL", "DELUSER", "rf_store_test"}));
}

TEST_F(RedisSingle, ClosedClientRefusesCommands) {
    Close();
    auto r = Client->Get("stores:user:u1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "redis: client is closed");
}

// Needs exactly three node ports; the tests address the nodes by their position in this list.
class RedisCluster : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const auto& p : testing::ServiceList("REDIS_CLUSTER_PORTS")) {
            nodes.push_back(Loopback(p));
        }
        ASSERT_EQ(nodes.size(), 3u);
        testing::SetConfig("redis.enable", "true");
        testing::SetConfig("redis.cluster", "true");
        testing::SetConfig("redis.host", "127.0.0.1");
        testing::SetConfig("redis.port", testing::ServiceList("REDIS_CLUSTER_PORTS")[0]);
        // The node list is one string with blanks between the addresses.
        testing::SetConfig("redis.clusterNode", nodes[0] + " " + nodes[1] + " " + nodes[2]);
        Init();
    }
    // Both variables are process-wide and would otherwise carry over into the next test.
    void TearDown() override {
        ClusterClient.reset();
        Clustered = false;
    }

    // A key of `prefix` whose slot the node `owner` serves, or whose slot it
    // does not serve when `owned` is false.
    std::string KeyOn(const std::string& owner, bool owned, const std::string& prefix) {
        // Asks the node directly, since the cluster client would follow the redirection that tells
        // the two cases apart.
        auto node = Direct(owner);
        for (int i = 0; i < 1000; ++i) {
            auto key = prefix + std::to_string(i);
            auto r = node->Get(key);
            const bool moved = !r && r.error().message.rfind("MOVED ", 0) == 0;
            // With `owned` true the first key answered without MOVED is returned; with `owned`
            // false, the first one answered with MOVED.
            if (moved != owned) return key;
        }
        ADD_FAILURE() << "no key found";
        return "";
    }

    std::vector<std::string> nodes;
};

TEST_F(RedisCluster, FollowsMovedAcrossAllNodes) {
    ASSERT_NE(ClusterClient, nullptr);
    EXPECT_EQ(Current(), ClusterClient.get());
    EXPECT_FALSE(ClusterClient->Ping());
    EXPECT_EQ(ClusterClient->MasterAddr(), nodes[0]);

    // A key the first node does not serve: the node answers MOVED, the client follows.
    const auto far = KeyOn(nodes[0], false, "stores:far:");
    // The direct read must fail, which proves that the cluster client's success below came from
    // following the redirection.
    ASSERT_FALSE(Direct(nodes[0])->Get(far));
    ASSERT_FALSE(ClusterClient->Set(far, kUser));
    auto got = ClusterClient->Get(far);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, kUser);

    // Different keys hash to different slots, so the loop exercises routing beyond a single key.
    for (int i = 0; i < 20; ++i) {
        const auto key = "stores:user:" + std::to_string(i);
        ASSERT_FALSE(ClusterClient->Set(key, std::to_string(i))) << key;
        auto v = ClusterClient->Get(key);
        ASSERT_TRUE(v) << key << ": " << v.error().message;
        EXPECT_EQ(v->value_or(""), std::to_string(i));
    }
}

TEST_F(RedisCluster, FollowsAskDuringASlotMigration) {
    // Migrate the slot of a key served by the first node to the second.
    const auto key = KeyOn(nodes[0], true, "stores:ask:");
    auto source = Direct(nodes[0]);
    auto target = Direct(nodes[1]);
    const auto slot = std::to_string(source->Do({"CLUSTER", "KEYSLOT", key})->integer);
    const auto sourceId = source->Do({"CLUSTER", "MYID"})->str;
    const auto targetId = target->Do({"CLUSTER", "MYID"})->str;
    // A migrating node still serves the keys it holds and answers ASK only for absent ones, so the
    // key must not exist on the source.
    ASSERT_TRUE(source->Do({"DEL", key}));
    // The target is set to import before the source starts to migrate; in the other order the
    // source could send clients to a target that is not ready for them.
    ASSERT_TRUE(target->Do({"CLUSTER", "SETSLOT", slot, "IMPORTING", sourceId}));
    ASSERT_TRUE(source->Do({"CLUSTER", "SETSLOT", slot, "MIGRATING", targetId}));

    // The key is not on the source, which answers ASK; the target takes it.
    auto set = ClusterClient->Set(key, "moved-value");
    auto get = ClusterClient->Get(key);
    auto direct = target->Get(key);
    // Deletes the value while the target still accepts ASKING for this slot. The reply counts the
    // removed keys, so 1 proves that the value was there.
    auto cleanup = target->DoAsking({"DEL", key});

    // The slot is restored before the collected results are checked, because a failing ASSERT
    // returns at once and would leave the cluster in mid-migration.
    ASSERT_TRUE(source->Do({"CLUSTER", "SETSLOT", slot, "STABLE"}));
    ASSERT_TRUE(target->Do({"CLUSTER", "SETSLOT", slot, "STABLE"}));
    EXPECT_FALSE(set) << set->message;
    ASSERT_TRUE(get) << get.error().message;
    EXPECT_EQ(*get, "moved-value");
    // Without ASKING the target still sends the client back to the owner.
    ASSERT_FALSE(direct);
    EXPECT_EQ(direct.error().message.rfind("MOVED ", 0), 0u);
    // The value was stored on the target.
    ASSERT_TRUE(cleanup);
    EXPECT_EQ(cleanup->integer, 1);
}

}  // namespace
}  // namespace rowferry::kit::redis
