// The AMQP connection and the data source on it against the local RabbitMQ.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/config/config.h"
#include "base/json/parse_json.h"
#include "base/metrics/metrics.h"
#include "base/text.h"
#include "broker/data_source.h"
#include "broker/rabbit/rabbit.h"
#include "support/collector.h"
#include "support/eventually.h"
#include "support/inbox.h"
#include "support/log_capture.h"
#include "support/services.h"

namespace rowferry::broker {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::Inbox;

// Exercises the RabbitMQ connection, its channels and the data source built on them against a
// running broker whose address and login come from the test services. The fixture opens the
// process-wide connection and channel once; most tests subscribe uids through a data source,
// publish on that shared channel, wait for the handler's messages and withdraw the uids so that
// the queue goes with its last consumer. What the broker holds is read from outside, over a
// separate connection or its management interface. Tests that provoke a refusal or need other
// parameters use a connection of their own, because a closed channel would take the shared
// subscriptions with it. Broker work is asynchronous, so results are mostly polled for or waited
// on with a time limit.
broker::rabbit::Params Broker() {
    broker::rabbit::Params p;
    p.host = "127.0.0.1";
    p.port = testing::ServicePort("RABBIT_PORT");
    p.username = testing::Service("RABBIT_USER");
    p.password = testing::Service("RABBIT_PASSWORD");
    p.vhost = testing::Service("RABBIT_VHOST");
    return p;
}

// The state of a queue seen from a connection of its own (a missing queue
// closes the asking channel); nullopt when the queue does not exist.
std::optional<broker::rabbit::QueueState> Inspect(const std::string& queue) {
    // Held by this call alone, so a poll that calls Inspect repeatedly opens a new connection each
    // time and a closed channel disturbs no other test.
    auto c = broker::rabbit::AmqpConnection::Open(Broker());
    if (!c) throw std::runtime_error(c.error().text());
    auto ch = (*c)->OpenChannel();
    if (!ch) throw std::runtime_error(ch.error().text());
    auto st = (*ch)->QueueInspect(queue);
    if (!st) {
        // 404 is the AMQP reply code for a queue that does not exist. Other errors are thrown,
        // since a broken connection taken for nullopt would satisfy the checks that wait for a
        // queue to disappear.
        if (st.error().text().find("404") == std::string::npos) {
            throw std::runtime_error(st.error().text());
        }
        return std::nullopt;
    }
    return *st;
}

// Runs a request of the broker's management interface with curl; the JSON answer.
nlohmann::json Api(const std::string& method, const std::string& path,
                   const std::string& body = "") {
    // With -f curl exits non-zero on an HTTP error status, which becomes the exception below. -X
    // is needed for GET as well, since -d alone would turn the request into a POST. The single
    // quotes let the double quotes of a JSON body reach curl unchanged.
    std::string cmd = "curl -sf -X " + method + " -H 'content-type: application/json' -u '" +
                      testing::Service("RABBIT_USER") + ":" + testing::Service("RABBIT_PASSWORD") +
                      "' -d '" + body +
                      "' 'http://127.0.0.1:" + testing::Service("RABBIT_API_PORT") + path + "'";
    std::string out;
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) throw std::runtime_error("cannot run curl");
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    // pclose gives the exit status of the command, so a refused request and a curl that could not
    // connect both end here, before the output is parsed.
    if (pclose(f) != 0)
        throw std::runtime_error("management request failed: " + method + " " + path);
    // A request that succeeds without a body gives a null value; parsing the empty text would
    // throw.
    return out.empty() ? nlohmann::json() : nlohmann::json::parse(out);
}

// The test broker's vhost as it stands in a management path.
std::string VhostPath() {
    const std::string vhost = testing::Service("RABBIT_VHOST");
    // The vhost "/" has to be escaped, or it would read as a separator of the path. Other names go
    // in as they are.
    return vhost == "/" ? "%2F" : vhost;
}

