// The record caches against the local Redis and mosquitto: documents loaded at
// start, reloads on notices published on the broker.
#include <gtest/gtest.h>

#include "broker/mqtt/mqtt.h"
#include "kit/record_cache/fixture.h"
#include "kit/record_cache/record_cache.h"
#include "kit/redis/redis.h"
#include "support/config.h"
#include "support/eventually.h"
#include "support/services.h"

namespace rowferry::kit::record_cache {
namespace {

using nlohmann::json;
using rowferry::testing::Eventually;
using testing::Log;

// A braced list of pairs whose first parts are strings becomes a JSON object in nlohmann::json,
// not an array; the documents below rely on this.
json Tag(const std::string& id, const std::string& name) {
    return {{"id", id}, {"name", name}};
}

json Models(json models, json nodes) {
    return {{"model", models}, {"node", nodes}};
}

// m2 computes automatically; n2 (of m2) has the child n3, which holds t9.
const json kCache = Models(
    {{{"id", "m1"}, {"name", "one"}, {"device", {{"tags", {Tag("t1", "first")}}}}},
     {{"id", "m2"}, {"name", "two"}, {"computed", {{"auto", true}}}}},
    {{{"id", "n1"}, {"uid", "U1"}, {"model", "m1"}},
     {{"id", "n2"}, {"uid", "U2"}, {"model", "m2"}, {"child", {"n3"}}},
     {{"id", "n3"}, {"uid", "U3"}, {"model", "m1"}, {"device", {{"tags", {Tag("t9", "x")}}}}}});

// The documents are loaded once for the suite, so the tests share the stores and Redis database 9
// and see what earlier ones changed. DocumentsAreLoadedAtStart expects the role name admin and
// therefore has to run before the test that renames it.
class CachesOnServers : public ::testing::Test {
  protected:
    // Order matters: the settings come before the clients that use them, and the documents are in
    // Redis before Init loads them.
    static void SetUpTestSuite() {
        Log();
        rowferry::testing::SetConfig("redis.enable", "true");
        rowferry::testing::SetConfig("redis.host", "127.0.0.1");
        rowferry::testing::SetConfig("redis.port", rowferry::testing::Service("REDIS_PORT"));
        rowferry::testing::SetConfig("redis.db", "9");
        rowferry::testing::SetConfig("mqtt.enable", "true");
        rowferry::testing::SetConfig("mqtt.host", "127.0.0.1");
        rowferry::testing::SetConfig("mqtt.port", rowferry::testing::Service("MQTT_PORT"));
        kit::redis::Init();  // failures end the process
        Put("config_cache", kCache);
        // e1 can be grouped by model and type. e2 has a number as its model and e3 an empty type,
        // so neither appears under a model|type key.
        Put("config_event_cache",
            {{"event",
              {{{"id", "e1"}, {"type", "alarm"}, {"settings", {{"model", "m1"}}}},
               {{"id", "e2"}, {"type", "alarm"}, {"settings", {{"model", 1}}}},
               {{"id", "e3"}, {"type", ""}, {"settings", {{"model", "m1"}}}}}}});
        Put("config_user_cache",
            {{"user", {{{"id", "u1"}}}},
             {"userStruct", {{{"id", "u1"}, {"department", {"d1", "", "d1"}}}}}});
        Put("config_role_cache", {{"role", {{{"id", "r1"}, {"name", "admin"}}}}});
        Put("config_setting_cache", {{"setting", {{"id", "s1"}}}});
        broker::mqtt::Init();
        Init();  // cache.enable keeps its default
    }

    // Writes to Redis alone; the caches keep their old contents until the key is announced.
    static void Put(const std::string& key, const json& doc) {
        ASSERT_FALSE(kit::redis::Current()->Set(key, doc.dump()));
    }

    // Publishes `payload` as a notice and waits until its debug line is logged
    // and the reloads it started have finished.
    static void Announce(const std::string& payload) {
        // The closing quote belongs to the searched text, so a notice for a key followed by a
        // blank is not counted as one for the key itself.
        auto line = "msg=\"更新缓存:" + payload + "\"";
        // The same payload may have been logged before, so a new line is recognised by a higher
        // count, taken before publishing.
        auto before = Count(line);
        ASSERT_FALSE(broker::mqtt::Client->Publish("config_cache_channel", payload, 0, false));
        ASSERT_TRUE(Eventually([&] { return Count(line) > before; })) << payload;
        // Wait comes after the line has appeared; called earlier, it could return before the
        // broker delivered the notice.
        Wait();
    }

