// The MQTT connection and the message-queue service against the local mosquitto.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "inbox.h"
#include "service/config.h"
#include "service/mq/mqtt/mqtt.h"
#include "service/mq/srv/srv.h"
#include "service/tools/tools.h"
#include "support/services.h"

namespace rowferry::service::mq {
namespace {

using namespace std::chrono_literals;
using testing::Inbox;

// The tests share one broker connection, opened once for the suite, and stay apart by using a
// random uid each. Most calls return an error value, so ASSERT_FALSE means that the call
// succeeded.
class Mqtt : public ::testing::Test {
  protected:
    // Init must come after the defaults, since it connects with them. Running once per suite keeps
    // all tests on that one connection.
    static void SetUpTestSuite() {
        auto& s = config::Global();
        s.SetDefault("mqtt.enable", {"true", std::nullopt});
        s.SetDefault("mqtt.host", {"127.0.0.1", std::nullopt});
        s.SetDefault("mqtt.port", {testing::Service("MQTT_PORT"), std::nullopt});
        s.SetDefault("mqtt.username", {"", std::nullopt});
        s.SetDefault("mqtt.password", {"", std::nullopt});
        mqtt::Init();  // a failure ends the process
    }

    // A uid no other test (or run) uses.
    static std::string Uid() { return "A1-" + tools::GetRandomString(8); }