// The broker's state after `uids` were subscribed on the shared `queue`: the
// default exchange's binding and one binding from "data" per uid; one consumer
// per uid, tagged with its routing key, acknowledged automatically, prefetch
// 1; the queue durable and deleted with its last consumer.
void ExpectOneBindingAndConsumerPerUid(const std::string& queue,
                                       const std::vector<std::string>& uids) {
    std::set<std::string> keys;
    for (const auto& uid : uids) keys.insert("data." + uid);
    const auto bindings = Api("GET", "/api/queues/" + VhostPath() + "/" + queue + "/bindings");
    std::set<std::string> bound;
    for (const auto& b : bindings) {
        // The default exchange has an empty source name, so its binding is left out of the set
        // here and shows up as the one extra in the size check: 2000 uids make 2001 bindings.
        if (b.value("source", "") == kDataExchange) bound.insert(b.value("routing_key", ""));
    }
    EXPECT_EQ(bound, keys);
    EXPECT_EQ(bindings.size(), uids.size() + 1);
    // The management interface can lag behind the broker, so its list of consumers is polled
    // rather than read once.
    EXPECT_TRUE(Eventually(
        [&] {
            std::set<std::string> tags;
            for (const auto& c : Api("GET", "/api/consumers/" + VhostPath())) {
                if (c["queue"].value("name", "") != queue) continue;
                // The fallback values are the wrong ones on purpose: an entry without these fields
                // counts as acknowledged by hand with prefetch 0 and fails the check instead of
                // slipping through.
                if (c.value("ack_required", true) || c.value("prefetch_count", 0) != 1) {
                    return false;
                }
                tags.insert(c.value("consumer_tag", ""));
            }
            // Comparing whole sets catches a missing consumer as well as one with an unexpected
            // tag.
            return tags == keys;
        },
        30s));
    const auto declared = Api("GET", "/api/queues/" + VhostPath() + "/" + queue);
    EXPECT_TRUE(declared.value("durable", false));
    EXPECT_TRUE(declared.value("auto_delete", false));
}

// A connection of the test's own in place of the process-wide one while it
// lives, so that a refusal, which closes the channel, leaves the others'
// subscriptions alone. Its losses are collected instead of ending the process.
class OwnConnection {
  public:
    // Opens the connection and the channel first and swaps them in last, so an exception on the
    // way leaves the process-wide pair untouched.
    OwnConnection() {
        auto c = broker::rabbit::AmqpConnection::Open(
            Broker(), [this](const std::string& cause) { lost.Add(cause); });
        if (!c) throw std::runtime_error(c.error().text());
        auto ch = (*c)->OpenChannel();
        if (!ch) throw std::runtime_error(ch.error().text());
        // From here on code that uses the process-wide connection or channel, PublishData
        // included, works on this pair; the former one is kept in the members.
        conn_ = std::exchange(broker::rabbit::conn, std::move(*c));
        channel_ = std::exchange(broker::rabbit::Channel, std::move(*ch));
    }
    ~OwnConnection() {
        // Has to run while the globals still hold this object's pair; after the restoring below it
        // would act on the connection the other tests share.
        broker::rabbit::Close();
        // The channel is put back before the connection, so that this object's channel is
        // destroyed while the connection it was opened on still exists.
        broker::rabbit::Channel = std::move(channel_);
        broker::rabbit::conn = std::move(conn_);
    }

    // Filled by the connection's callback, which holds a pointer to this object. The destructor's
    // body lets go of the connection while this member still exists, as members are destroyed
    // after the body.
    rowferry::testing::Collector<std::string> lost;

  private:
    std::unique_ptr<broker::rabbit::AmqpConnection>
        conn_;  // the process-wide ones, put back at the end
    std::unique_ptr<broker::rabbit::AmqpChannel> channel_;
};

// Fixture whose tests share one process-wide connection and channel. They stay apart through
// random uids and queue names, so a test must not do anything on that channel that makes the
// broker close it.
class Rabbit : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. Init takes no arguments, so the settings have
    // to be in place before it is called.
    static void SetUpTestSuite() {
        auto p = Broker();
        auto& s = base::config::Global();
        s.SetDefault("rabbit.enable", {"true", std::nullopt});
        s.SetDefault("rabbit.host", {p.host, std::nullopt});
        s.SetDefault("rabbit.port", {std::to_string(p.port), std::nullopt});
        s.SetDefault("rabbit.username", {p.username, std::nullopt});
        s.SetDefault("rabbit.password", {p.password, std::nullopt});
        s.SetDefault("rabbit.vhost", {p.vhost, std::nullopt});
        broker::rabbit::Init();  // a failure ends the process
    }

    // Random, so that tests and repeated runs on the same broker do not meet each other's bindings
    // or consumer tags.
    static std::string Uid() { return "A1-" + base::text::GetRandomString(8); }
    static std::vector<std::string> Uids(size_t n) {
        std::vector<std::string> uids(n);
        for (auto& uid : uids) uid = Uid();
        return uids;
    }

    // Publishes like the platform: exchange "data", routing key "data." + uid.
    static void PublishData(const std::string& uid, const std::string& body) {
        // Publish returns an error or nothing, so false means it went well. A failed ASSERT leaves
        // only this helper: the failure is recorded, but the calling test goes on.
        ASSERT_FALSE(broker::rabbit::Channel->Publish(kDataExchange, "data." + uid, false, false,
                                                      "text/plain", 1, body));
    }

    // A queue shared by every uid subscribed on it.
    static std::string SharedQueue() { return "shared-" + base::text::GetRandomString(8); }
};

