// The MQTT connection and the data source on it against the local mosquitto.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "base/config/config.h"
#include "base/metrics/metrics.h"
#include "base/text.h"
#include "broker/data_source.h"
#include "broker/mqtt/mqtt.h"
#include "support/config.h"
#include "support/eventually.h"
#include "support/inbox.h"
#include "support/log_capture.h"
#include "support/services.h"

namespace rowferry::broker {
namespace {

using namespace std::chrono_literals;
using testing::Inbox;

// The suite connects once through the global Client, and the tests share that connection and its
// broker. Each test therefore works on fresh uids and withdraws them at the end. The data source
// itself is built anew for each test, with "data/" as its topic prefix.
class Mqtt : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testing::UseSharedMosquitto();
        broker::mqtt::Init();  // a failure ends the process
    }

    // A uid no other test (or run) uses.
    static std::string Uid() { return "A1-" + base::text::GetRandomString(8); }

    // Sends through the global client. ASSERT needs a function returning void, and on failure it
    // leaves just this helper; the calling test is marked as failed but goes on.
    static void Publish(const std::string& topic, const std::string& payload) {
        ASSERT_FALSE(broker::mqtt::Client->Publish(topic, payload, 0, false));
    }

    std::shared_ptr<DataSource> source = MqttDataSource("data/");
};

TEST_F(Mqtt, SubscriptionOfUidReceivesItsTopicOnly) {
    const std::string uid = Uid();
    Inbox inbox;
    ASSERT_FALSE(source->Subscribe({uid}, inbox.Handler()).err);
    // The sub-topic message goes out first, so if the subscription matched it too, it would be
    // among the messages waited for and the loop below would find it.
    Publish("data/" + uid + "/x", "sub-topic");
    Publish("data/" + uid, "mine");
    ASSERT_TRUE(inbox.WaitFor(1));
    Publish("data/" + uid, "again");
    ASSERT_TRUE(inbox.WaitFor(2));
    for (const auto& [handledAs, payload] : inbox.Got()) {
        // The handler is given the uid, not the full topic "data/<uid>".
        EXPECT_EQ(handledAs, uid);
        EXPECT_NE(payload, "sub-topic");
    }
    EXPECT_FALSE(source->Withdraw(uid));
}

TEST_F(Mqtt, TheTopicPrefixNamesTheDataOfAUid) {
    const std::string uid = Uid();
    auto elsewhere = MqttDataSource("elsewhere/");
    Inbox inbox;
    ASSERT_FALSE(elsewhere->Subscribe({uid}, inbox.Handler()).err);
    // Sent ahead of the matching message, so that a source ignoring its prefix would show this
    // payload as the first entry.
    Publish("data/" + uid, "not mine");
    Publish("elsewhere/" + uid, "mine");
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.Got()[0], std::make_pair(uid, std::string("mine")));
    EXPECT_FALSE(elsewhere->Withdraw(uid));
}

TEST_F(Mqtt, PayloadReachesTheHandlerUntouched) {
    const std::string uid = Uid();
    // The length is given explicitly because the text holds a zero byte, at which a plain literal
    // would be cut: 11 bytes of JSON, the zero, two bytes that are not valid UTF-8, and " end"
    // make 18.
    const std::string payload("{\"uid\":\"x\"}\0\xff\x80 end", 18);
    Inbox inbox;
    ASSERT_FALSE(source->Subscribe({uid}, inbox.Handler()).err);
    Publish("data/" + uid, payload);
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.Got()[0].second, payload);
    EXPECT_FALSE(source->Withdraw(uid));
}

TEST_F(Mqtt, SecondSubscriptionOfOneTopicReplacesTheCallback) {
    const std::string uid = Uid();
    Inbox first, second;
    ASSERT_FALSE(source->Subscribe({uid}, first.Handler()).err);
    // Subscribing again needs no Withdraw in between and succeeds. From then on the new handler
    // gets the messages alone, so nothing is delivered twice.
    ASSERT_FALSE(source->Subscribe({uid}, second.Handler()).err);
    for (int i = 0; i < 3; ++i) Publish("data/" + uid, std::to_string(i));
    ASSERT_TRUE(second.WaitFor(3));
    EXPECT_TRUE(first.Got().empty());
    EXPECT_FALSE(source->Withdraw(uid));
}