    srv::mqttService svc;
};

TEST_F(Mqtt, SubscriptionOfUidReceivesItsTopicOnly) {
    const std::string uid = Uid();
    Inbox inbox;
    ASSERT_FALSE(srv::DefaultRealtimeUidDataHandler(uid, inbox.Handler()));
    // Sent ahead of the matching messages, so a subscription that also covered subtopics would
    // have been handed this one first.
    ASSERT_FALSE(svc.Publish("data/" + uid + "/x", "sub-topic"));
    ASSERT_FALSE(svc.Publish("data/" + uid, "mine"));
    ASSERT_TRUE(inbox.WaitFor(1));
    // The second round trip gives a stray message more time to show up before the inbox is
    // examined.
    ASSERT_FALSE(svc.Publish("data/" + uid, "again"));
    ASSERT_TRUE(inbox.WaitFor(2));
    for (const auto& [topic, payload] : inbox.Got()) {
        EXPECT_EQ(topic, "data/" + uid);
        EXPECT_NE(payload, "sub-topic");
    }
    EXPECT_FALSE(svc.UnSubUid(uid));
}

TEST_F(Mqtt, PayloadReachesTheHandlerUntouched) {
    const std::string uid = Uid();
    // The length is given because the payload holds a zero byte, at which a plain literal would
    // end after 11 bytes: 11 for the JSON, 3 for the raw bytes and 4 for " end" make 18. FF and 80
    // are not valid UTF-8, so any text conversion on the way would show.
    const std::string payload("{\"uid\":\"x\"}\0\xff\x80 end", 18);
    Inbox inbox;
    ASSERT_FALSE(svc.Consume("data/" + uid, inbox.Handler()));
    ASSERT_FALSE(svc.Publish("data/" + uid, payload));
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.Got()[0].second, payload);
    EXPECT_FALSE(svc.UnSubUid(uid));
}

TEST_F(Mqtt, SecondSubscriptionOfOneTopicReplacesTheCallback) {
    const std::string uid = Uid();
    Inbox first, second;
    ASSERT_FALSE(srv::DefaultRealtimeUidDataHandler(uid, first.Handler()));
    ASSERT_FALSE(srv::DefaultRealtimeUidDataHandler(uid, second.Handler()));
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(svc.Publish("data/" + uid, std::to_string(i)));
    // Once the second inbox has all three messages, an empty first inbox shows that its handler
    // was replaced and not merely joined by another.
    ASSERT_TRUE(second.WaitFor(3));
    EXPECT_TRUE(first.Got().empty());
    EXPECT_FALSE(svc.UnSubUid(uid));
}

TEST_F(Mqtt, UnSubUidStopsDelivery) {
    const std::string uid = Uid(), other = Uid();
    // Absence cannot be waited for, so a second subscription supplies a message that is sent last
    // and marks when to look.
    Inbox inbox, marker;
    ASSERT_FALSE(srv::DefaultRealtimeUidDataHandler(uid, inbox.Handler()));
    ASSERT_FALSE(srv::DefaultRealtimeUidDataHandler(other, marker.Handler()));
    ASSERT_FALSE(svc.Publish("data/" + uid, "before"));
    ASSERT_TRUE(inbox.WaitFor(1));

    ASSERT_FALSE(svc.UnSubUid(uid));
    ASSERT_FALSE(svc.Publish("data/" + uid, "after"));
    ASSERT_FALSE(svc.Publish("data/" + other, "marker"));
    ASSERT_TRUE(marker.WaitFor(1));  // everything sent before the marker has arrived
    // Still one message after the marker, so "after" was not delivered.
    ASSERT_EQ(inbox.Got().size(), 1u);
    EXPECT_EQ(inbox.Got()[0].second, "before");
    EXPECT_FALSE(svc.UnSubUid(other));
}

TEST_F(Mqtt, UnSubUidOfAnUnknownUidSucceeds) {
    // The uid is freshly drawn and was never subscribed, and removing it still counts as success.
    EXPECT_FALSE(svc.UnSubUid(Uid()));
}

TEST_F(Mqtt, HandlersOfOneSubscriptionRunOffTheClientThreadAtTheSameTime) {
    const std::string uid = Uid();
    // Shared with the handler, which may still be returning when the test ends.
    struct State {
        std::mutex m;
        std::condition_variable cv;
        // running counts the calls inside the handler now, and most keeps the highest count seen.
        // The mutex guards both.
        int running = 0, most = 0;
    };
    auto st = std::make_shared<State>();
    ASSERT_FALSE(svc.Consume("data/" + uid, [st](const std::string&, const std::string&) {
        std::unique_lock lock(st->m);
        // The increment happens inside the comparison, so the call counts itself: the first makes
        // most 1, and a second beside it makes it 2.
        st->most = std::max(st->most, ++st->running);
        st->cv.notify_all();
        // Waits for a second call to run beside this one (the client's thread
        // would deliver the second message only after this one returned).
        st->cv.wait_for(lock, 10s, [&] { return st->most >= 2; });
        // The wait has taken the lock again by this point, so the decrement is guarded too. The
        // notify after it wakes the test, which waits for zero.
        --st->running;
        st->cv.notify_all();
    }));
    ASSERT_FALSE(svc.Publish("data/" + uid, "1"));
    ASSERT_FALSE(svc.Publish("data/" + uid, "2"));
    // The wait below gives up this lock while it sleeps, which lets the handlers enter and report.
    std::unique_lock lock(st->m);
    EXPECT_TRUE(st->cv.wait_for(lock, 10s, [&] { return st->most >= 2; }));
    // Twice the handler's own limit of 10 seconds, so even a call that waited in vain has time to
    // leave before this gives up.
    EXPECT_TRUE(st->cv.wait_for(lock, 20s, [&] { return st->running == 0; }));
    lock.unlock();
    EXPECT_FALSE(svc.UnSubUid(uid));
}

TEST_F(Mqtt, ConnectingToNoBrokerIsAnErrorResult) {
    mqtt::Options o;
    o.host = "127.0.0.1";
    o.port = 1;  // nothing listens on port 1
    o.clientId = "rowferry-test-" + tools::GetRandomString(8);
    auto c = mqtt::Connection::Connect(o, nullptr);
    // A refused connection has to come back as a result with a text, in contrast to Init, which
    // ends the process on failure.
    ASSERT_FALSE(c.ok());
    EXPECT_FALSE(c.error().text().empty());
}

}  // namespace
}  // namespace rowferry::service::mq