TEST_F(Rabbit, UidIsRoutingKeyOnExchangeDataAndConsumerTag) {
    const std::string uid = Uid(), queue = "queue" + base::text::GetRandomString(10);
    Inbox inbox;
    // The data source is a temporary here, and the deliveries below are expected after it is gone:
    // the subscription does not hang on the caller keeping the source.
    ASSERT_FALSE(RabbitDataSource(queue, "data.")->Subscribe({uid}, inbox.Handler()).err);
    auto st = Inspect(queue);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->consumers, 1u);

    PublishData(uid, "one");
    // The binding has to match the exact key, so data.<uid>.x must not arrive. Published between
    // the other two, a message let through would take the second place and break the comparison
    // below.
    PublishData(uid + ".x", "sub-key");
    PublishData(uid, "two");
    ASSERT_TRUE(inbox.WaitFor(2));
    auto got = inbox.Got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], std::make_pair(uid, std::string("one")));
    EXPECT_EQ(got[1], std::make_pair(uid, std::string("two")));

    // The consumer is tagged data.<uid>: cancelling that tag removes the
    // queue's only consumer, and the queue goes with it.
    ASSERT_FALSE(broker::rabbit::Channel->Cancel("data." + uid));
    EXPECT_TRUE(Eventually([&] { return !Inspect(queue).has_value(); }));
}

TEST_F(Rabbit, DrawnQueueDisappearsWithItsConsumer) {
    const std::string uid = Uid();
    Inbox inbox;
    // An empty queue name makes the data source draw one for each uid. The caller does not learn
    // the name, so the test looks it up by the consumer tag.
    auto source = RabbitDataSource("", "data.");
    ASSERT_FALSE(source->Subscribe({uid}, inbox.Handler()).err);
    PublishData(uid, "m");
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.Got()[0].first, uid);

    // The management interface shows the consumer (tag data.<uid>) and its queue.
    std::string queue;
    ASSERT_TRUE(Eventually(
        [&] {
            // This lists the consumers of the whole broker; the random uid in the tag singles out
            // the right one.
            for (const auto& c : Api("GET", "/api/consumers")) {
                if (c.value("consumer_tag", "") == "data." + uid) {
                    queue = c["queue"].value("name", "");
                }
            }
            return !queue.empty();
        },
        30s));
    // regex_match compares the whole name: the word queue followed by exactly ten letters or
    // digits, fifteen characters together.
    EXPECT_TRUE(std::regex_match(queue, std::regex("queue[0-9a-zA-Z]{10}"))) << queue;
    // Shows that the queue exists before the withdrawal, so that its absence afterwards means
    // something.
    ASSERT_TRUE(Inspect(queue).has_value());

    ASSERT_FALSE(source->Withdraw(uid));
    EXPECT_TRUE(Eventually([&] { return !Inspect(queue).has_value(); }));
}

TEST_F(Rabbit, ManyUidsAreSubscribedEachWithItsOwnQueueUnderItsOwnUid) {
    const std::vector<std::string> uids = {Uid(), Uid(), Uid()};
    Inbox inbox;
    auto source = RabbitDataSource("", "data.");
    auto made = source->Subscribe(uids, inbox.Handler());
    EXPECT_FALSE(made.err);
    // The uids come back in the order they were passed in, which the comparison of the vectors
    // relies on.
    ASSERT_EQ(made.made, uids);
    // The body repeats the uid it was published for, so a delivery handed over under another uid
    // shows up as a mismatch in the loop below.
    for (const auto& uid : uids) PublishData(uid, uid);
    ASSERT_TRUE(inbox.WaitFor(uids.size()));
    for (const auto& [handledAs, body] : inbox.Got()) EXPECT_EQ(handledAs, body);
    for (const auto& uid : uids) EXPECT_FALSE(source->Withdraw(uid));
}