TEST_F(Mqtt, WithdrawStopsDelivery) {
    const std::string uid = Uid(), other = Uid();
    Inbox inbox, marker;
    ASSERT_FALSE(source->Subscribe({uid}, inbox.Handler()).err);
    ASSERT_FALSE(source->Subscribe({other}, marker.Handler()).err);
    Publish("data/" + uid, "before");
    ASSERT_TRUE(inbox.WaitFor(1));

    ASSERT_FALSE(source->Withdraw(uid));
    Publish("data/" + uid, "after");
    // A message that must not arrive cannot be waited for. The marker on another topic is sent
    // after it instead, and its arrival ends the wait without a fixed sleep.
    Publish("data/" + other, "marker");
    ASSERT_TRUE(marker.WaitFor(1));  // everything sent before the marker has arrived
    ASSERT_EQ(inbox.Got().size(), 1u);
    EXPECT_EQ(inbox.Got()[0].second, "before");
    EXPECT_FALSE(source->Withdraw(other));
}

TEST_F(Mqtt, ManyUidsAreSubscribedInBatchesEachUnderItsOwnUid) {
    // More uids than one SUBSCRIBE carries, so that the batches overlap.
    std::vector<std::string> uids(2 * broker::mqtt::Connection::kSubscribeBatch + 1);
    for (auto& uid : uids) uid = Uid();
    Inbox inbox;
    auto made = source->Subscribe(uids, inbox.Handler());
    EXPECT_FALSE(made.err);
    EXPECT_EQ(made.failedUid, "");
    // The uids are reported in the order in which they were asked for, across the batches.
    ASSERT_EQ(made.made, uids);
    // One uid from each batch: the first of the first, the first of the second and the only one of
    // the third. Each payload is its own uid, so the loop below can check the pairing without
    // relying on the order of arrival.
    const std::vector<std::string> probes = {
        uids.front(), uids[broker::mqtt::Connection::kSubscribeBatch], uids.back()};
    for (const auto& uid : probes) Publish("data/" + uid, uid);
    ASSERT_TRUE(inbox.WaitFor(probes.size()));
    for (const auto& [handledAs, payload] : inbox.Got()) EXPECT_EQ(handledAs, payload);
    for (const auto& uid : uids) EXPECT_FALSE(source->Withdraw(uid));
}

TEST_F(Mqtt, WithdrawingAnUnknownUidSucceeds) {
    // Withdraw may be called for a uid that was never subscribed, so callers need not track what
    // was made.
    EXPECT_FALSE(source->Withdraw(Uid()));
}

TEST_F(Mqtt, MessagesOfOneTopicRunOneAtATimeInArrivalOrderWhileOtherTopicsRun) {
    const std::string uid = Uid();
    const std::string first = "data/" + uid + "/a";
    // Shared with the handler, which may still be returning when the test ends.
    struct State {
        // Guards the other fields, which the handler changes on the client's threads while the
        // test thread reads them.
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::string> order;  // payloads of `first`, as handled
        // `running` is the number of handlers of `first` at work, `overlaps` how often one began
        // while another was still inside, and `others` the messages from the remaining topics.
        int running = 0, overlaps = 0, others = 0;
        bool othersWhileBlocked = false;
    };
    auto st = std::make_shared<State>();
    // The "+" stands for one topic level, so a single subscription covers "/a" and all the "/b"
    // topics.
    ASSERT_FALSE(broker::mqtt::Client->Subscribe(
        "data/" + uid + "/+", 0, [st, first](const std::string& topic, const std::string& payload) {
            // The lock is held for the whole handler except while wait_for sleeps. That is the
            // window in which a second message of `first` could get in, raise `running` to 2 and
            // be counted as an overlap.
            std::unique_lock lock(st->m);
            if (topic != first) {
                ++st->others;
                st->cv.notify_all();
                return;
            }
            st->overlaps += ++st->running > 1;
            if (payload == "0") {
                // The first message of `first` waits for a message of another topic.
                st->othersWhileBlocked = st->cv.wait_for(lock, 10s, [&] { return st->others > 0; });
            }
            st->order.push_back(payload);
            --st->running;
            st->cv.notify_all();
        }));
    // The payloads of `first` are the numbers 0 to 299 in sending order, so the position in
    // `order` must equal the payload.
    constexpr int kCount = 300, kOthers = 20;
    Publish(first, "0");
    // Twenty topics cannot all share the worker of `first`.
    for (int i = 0; i < kOthers; ++i) Publish("data/" + uid + "/b" + std::to_string(i), "x");
    for (int i = 1; i < kCount; ++i) Publish(first, std::to_string(i));

    std::unique_lock lock(st->m);
    // Waits until everything has been handled. The 20 s exceed the 10 s the first handler may
    // block, so if the topics do run one after another, `othersWhileBlocked` reports it rather
    // than this timeout.
    ASSERT_TRUE(st->cv.wait_for(
        lock, 20s, [&] { return st->order.size() == size_t{kCount} && st->others == kOthers; }));
    EXPECT_TRUE(st->othersWhileBlocked);
    EXPECT_EQ(st->overlaps, 0);
    for (int i = 0; i < kCount; ++i) ASSERT_EQ(st->order[i], std::to_string(i));
    // Released before unsubscribing, so that a handler still on its way can take the mutex.
    lock.unlock();
    EXPECT_FALSE(broker::mqtt::Client->Unsubscribe("data/" + uid + "/+"));
}