    static size_t Count(const std::string& part) {
        auto text = Log().Text();
        size_t n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++n;
        }
        return n;
    }
};

TEST_F(CachesOnServers, DocumentsAreLoadedAtStart) {
    EXPECT_EQ(ModelLogic.FindLocalCache("m1")->Name, "one");
    EXPECT_EQ(NodeLogic.FindLocalCacheUid("U2")->ID, "n2");
    EXPECT_EQ(RoleLogic.FindLocalCache("r1")->Name, "admin");
    EXPECT_EQ(SettingLogic.FindLocalCache()->ID, "s1");
}

TEST_F(CachesOnServers, EventsAndUsersAreGrouped) {
    EXPECT_EQ((*EventLogic.FindLocalCache("m1|alarm"))->size(), 1u);
    // e2 counts here because grouping by type ignores the model.
    EXPECT_EQ((*EventLogic.FindLocalCacheByType("alarm"))->size(), 2u);
    EXPECT_FALSE(EventLogic.FindLocalCache("1|alarm").ok());
    EXPECT_EQ(EventLogic.FindLocalCacheByEventID("e3")->ID, "e3");
    // u1 names d1 twice and is listed twice; its empty department forms no group.
    EXPECT_EQ(UserLogic.FindLocalDeptUserCacheList({"d1"})->size(), 2u);
    EXPECT_TRUE(UserLogic.FindLocalDeptUserCacheList({""})->empty());
}

TEST_F(CachesOnServers, DataPointOfAChildAssetIsKeptUntilTheNextReload) {
    auto tag = TagLogic.FindLocalCache("m2", "n2", "U2", "t9");
    ASSERT_TRUE(tag.ok()) << tag.error().text();
    EXPECT_EQ((*tag)->Name, "x");
    // The find is stored under the uid that was asked for, U2, not under U3 of the child n3 that
    // holds t9.
    EXPECT_EQ(*TagLogic.tagCache.Get()->Load("U2|t9"), *tag);
    EXPECT_EQ(*TagLogic.FindLocalCache("m2", "n2", "U2", "t9"), *tag);
}

TEST_F(CachesOnServers, ANoticeReloadsExactlyItsDocument) {
    Put("config_role_cache", {{"role", {{{"id", "r1"}, {"name", "renamed"}}}}});
    // Written but not announced, so the old s1 below shows that the role notice did not touch the
    // settings.
    Put("config_setting_cache", {{"setting", {{"id", "s2"}}}});
    Announce("config_role_cache");
    EXPECT_EQ(RoleLogic.FindLocalCache("r1")->Name, "renamed");
    EXPECT_EQ(SettingLogic.FindLocalCache()->ID, "s1");
}

TEST_F(CachesOnServers, APayloadWithATrailingBlankIsIgnored) {
    Put("config_setting_cache", {{"setting", {{"id", "s3"}}}});
    Announce("config_setting_cache ");
    EXPECT_EQ(SettingLogic.FindLocalCache()->ID, "s1");
    Put("config_setting_cache", {{"setting", {{"id", "s1"}}}});
}

TEST_F(CachesOnServers, DeletingTheModelDocumentAndAnnouncingItChangesNothing) {
    // Puts U1|t1 into the data point store, so the last check can show that a reload without a
    // document does not empty it.
    ASSERT_TRUE(TagLogic.FindLocalCache("m1", "n1", "U1", "t1").ok());
    ASSERT_TRUE(kit::redis::Current()->Do({"DEL", "config_cache"}).ok());
    Announce("config_cache");
    EXPECT_EQ(ModelLogic.FindLocalCache("m1")->Name, "one");
    EXPECT_EQ(NodeLogic.FindLocalCache("n3")->Uid, "U3");
    EXPECT_EQ((*NodeLogic.FindLocalCacheByModelID("m1"))->size(), 2u);
    EXPECT_TRUE(TagLogic.tagCache.Get()->Load("U1|t1").has_value());
    Put("config_cache", kCache);
}

TEST_F(CachesOnServers, ARemovedModelIsStillFoundWhileTheDataPointStoreIsEmptied) {
    ASSERT_TRUE(TagLogic.FindLocalCache("m1", "n1", "U1", "t1").ok());
    // A reload adds and overwrites models but does not drop m1; the data point store is emptied as
    // a whole.
    Put("config_cache", Models({{{"id", "m2"}, {"name", "two"}}}, json::array()));
    Announce("config_cache");
    EXPECT_EQ(TagLogic.tagCache.Get()->Size(), 0u);
    EXPECT_EQ(ModelLogic.FindLocalCache("m1")->Name, "one");
    Put("config_cache", kCache);
}

TEST_F(CachesOnServers, AnEmptyEventListEmptiesBothEventStores) {
    // The event document is not restored, so tests that need e1 belong above this one.
    Put("config_event_cache", {{"event", json::array()}});
    Announce("config_event_cache");
    EXPECT_EQ(EventLogic.FindLocalCacheByEventID("e1").error().text(), kNotFound);
    EXPECT_EQ(EventLogic.FindLocalCacheByType("alarm").error().text(), kNotFound);
    EXPECT_EQ(EventLogic.FindLocalCache("m1|alarm").error().text(), kNotFound);
}

TEST_F(CachesOnServers, ADocumentThatDoesNotDecodeIsLogged) {
    // Valid JSON, but the id is a number where the record needs text, so decoding fails and the
    // stored r1 stays.
    ASSERT_FALSE(kit::redis::Current()->Set("config_role_cache", R"({"role": [{"id": 5}]})"));
    Announce("config_role_cache");
    EXPECT_TRUE(Eventually([] { return Log().Has("msg=\"更新角色缓存错误:解析Map错误:"); }));
    EXPECT_TRUE(RoleLogic.FindLocalCache("r1").ok());
}

}  // namespace
}  // namespace rowferry::kit::record_cache