TEST_F(Rabbit, ABatchOfThousandsOfUidsIsInPlaceWhenTheCallReturns) {
    const std::string queue = SharedQueue();
    auto source = RabbitDataSource(queue, "data.");
    const auto uids = Uids(2000);  // several batches
    Inbox inbox;
    auto made = source->Subscribe(uids, inbox.Handler());
    ASSERT_FALSE(made.err) << made.err->text();
    ASSERT_EQ(made.made, uids);
    EXPECT_TRUE(made.failedUid.empty());
    // Asked once, without polling: all 2000 consumers have to be there at the moment Subscribe
    // returns, not some time later.
    auto st = Inspect(queue);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->consumers, uids.size());
    ExpectOneBindingAndConsumerPerUid(queue, uids);

    // The last uid belongs to the last batch, so its message shows that the end of the list is
    // live and not only the beginning.
    PublishData(uids.back(), "last");
    ASSERT_TRUE(inbox.WaitFor(1));
    EXPECT_EQ(inbox.Got()[0], std::make_pair(uids.back(), std::string("last")));

    // The queue is deleted with its last consumer, so the wait below succeeds only if each of the
    // 2000 withdrawals really removed one.
    for (const auto& uid : uids) ASSERT_FALSE(source->Withdraw(uid));
    EXPECT_TRUE(Eventually([&] { return !Inspect(queue).has_value(); }));
}

TEST_F(Rabbit, AFailedSubscriptionInABatchNamesItsUidAndKeepsTheOnesBefore) {
    struct Case {
        const char* name;
        bool subscribedBefore;  // the bad uid is subscribed already: its consumer tag is taken
        std::string badUid;
        std::string error;  // a part of the error text
        // Whether the channel is still usable after the failure, which decides what is checked at
        // the end of the loop.
        bool channelStays;
    };
    // The 300 characters with "data." in front make a key of 305 bytes, over the 255 that an AMQP
    // short string holds, and the channel survives that failure. In the second case the tag
    // data.<uid> is already in use on the channel, and the broker's refusal ends it.
    const Case cases[] = {
        {"routing key too long", false, std::string(300, 'x'), "routing key longer than 255 bytes",
         true},
        {"consumer tag in use", true, Uid(), "NOT_ALLOWED", false},
    };
    constexpr size_t kBad = 1100;  // not in the first batch
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new one for each case, as the second case loses it. PublishData below goes through it
        // too, because it stands in for the process-wide channel until the end of the iteration.
        OwnConnection own;
        auto source = RabbitDataSource(SharedQueue(), "data.");
        Inbox inbox;
        if (c.subscribedBefore) {
            // Takes the consumer tag, so that the same uid inside the batch runs into it.
            ASSERT_FALSE(source->Subscribe({c.badUid}, inbox.Handler()).err);
        }
        auto uids = Uids(1200);
        uids[kBad] = c.badUid;
        auto made = source->Subscribe(uids, inbox.Handler());
        ASSERT_TRUE(made.err.has_value());
        EXPECT_NE(made.err->text().find(c.error), std::string::npos) << made.err->text();
        EXPECT_EQ(made.failedUid, c.badUid);
        // The bad uid sits at index 1100, so exactly the uids at 0 to 1099 are reported as made;
        // the 99 after it are not.
        EXPECT_EQ(made.made, std::vector<std::string>(uids.begin(), uids.begin() + kBad));
        if (c.channelStays) {
            // The neighbour just before the bad uid still receives, so the subscriptions made
            // before the failure were kept and not rolled back.
            PublishData(uids[kBad - 1], "before");
            ASSERT_TRUE(inbox.WaitFor(1));
            EXPECT_EQ(inbox.Got()[0], std::make_pair(uids[kBad - 1], std::string("before")));
            EXPECT_EQ(own.lost.Size(), 0u);
        } else {
            // The loss is reported through the callback, possibly after Subscribe has returned, so
            // it is waited for. Its cause has to be the same text the caller got.
            ASSERT_TRUE(own.lost.WaitCount(1));
            EXPECT_EQ(own.lost.Items()[0], made.err->text());
        }
    }
}