// Uses a connection of its own, as the tiny buffer and the blocked handler would disturb the
// shared one. The messages are still published through the shared client.
TEST_F(Mqtt, AFullDeliveryBufferDropsCountsAndWarnsWithoutHoldingTheClient) {
    testing::LogCapture log;
    broker::mqtt::Options o;
    o.host = "127.0.0.1";
    o.port = testing::ServicePort("MQTT_PORT");
    o.clientId = "rowferry-test-" + base::text::GetRandomString(8);
    o.deliveryBuffer = 2;
    auto c = broker::mqtt::Connection::Connect(o, nullptr);
    ASSERT_TRUE(c.ok()) << c.error().text();
    const std::string topic = "data/" + Uid();
    // The handler signals `started` once it holds message "0" and then waits on `gate` until the
    // test releases it. A promise can be set just once, so "0" must be published a single time.
    std::promise<void> started, release;
    std::shared_future<void> gate = release.get_future().share();
    Inbox inbox;
    auto handler = inbox.Handler();
    ASSERT_FALSE((*c)->Subscribe(
        topic, 0, [&, gate, handler](const std::string& t, const std::string& payload) {
            if (payload == "0") {
                started.set_value();
                gate.wait();
            }
            handler(t, payload);
        }));
    auto& drops = base::metrics::GetCounter(base::metrics::kBrokerDrops,
                                            {{base::metrics::kConsumerLabel, "mqtt"}});
    // The drop counter is shared by the MQTT consumers of this process, so just the growth from
    // here on is compared.
    const auto before = drops.Value();

    Publish(topic, "0");
    // Message "0" must have left the buffer and reached the handler before the rest is sent. If it
    // still took up one of the two places, the number of drops would not be exactly 8.
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    for (int i = 1; i <= 10; ++i) Publish(topic, std::to_string(i));
    // Two wait behind the stuck one, eight are dropped.
    EXPECT_TRUE(testing::Eventually([&] { return drops.Value() - before == 8; }, 10s));
    // The warning is expected for the first drop, at once, which is why it says 1 and not 8.
    EXPECT_TRUE(log.WaitFor("broker consumer mqtt dropped 1 messages: its buffer of 2 is full"));
    release.set_value();
    // The three are the blocked message and the two that were buffered: "0", "1" and "2". The
    // messages 3 to 10 are gone, so the newest are dropped and the waiting ones keep their order.
    ASSERT_TRUE(inbox.WaitFor(3));
    (*c)->Disconnect(250ms);
    const auto got = inbox.Got();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].second, std::to_string(i));
}

TEST_F(Mqtt, ConnectingToNoBrokerIsAnErrorResult) {
    broker::mqtt::Options o;
    o.host = "127.0.0.1";
    o.port = 1;  // nothing listens on port 1
    o.clientId = "rowferry-test-" + base::text::GetRandomString(8);
    // Connect hands the failure back as a result with a text, unlike Init in the fixture, where it
    // ends the process.
    auto c = broker::mqtt::Connection::Connect(o, nullptr);
    ASSERT_FALSE(c.ok());
    EXPECT_FALSE(c.error().text().empty());
}

}  // namespace
}  // namespace rowferry::broker
