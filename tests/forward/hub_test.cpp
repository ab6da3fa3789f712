/*
 * These tests drive a hub that offers each published message to the queue of every subscriber
 * whose filter accepts it. Without a parking area a full queue makes Publish wait up to the
 * timeout and then drop the message; with one, the message is parked, Publish returns at once, and
 * reading the queue moves parked messages in or drops those that have expired. Publish returns how
 * many subscribers missed the message, and Dropped keeps the running total. Closing or evicting
 * ends a queue only after its remaining messages are read, when Pop returns null.
 */
#include "forward/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock/manual_clock.h"

namespace rowferry::forward {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The number goes into Time and serves as the message's serial number, which the tests read back
// to check order and loss.
Message Msg(int64_t n, std::string uid = "A1") {
    auto m = std::make_shared<DataMessage>();
    m->Uid = std::move(uid);
    m->Time = n;
    return m;
}

// TryPop never waits, so this ends at the first moment the queue has nothing to give. Reading also
// lets parked messages move in, so with a parking area the result can be longer than the queue.
std::vector<int64_t> Drain(const Subscriber& sub) {
    std::vector<int64_t> out;
    while (auto m = sub->TryPop()) out.push_back(m->Time);
    return out;
}

// Messages 1 and 2 fill the stuck queue; 3, 4 and 5 each wait out the timeout and are dropped for
// it, which gives Dropped its 3. The other reader is emptied before each of these, so only message
// 5 is left for it at the end.
TEST(Publisher, SubscriberThatNeverReadsCostsTimeoutPerPublicationAndGetsNothingMore) {
    constexpr auto timeout = 50ms;
    Publisher p(timeout, 2);
    auto stuck = p.Subscribe();
    auto reader = p.Subscribe();
    p.Publish(Msg(1));
    p.Publish(Msg(2));  // fills the stuck queue

    for (int64_t n = 3; n <= 5; ++n) {
        auto start = Clock::now();
        // The other subscriber's queue is emptied first: only the stuck one can hold it up.
        Drain(reader);
        p.Publish(Msg(n));
        auto took = Clock::now() - start;
        EXPECT_GE(took, timeout);
        EXPECT_LT(took, timeout + 2s);  // sanity bound, not a speed target
    }
    EXPECT_EQ(Drain(stuck), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(Drain(reader), (std::vector<int64_t>{5}));
    EXPECT_EQ(p.Dropped(), 3u);
}

TEST(Publisher, ReadingSubscriberGetsEveryAcceptedMessageInOrder) {
    constexpr int64_t kCount = 2000;
    Publisher p(10s, 1);
    auto all = p.Subscribe();
    auto even = p.SubscribeTopic([](const DataMessage& m) { return m.Time % 2 == 0; });

    auto read = [](Subscriber sub) {
        // The lambda copies the subscriber, so the queue stays alive for as long as its reading
        // thread needs it.
        return std::async(std::launch::async, [sub] {
            std::vector<int64_t> got;
            while (auto m = sub->Pop()) got.push_back(m->Time);
            return got;
        });
    };
    auto gotAll = read(all);
    auto gotEven = read(even);
    for (int64_t n = 0; n < kCount; ++n) p.Publish(Msg(n));
    // Each reader loops until Pop returns null, which takes a closed queue. Without this call the
    // two get() calls below would never return; messages still queued at this point are read
    // first.
    p.Close();

    std::vector<int64_t> wantAll, wantEven;
    for (int64_t n = 0; n < kCount; ++n) {
        wantAll.push_back(n);
        if (n % 2 == 0) wantEven.push_back(n);
    }
    EXPECT_EQ(gotAll.get(), wantAll);
    EXPECT_EQ(gotEven.get(), wantEven);
    EXPECT_EQ(p.Dropped(), 0u);
}

TEST(Publisher, EverySubscriberReadsTheOnePublishedMessage) {
    // What a subscriber reads is read-only: it cannot change another's message.
    static_assert(
        std::is_same_v<decltype(std::declval<Queue&>().Pop()), std::shared_ptr<const DataMessage>>);
    // The same promises are checked on both ways through the hub, with waiting publishers (0) and
    // with a parking area (10).
    for (const size_t parking : {0, 10}) {
        Publisher p(1h, 2, parking);
        auto a = p.Subscribe();
        auto b = p.SubscribeTopic([](const DataMessage& m) { return m.Uid == "A1"; });
        auto c = p.SubscribeTopic([](const DataMessage& m) { return m.Uid == "B2"; });
        auto sent = std::make_shared<DataMessage>();
        sent->Uid = "A1";
        sent->Fields["t1"] = 3;
        // Moving the pointer leaves no second owner in sent. The count of 3 at the end can thus be
        // exact, and it also shows that neither the hub nor the emptied queues hold on to the
        // message.
        const Message published = std::move(sent);
        EXPECT_EQ(p.Publish(published), 0u);
        auto fromA = a->TryPop(), fromB = b->TryPop();
        ASSERT_TRUE(fromA && fromB);
        EXPECT_EQ(fromA.get(), published.get()) << "no copy per subscriber";
        EXPECT_EQ(fromB.get(), published.get());
        EXPECT_EQ(fromA->Fields.at("t1"), 3);
        EXPECT_FALSE(c->TryPop()) << "a filter that rejects it gets nothing";
        EXPECT_EQ(published.use_count(), 3) << "held by the sender and the two readers";
    }
}

TEST(Publisher, AFilterSharedBySubscriptionsIsAskedOncePerPublication) {
    Publisher p(1h, 10, 10);
    int asked = 0;
    auto onlyA1 = std::make_shared<const TopicFunc>([&](const DataMessage& m) {
        ++asked;
        return m.Uid == "A1";
    });
    std::vector<Subscriber> subs;
    // Sharing goes by the one filter object all three subscriptions point to. Two publications ask
    // it twice, where separate filters would be asked six times.
    for (int i = 0; i < 3; ++i) subs.push_back(p.SubscribeShared(onlyA1));
    // A null filter accepts every message.
    auto all = p.SubscribeShared(nullptr);
    p.Publish(Msg(1, "A1"));
    p.Publish(Msg(2, "B2"));
    EXPECT_EQ(asked, 2);
    for (const auto& sub : subs) EXPECT_EQ(Drain(sub), (std::vector<int64_t>{1}));
    EXPECT_EQ(Drain(all), (std::vector<int64_t>{1, 2}));
}

TEST(Publisher, FilterThatRejectsCostsNoWaiting) {
    Publisher p(1h, 1);
    std::atomic<int> calls{0};
    auto sub = p.SubscribeTopic([&](const DataMessage& m) {
        ++calls;
        return m.Uid == "A1";
    });
    p.Publish(Msg(1, "A1"));  // fills the queue
    // Were the full queue waited on, a single publication would take an hour.
    for (int64_t n = 2; n < 100; ++n) p.Publish(Msg(n, "B2"));
    // The filter is asked once for each of the messages 1 to 99, full queue or not, because it
    // decides before the hub looks for room.
    EXPECT_EQ(calls.load(), 99);
    EXPECT_EQ(Drain(sub), (std::vector<int64_t>{1}));
    EXPECT_EQ(p.Dropped(), 0u);
}

TEST(Publisher, CloseDuringWaitingPublicationReturnsAfterThatWait) {
    constexpr auto timeout = 200ms;
    Publisher p(timeout, 1);
    std::promise<Clock::time_point> inside;
    auto sub =
        p.SubscribeTopic([&, once = std::make_shared<std::once_flag>()](const DataMessage& m) {
            // The filter runs inside Publish, so this marks the moment the second publication is
            // under way. A promise can be set only once, hence the flag; a once_flag cannot be
            // copied, so the filter holds it through a shared pointer.
            if (m.Time == 2) std::call_once(*once, [&] { inside.set_value(Clock::now()); });
            return true;
        });
    p.Publish(Msg(1));  // fills the queue
    auto publishing = std::async(std::launch::async, [&] { p.Publish(Msg(2)); });

    auto started = inside.get_future().get();  // the publication holds the hub now
    p.Close();
    EXPECT_GE(Clock::now() - started, timeout);
    // The publication must have ended before the results are checked, since message 2 counts as
    // dropped only when its wait is over.
    publishing.get();

    auto first = sub->Pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Time, 1);
    EXPECT_FALSE(sub->Pop());
    EXPECT_EQ(p.Dropped(), 1u);
}

TEST(Publisher, ClosedQueueStillYieldsQueuedMessagesThenEnds) {
    Publisher p(0ms, 3);
    auto sub = p.Subscribe();
    p.Publish(Msg(1));
    p.Publish(Msg(2));
    p.Close();
    EXPECT_TRUE(sub->Closed());
    EXPECT_EQ(sub->Pop()->Time, 1);
    EXPECT_EQ(sub->Pop()->Time, 2);
    EXPECT_FALSE(sub->Pop());

    // The hub lives on: new subscriptions receive, evicting twice is harmless.
    auto next = p.Subscribe();
    p.Publish(Msg(3));
    // Eviction closes the queue but keeps what is in it, so message 3 can still be read before the
    // end shows.
    p.Evict(next);
    p.Evict(next);
    p.Evict(sub);
    EXPECT_EQ(next->Pop()->Time, 3);
    EXPECT_FALSE(next->Pop());
}

TEST(Publisher, ZeroBufferHandsOverToAWaitingReader) {
    Publisher p(10s, 0);
    auto sub = p.Subscribe();
    auto got = std::async(std::launch::async, [&] { return sub->Pop(); });
    // With no buffer a message can pass only to a reader that is already in Pop. The publication
    // may well get here before the other thread has started, and the long timeout covers that gap.
    p.Publish(Msg(7));
    EXPECT_EQ(got.get()->Time, 7);
}

TEST(Publisher, PopEndsOnStopRequest) {
    Publisher p(0ms, 1);
    auto sub = p.Subscribe();
    std::stop_source stop;
    auto got = std::async(std::launch::async, [&] { return sub->Pop(stop.get_token()); });
    // The request may come before or during the wait in Pop, and both must end it. The queue is
    // empty and open, so nothing else would.
    stop.request_stop();
    EXPECT_FALSE(got.get());
}

TEST(Publisher, ParkingKeepsOrderAndNeverHoldsThePublisher) {
    // A queue of one with a long wait: a publisher that waited itself would
    // hang here for an hour; parked messages follow in order as room frees.
    Publisher p(1h, 1, 100);
    size_t reported = 0;
    auto sub = p.SubscribeTopic(nullptr, [&](size_t n) { reported += n; });
    auto other = p.Subscribe();
    // Message 1 takes the single place and 2 to 5 are parked, in both queues. Parked messages are
    // not missed, so each call returns 0.
    for (int64_t n = 1; n <= 5; ++n) EXPECT_EQ(p.Publish(Msg(n)), 0u);
    EXPECT_EQ(Drain(other), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(Drain(sub), (std::vector<int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(p.Dropped(), 0u);
    EXPECT_EQ(reported, 0u);
}

TEST(Publisher, ParkedMessagesTimeOutAndOverflowIsDroppedAtOnce) {
    Publisher p(1ms, 2, 10);
    size_t reported = 0;
    auto stuck = p.SubscribeTopic(nullptr, [&](size_t n) { reported += n; });
    size_t missed = 0;
    for (int64_t n = 1; n <= 50; ++n) missed += p.Publish(Msg(n));
    EXPECT_EQ(missed, 38u);  // 2 queued, 10 parked, the rest over the parking bound
    // Past the deadline the parked ten are dropped when the queue is next read.
    const auto deadline = Clock::now() + 2ms;
    while (Clock::now() < deadline) std::this_thread::yield();
    // Only parked messages expire; the two already queued stay readable. The total is therefore
    // the 38 refused at once plus the 10 that timed out, and the callback hears of both kinds.
    EXPECT_EQ(Drain(stuck), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(p.Dropped(), 48u);
    EXPECT_EQ(reported, 48u);
}

TEST(Publisher, ParkedMessagesLiveUntilTheHubsClockPassesTheirDeadline) {
    auto clock = std::make_shared<base::clock::ManualClock>(base::clock::Clock::WallTime(1000s));
    Publisher p(10s, 1, 10, clock);
    auto sub = p.Subscribe();
    p.Publish(Msg(1));  // queued
    p.Publish(Msg(2));  // parked until 10 s from now
    clock->Advance(5s);
    p.Publish(Msg(3));  // parked until 15 s from the start
    clock->Advance(5s);
    EXPECT_EQ(Drain(sub), (std::vector<int64_t>{1, 2, 3}))
        << "at its deadline a message still moves in";
    // The clock stands at 10 s from the start and the queue is empty, so 4 is queued and 5 is
    // parked until 20 s. The clock then moves one nanosecond past that.
    p.Publish(Msg(4));
    p.Publish(Msg(5));
    clock->Advance(10s + 1ns);
    EXPECT_EQ(Drain(sub), (std::vector<int64_t>{4})) << "past it the parked one is dropped";
    EXPECT_EQ(p.Dropped(), 1u);
}

TEST(Publisher, EachQueueKeepsToItsByteBudgetQueuedAndParkedTogether) {
    // Messages of one size; the budget takes three of them.
    auto sized = [](int64_t n) {
        auto m = std::make_shared<DataMessage>(*Msg(n));
        m->Fields["blob"] = std::string(1000, 'x');
        return Message(m);
    };
    // The size is measured rather than written out, so the budget stays at exactly three messages
    // if the way of counting bytes changes. All messages here weigh the same, as they differ only
    // in Time.
    const size_t each = MessageBytes(*sized(1));
    EXPECT_GT(each, 1000u);
    Publisher p(1h, 2, 100, base::clock::System(), 3 * each);
    size_t reported = 0;
    auto sub = p.SubscribeTopic(nullptr, [&](size_t n) { reported += n; });
    size_t missed = 0;
    // The parking area has room for 100, so only the bytes can stop messages 4 to 6. They are
    // refused at once; waiting for room would take an hour.
    for (int64_t n = 1; n <= 6; ++n) missed += p.Publish(sized(n));
    EXPECT_EQ(missed, 3u) << "two queued and one parked fill the budget";
    EXPECT_EQ(reported, 3u);
    EXPECT_EQ(Drain(sub), (std::vector<int64_t>{1, 2, 3}));
    // What was read frees its bytes.
    for (int64_t n = 7; n <= 9; ++n) EXPECT_EQ(p.Publish(sized(n)), 0u);
    EXPECT_EQ(Drain(sub), (std::vector<int64_t>{7, 8, 9}));

    // One message larger than the whole budget still passes an empty queue.
    Publisher small(1h, 2, 100, base::clock::System(), 10);
    auto only = small.Subscribe();
    // The first message exceeds the budget of 10 bytes but finds the queue empty and is let in,
    // since it could otherwise never pass. The second finds it occupied and is missed.
    EXPECT_EQ(small.Publish(sized(1)), 0u);
    EXPECT_EQ(small.Publish(sized(2)), 1u);
    EXPECT_EQ(Drain(only), (std::vector<int64_t>{1}));
}

TEST(Publisher, DiscardEmptiesQueueAndParkingArea) {
    Publisher p(1h, 1, 10);
    auto sub = p.Subscribe();
    for (int64_t n = 1; n <= 4; ++n) p.Publish(Msg(n));
    // One queued and three parked messages make the 4.
    EXPECT_EQ(sub->Discard(), 4u);
    EXPECT_FALSE(sub->TryPop());
}

TEST(Publisher, TheDepthGaugeFollowsQueuedAndParkedMessages) {
    auto clock = std::make_shared<base::clock::ManualClock>(base::clock::Clock::WallTime(1000s));
    Publisher p(10s, 2, 10, clock);
    base::metrics::Gauge depth;
    auto sub = p.SubscribeTopic(nullptr, nullptr, &depth);
    for (int64_t n = 1; n <= 5; ++n) p.Publish(Msg(n));  // 2 queued, 3 parked
    EXPECT_EQ(depth.Value(), 5);
    // This read takes message 1 and moves 3 into the queue, leaving 2 and 3 queued and 4 and 5
    // parked. The read after the clock moves takes 2 and drops the parked pair, so only 3 remains.
    ASSERT_TRUE(sub->TryPop());  // a parked one moves in
    EXPECT_EQ(depth.Value(), 4);
    clock->Advance(10s + 1ns);  // the parked ones time out at the next read
    ASSERT_TRUE(sub->TryPop());
    EXPECT_EQ(depth.Value(), 1);
    p.Publish(Msg(6));
    EXPECT_EQ(depth.Value(), 2);
    EXPECT_EQ(sub->Discard(), 2u);
    EXPECT_EQ(depth.Value(), 0);
}

// No message counts are checked, as timing decides them. The test asks that publishing,
// subscribing, evicting and reading at once neither hang nor crash, and that a queue is closed by
// the time Evict returns.
TEST(Publisher, ConcurrentPublishersSubscribersAndEvictions) {
    Publisher p(1ms, 4);
    std::atomic<bool> done{false};
    std::vector<std::jthread> publishers;
    for (int t = 0; t < 3; ++t) {
        publishers.emplace_back([&, t] {
            for (int64_t n = 0; n < 300; ++n) p.Publish(Msg(n, t % 2 ? "A1" : "B2"));
        });
    }
    std::jthread churn([&] {
        while (!done) {
            auto sub = p.SubscribeTopic([](const DataMessage& m) { return m.Uid == "A1"; });
            while (sub->TryPop()) {
            }
            p.Evict(sub);
            EXPECT_TRUE(sub->Closed());
        }
    });
    auto reader = p.Subscribe();
    std::jthread reading([&](std::stop_token stop) {
        while (reader->Pop(stop)) {
        }
    });
    // Destroying a jthread joins it, so all publications are over after this line. The churning
    // thread is stopped next, and the hub is closed before the reader is joined: join alone sends
    // no stop request, and the reader would wait in Pop for good.
    publishers.clear();
    done = true;
    churn.join();
    p.Close();
    reading.join();
    SUCCEED();
}

}  // namespace
}  // namespace rowferry::forward