TEST_F(Rabbit, SharedQueueHandsDeliveriesOverUnderTheUidOfTheirRoutingKey) {
    const std::string queue = SharedQueue();
    auto source = RabbitDataSource(queue, "data.");
    const std::string a = Uid(), b = Uid();
    Inbox inA, inB;
    // Each uid is subscribed with an inbox of its own, so that it can be seen which consumer took
    // a message.
    ASSERT_FALSE(source->Subscribe({a}, inA.Handler()).err);
    ASSERT_FALSE(source->Subscribe({b}, inB.Handler()).err);
    auto st = Inspect(queue);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->consumers, 2u);

    constexpr int kEach = 20;
    for (int i = 0; i < kEach; ++i) {
        PublishData(a, a);
        PublishData(b, b);
    }
    // Only the sum is fixed: the broker spreads the messages of the shared queue over both
    // consumers, so either inbox may hold messages of either uid.
    ASSERT_TRUE(Eventually([&] { return inA.Got().size() + inB.Got().size() == 2 * kEach; }));
    int forA = 0;
    for (auto* in : {&inA, &inB}) {
        for (const auto& [uid, body] : in->Got()) {
            EXPECT_EQ(uid, body);  // the routing key names the uid of the message
            forA += body == a;
        }
    }
    // With 40 messages in all and each one under its own uid, 20 for a leave 20 for b.
    EXPECT_EQ(forA, kEach);

    // The binding of a stays: its messages now reach b's consumer.
    ASSERT_FALSE(source->Withdraw(a));
    // Taken after the withdrawal, so that one more message in this inbox can only be the one
    // published next.
    const size_t before = inB.Got().size();
    PublishData(a, a);
    ASSERT_TRUE(inB.WaitFor(before + 1));
    EXPECT_EQ(inB.Got().back(), std::make_pair(a, a));

    ASSERT_FALSE(source->Withdraw(b));
    EXPECT_TRUE(Eventually([&] { return !Inspect(queue).has_value(); }));
}

TEST_F(Rabbit, TheConfiguredDataSourceTakesItsQueueAndRoutingKeyFromTheSettings) {
    // The broker hands a shared queue's deliveries to its consumers in turn:
    // published in runs of one uid, about half reach the other uid's consumer.
    const std::string queue = SharedQueue();
    auto& settings = base::config::Global();
    settings.SetDefault("rabbit.queue", {queue, std::nullopt});
    settings.SetDefault("rabbit.routingKey", {"data.cfg-", std::nullopt});
    // The source has to take its settings here: they are reset before Subscribe is called, so
    // reading them later would give the empty queue name and the plain prefix, and the messages
    // below would not arrive. The reset also keeps them away from other tests.
    auto source = ConfiguredDataSource(BrokerKind::Rabbit);
    settings.SetDefault("rabbit.queue", {"", std::nullopt});
    settings.SetDefault("rabbit.routingKey", {"data.", std::nullopt});
    const std::string a = Uid(), b = Uid();
    Inbox got;  // (uid, payload)
    auto made = source->Subscribe({a, b}, got.Handler());
    ASSERT_FALSE(made.err) << made.err->text();
    EXPECT_EQ(made.made, (std::vector<std::string>{a, b}));

    constexpr int kEach = 20;
    for (const auto& uid : {a, b}) {
        // The routing key becomes data.cfg-<uid>, while the body holds the bare uid. The two agree
        // in the handler only if the whole configured prefix is cut off, not just "data.".
        for (int i = 0; i < kEach; ++i) PublishData("cfg-" + uid, uid);
    }
    ASSERT_TRUE(got.WaitFor(2 * kEach));
    for (const auto& [uid, body] : got.Got()) EXPECT_EQ(uid, body);

    // Two consumers on the configured queue show that neither uid was given a drawn queue of its
    // own.
    EXPECT_EQ(Inspect(queue)->consumers, 2u);
    ASSERT_FALSE(source->Withdraw(a));
    ASSERT_FALSE(source->Withdraw(b));
    EXPECT_TRUE(Eventually([&] { return !Inspect(queue).has_value(); }));
}

TEST_F(Rabbit, PasswordWithAddressCharactersConnects) {
    const std::string user = "rf-" + base::text::GetRandomString(8);
    // Holds characters that separate the parts of an address or start an escape there, such as / ?
    // # @ : and %. Put unescaped into an address, they would change where the password ends.
    const std::string password = "p/a?s#s@w:o%rd";
    Api("PUT", "/api/users/" + user, R"({"password":")" + password + R"(","tags":""})");
    // A new user has no rights on a vhost, so without this step opening the connection would be
    // refused whatever the password.
    Api("PUT", "/api/permissions/%2F/" + user, R"({"configure":".*","write":".*","read":".*"})");

    auto p = Broker();
    p.username = user;
    p.password = password;
    auto c = broker::rabbit::AmqpConnection::Open(p);
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto ch = (*c)->OpenChannel();
    ASSERT_TRUE(ch.ok()) << ch.error().text();
    // Declaring an exchange that exists with the same properties succeeds, so this asks for a real
    // answer from the broker without changing anything.
    EXPECT_FALSE((*ch)->ExchangeDeclare(kDataExchange, "topic", true, false, false));

    // The counterpart: the broker does check the password, so the success above was not due to an
    // open door.
    p.password = "wrong";
    EXPECT_FALSE(broker::rabbit::AmqpConnection::Open(p).ok());
}

TEST_F(Rabbit, RefusedDeclarationClosesTheChannelAndEndsItsConsumers) {
    // A connection of its own, since the refusal below closes the channel it happens on.
    auto c = broker::rabbit::AmqpConnection::Open(Broker());
    ASSERT_TRUE(c.ok());
    auto ch = (*c)->OpenChannel();
    ASSERT_TRUE(ch.ok());
    const std::string q = "q-" + base::text::GetRandomString(8);
    auto name = (*ch)->QueueDeclare(q, false, true, false);
    ASSERT_TRUE(name.ok());
    Inbox inbox;
    ASSERT_FALSE((*ch)->Consume(*name, "t1", true, false, false, inbox.Handler()));

    // Only the first flag differs from the declaration above. A queue cannot be declared again
    // with other properties, and the broker answers with 406, PRECONDITION_FAILED.
    auto refused = (*ch)->QueueDeclare(q, true, true, false);  // other properties
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text().find("406"), std::string::npos) << refused.error().text();
    // The closed channel returns an error to the caller; the publication is neither dropped in
    // silence nor does it throw.
    auto after = (*ch)->Publish("", q, false, false, "text/plain", 1, "x");
    ASSERT_TRUE(after.has_value());
    EXPECT_NE(after->text().find("not open"), std::string::npos);
    // A refusal of this kind ends the channel alone. The connection stays open until it is closed
    // on purpose below.
    EXPECT_FALSE((*c)->IsClosed());
    EXPECT_FALSE((*c)->Close());
    EXPECT_TRUE((*c)->IsClosed());
}

TEST_F(Rabbit, DeliveriesOfOneConsumerArriveOneAtATimeInOrder) {
    const std::string uid = Uid();
    std::mutex m;
    std::vector<std::string> got;
    // Counts the handlers that have begun and not yet finished; guarded by the mutex, like the
    // other variables here.
    int running = 0;
    bool overlapped = false;
    auto source = RabbitDataSource("", "data.");
    ASSERT_FALSE(source
                     ->Subscribe({uid},
                                 [&](const std::string&, const std::string& body) {
                                     {
                                         std::lock_guard lock(m);
                                         // The count is raised and compared first and then or-ed
                                         // in, so one overlap keeps the flag set for the rest of
                                         // the test.
                                         overlapped |= ++running > 1;
                                     }
                                     // The mutex is free at this point, which gives a second
                                     // handler the chance to enter. Held throughout, it would
                                     // itself keep the handlers apart and hide an overlap.
                                     std::this_thread::yield();
                                     std::lock_guard lock(m);
                                     got.push_back(body);
                                     --running;
                                 })
                     .err);
    constexpr int kCount = 200;
    for (int i = 0; i < kCount; ++i) PublishData(uid, std::to_string(i));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(m);
        return got.size() == kCount;
    }));
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(got[i], std::to_string(i));
    EXPECT_FALSE(overlapped);
    ASSERT_FALSE(source->Withdraw(uid));
}

TEST_F(Rabbit, AFullConsumerBufferDropsCountsAndWarnsWithoutHoldingTheConnection) {
    rowferry::testing::LogCapture log;
    auto p = Broker();
    // Room for three waiting messages, small enough to overflow with the twenty published below.
    p.consumerBuffer = 3;
    auto c = broker::rabbit::AmqpConnection::Open(p);
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto ch = (*c)->OpenChannel();
    ASSERT_TRUE(ch.ok()) << ch.error().text();
    auto queue = (*ch)->QueueDeclare("q-" + base::text::GetRandomString(8), false, true, false);
    ASSERT_TRUE(queue.ok()) << queue.error().text();
    const std::string tag = "t-" + base::text::GetRandomString(8);
    std::promise<void> started, release;
    std::shared_future<void> gate = release.get_future().share();
    Inbox inbox;
    auto handler = inbox.Handler();
    ASSERT_FALSE(
        (*ch)->Consume(*queue, tag, true, false, false,
                       [&, gate, handler](const std::string& key, const std::string& body) {
                           // The first message holds its handler until the gate opens and tells
                           // the test that it has left the buffer.
                           if (body == "0") {
                               started.set_value();
                               gate.wait();
                           }
                           handler(key, body);
                       }));
    auto& drops = base::metrics::GetCounter(base::metrics::kBrokerDrops,
                                            {{base::metrics::kConsumerLabel, tag}});

    ASSERT_FALSE((*ch)->Publish("", *queue, false, false, "text/plain", 1, "0"));
    // The others must not be published before the first one has left the buffer. If it still took
    // one of the three places, only 1 and 2 would fit and 18 messages would be dropped.
    ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
    for (int i = 1; i <= 20; ++i) {
        ASSERT_FALSE((*ch)->Publish("", *queue, false, false, "text/plain", 1, std::to_string(i)));
    }
    // Three wait behind the stuck one, seventeen are dropped; the connection still answers.
    EXPECT_TRUE(Eventually([&] { return drops.Value() == 17; }, 10s)) << drops.Value();
    // The first drop is logged at once, hence the count of one.
    EXPECT_TRUE(
        log.WaitFor("broker consumer " + tag + " dropped 1 messages: its buffer of 3 is full"));
    // This call needs the broker's answer while the handler is still stuck, so it shows that the
    // thread reading the connection is not waiting for the consumer.
    EXPECT_FALSE((*ch)->Qos(1, 0, false));
    release.set_value();
    ASSERT_TRUE(inbox.WaitFor(4));
    EXPECT_FALSE((*c)->Close());
    const auto got = inbox.Got();
    ASSERT_EQ(got.size(), 4u);
    // The stuck message and the three behind it, 0 to 3 in order: a full buffer refuses the newest
    // messages and keeps the ones already waiting.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i].second, std::to_string(i));
    EXPECT_NE(base::metrics::RenderText().find("rowferry_broker_drops_total{consumer=\"" + tag +
                                               "\"} 17"),
              std::string::npos);
}

TEST_F(Rabbit, QuickConsumersRunOnTheIoThreadInArrivalOrderAndTooLongBodiesAreDropped) {
    auto c = broker::rabbit::AmqpConnection::Open(Broker());
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto ch = (*c)->OpenChannel();
    ASSERT_TRUE(ch.ok()) << ch.error().text();
    // What one consumer saw, with a mutex of its own, because the test thread reads the sizes
    // while deliveries still come in.
    struct Seen {
        std::mutex m;
        std::vector<std::string> bodies;
        std::set<std::thread::id> threads;
    };
    constexpr int kEach = 10000;
    Seen seen[2];
    std::string queues[2], tags[2];
    for (int i = 0; i < 2; ++i) {
        auto q = (*ch)->QueueDeclare("quick-" + base::text::GetRandomString(8), false, true, false);
        ASSERT_TRUE(q.ok()) << q.error().text();
        queues[i] = *q;
        tags[i] = "quick-" + base::text::GetRandomString(8);
        ASSERT_FALSE((*ch)->Consume(
            queues[i], tags[i], true, false, false,
            [&s = seen[i]](const std::string&, const std::string& body) {
                std::lock_guard lock(s.m);
                s.bodies.push_back(body);
                s.threads.insert(std::this_thread::get_id());
            },
            true));
    }
    // Only the first consumer's counter is needed, since the body that is too long goes to the
    // first queue.
    auto& oversized = base::metrics::GetCounter(base::metrics::kOversizedMessages,
                                                {{base::metrics::kConsumerLabel, tags[0]}});
    // A body of several frames, and one longer than the JSON limit in between.
    const std::string big(300 << 10, 'b');
    const std::string tooLong(base::json::kMaxJsonBytes + 1, 't');
    auto publish = [&](int i, const std::string& body) {
        ASSERT_FALSE((*ch)->Publish("", queues[i], false, false, "text/plain", 1, body));
    };
    std::vector<std::string> want[2];
    for (int n = 0; n < kEach; ++n) {
        for (int i = 0; i < 2; ++i) {
            publish(i, std::to_string(n));
            want[i].push_back(std::to_string(n));
        }
        // Halfway, the first queue gets the body that is too long, which is not put on the list of
        // expected ones, and then the big one, which is. The big body has to follow "5000"
        // directly, so the drop must neither disturb the order nor end the channel.
        if (n == kEach / 2) {
            publish(0, tooLong);
            publish(0, big);
            want[0].push_back(big);
        }
    }
    ASSERT_TRUE(Eventually(
        [&] {
            std::scoped_lock lock(seen[0].m, seen[1].m);
            // The first consumer expects 10001 bodies, its numbers and the big one; the second
            // expects 10000.
            return seen[0].bodies.size() == want[0].size() &&
                   seen[1].bodies.size() == want[1].size();
        },
        60s));
    EXPECT_FALSE((*c)->Close());
    for (int i = 0; i < 2; ++i) {
        std::lock_guard lock(seen[i].m);
        // Compared inside EXPECT_TRUE, so a failure does not print thousands of bodies.
        EXPECT_TRUE(seen[i].bodies == want[i]) << "consumer " << i;
    }
    EXPECT_EQ(oversized.Value(), 1u);
    // Every delivery was handled on one thread, the connection's, not the caller's.
    std::set<std::thread::id> threads = seen[0].threads;
    threads.insert(seen[1].threads.begin(), seen[1].threads.end());
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST_F(Rabbit, QuickHandlersThatTakeTheirTimeDoNotCostTheConnection) {
    // Deliveries that arrive in one read, whose handlers together take longer
    // than the broker waits for a sign of life (two heartbeat intervals of 10 s).
    rowferry::testing::Collector<std::string> lost;
    auto c = broker::rabbit::AmqpConnection::Open(
        Broker(), [&](const std::string& cause) { lost.Add(cause); });
    ASSERT_TRUE(c.ok()) << c.error().text();
    auto ch = (*c)->OpenChannel();
    ASSERT_TRUE(ch.ok()) << ch.error().text();
    auto queue = (*ch)->QueueDeclare("slow-" + base::text::GetRandomString(8), false, true, false);
    ASSERT_TRUE(queue.ok()) << queue.error().text();
    constexpr int kCount = 16;
    // Published before there is a consumer, so that all of them wait in the queue and reach the
    // client together.
    for (int i = 0; i < kCount; ++i) {
        ASSERT_FALSE((*ch)->Publish("", *queue, false, false, "text/plain", 1, std::to_string(i)));
    }
    Inbox inbox;
    auto handler = inbox.Handler();
    ASSERT_FALSE((*ch)->Consume(
        *queue, "slow-" + base::text::GetRandomString(8), true, false, false,
        [handler](const std::string& key, const std::string& body) {
            // Sixteen handlers of two seconds each, one after the other, take 32 seconds, against
            // the 20 seconds the broker waits.
            std::this_thread::sleep_for(2s);
            handler(key, body);
        },
        true));
    ASSERT_TRUE(inbox.WaitFor(kCount, 90s));
    // Needs an answer from the broker, so it shows that the connection still works and not merely
    // that no loss was reported.
    EXPECT_FALSE((*ch)->Qos(1, 0, false));
    // The text after the check is evaluated only when it fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(lost.Items().empty()) << lost.Items().front();
    EXPECT_FALSE((*c)->Close());
}

TEST_F(Rabbit, DeliveriesOfOneRoutingKeyKeepTheirOrderOnASharedQueue) {
    auto source = RabbitDataSource(SharedQueue(), "data.");
    const std::string a = Uid(), b = Uid();
    std::mutex m;
    std::map<std::string, std::vector<int>> seen;
    size_t total = 0;
    // Both consumers share this handler, and each may get messages of either key. The order is
    // therefore recorded by uid, across consumers, which is where two consumers running side by
    // side could mix it up.
    auto handler = [&](const std::string& uid, const std::string& body) {
        std::lock_guard lock(m);
        seen[uid].push_back(std::stoi(body));
        ++total;
    };
    ASSERT_FALSE(source->Subscribe({a}, handler).err);
    ASSERT_FALSE(source->Subscribe({b}, handler).err);
    constexpr int kEach = 300;
    for (int i = 0; i < kEach; ++i) {
        PublishData(a, std::to_string(i));
        PublishData(b, std::to_string(i));
    }
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(m);
        return total == 2 * kEach;
    }));
    for (const auto& uid : {a, b}) {
        // Read without the mutex: all 600 messages have been counted, so no handler writes any
        // more.
        const auto& order = seen[uid];
        ASSERT_EQ(order.size(), size_t{kEach});
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(order[i], i) << uid;
    }
    ASSERT_FALSE(source->Withdraw(a));
    ASSERT_FALSE(source->Withdraw(b));
}

}  // namespace
}  // namespace rowferry::broker
