// The gateway engine over a broker and a clock of the test's own: subscribe,
// deliver, withdraw and batch ticks without a server and without sleeping.
#include "forward/engine.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "base/clock/manual_clock.h"
#include "support/collector.h"
#include "support/log_capture.h"

namespace rowferry::forward {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using rowferry::testing::LogCapture;

// A broker that keeps its subscriptions in memory; the test delivers by hand.
class FakeBroker final : public broker::DataSource {
  public:
    broker::UidsSubscribed Subscribe(const std::vector<std::string>& uids,
                                     DataHandler handler) override {
        std::lock_guard lock(mu_);
        handler_ = std::move(handler);
        broker::UidsSubscribed out;
        for (const auto& uid : uids) {
            if (refused.count(uid) == 0) {
                subscribed_.insert(uid);
                out.made.push_back(uid);
            } else if (out.failedUid.empty()) {
                out.failedUid = uid;
                out.err = Fail("refused");
            }
        }
        return out;
    }

    Status Withdraw(const std::string& uid) override {
        std::lock_guard lock(mu_);
        subscribed_.erase(uid);
        withdrawn_.insert(uid);
        cv_.notify_all();
        if (failsWithdrawal.count(uid) > 0) return Fail("gone");
        return std::nullopt;
    }

    // Hands `payload` to the engine as the broker's delivery for `uid`.
    void Deliver(const std::string& uid, const Json& payload) {
        DataHandler handler;
        {
            std::lock_guard lock(mu_);
            ASSERT_EQ(subscribed_.count(uid), 1u) << uid << " is not subscribed";
            handler = handler_;
        }
        handler(uid, payload.dump());
    }

    std::set<std::string> Subscribed() {
        std::lock_guard lock(mu_);
        return subscribed_;
    }

    // Waits until `uids` are withdrawn (at most 10 s); returns every uid withdrawn.
    std::set<std::string> WaitWithdrawn(const std::set<std::string>& uids) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 10s, [&] {
            return std::includes(withdrawn_.begin(), withdrawn_.end(), uids.begin(), uids.end());
        });
        return withdrawn_;
    }

    std::set<std::string> refused;          // uids whose subscription fails
    std::set<std::string> failsWithdrawal;  // uids whose withdrawal fails

  private:
    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    DataHandler handler_;
    std::set<std::string> subscribed_;
    std::set<std::string> withdrawn_;
};

class Received : public rowferry::testing::Collector<std::string> {
  public:
    DataHandlerFunc Handler() {
        return [this](const std::string& data) { Add(data); };
    }
};

class EngineOverFakes : public ::testing::Test {
  protected:
    // 1000.5 s after the epoch: the first tick of a 1 s job comes at 1001 s.
    std::shared_ptr<base::clock::ManualClock> clock =
        std::make_shared<base::clock::ManualClock>(base::clock::Clock::WallTime(1000s + 500ms));
    std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
    Engine engine{platform::NewClient(clock), 100ms, 10, clock, broker};
};

TEST_F(EngineOverFakes, DeliveriesCarryTheBrokersUidAndReachOnlyTheRecordsOfIt) {
    LogCapture log(base::logger::Level::Warning);
    std::stop_source pass;
    Received first, second;
    engine.GatewayReceiveData(pass.get_token(), {"u1"}, "g1", "", "realData", 0, first.Handler());
    engine.GatewayReceiveData(pass.get_token(), {"u2"}, "g2", "", "realData", 0, second.Handler());
    ASSERT_FALSE(engine.ReceiveMQ(pass.get_token(), {"u1", "u2"}));
    EXPECT_EQ(broker->Subscribed(), (std::set<std::string>{"u1", "u2"}));

    broker->Deliver("u1", "not a message");
    EXPECT_TRUE(log.WaitFor("接收采集数据格式转换错误:")) << log.Text();
    broker->Deliver("u2", {{"uid", "u2"}, {"fields", {{"t1", 1}}}, {"time", 5}});
    ASSERT_TRUE(second.WaitCount(1));
    broker->Deliver("u1", {{"uid", "someone-else"}, {"fields", {{"t1", 12.5}}}, {"time", 7}});
    ASSERT_TRUE(first.WaitCount(1));

    auto got = Json::parse(first.Items()[0]);
    EXPECT_EQ(got["uid"], "u1") << "the uid the broker delivered under";
    EXPECT_EQ(got["fields"]["t1"], 12.5);
    EXPECT_EQ(got["time"], 7);
    EXPECT_EQ(second.Size(), 1u) << "the other asset's message never reaches this record";
    pass.request_stop();
}

TEST_F(EngineOverFakes, CancellingThePassWithdrawsWhatWasMadeAndLogsEachUid) {
    LogCapture log(base::logger::Level::Info);
    broker->refused = {"bad"};
    broker->failsWithdrawal = {"u3"};
    std::stop_source pass;
    auto err = engine.ReceiveMQ(pass.get_token(), {"u1", "bad", "u3"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "订阅节点 bad 数据错误:refused");
    EXPECT_EQ(broker->Subscribed(), (std::set<std::string>{"u1", "u3"}));

    pass.request_stop();
    EXPECT_EQ(broker->WaitWithdrawn({"u1", "u3"}), (std::set<std::string>{"u1", "u3"}));
    EXPECT_TRUE(log.WaitFor("取消 u3 订阅错误:gone")) << log.Text();
    // A new pass starts once the cancelled one has withdrawn.
    ASSERT_FALSE(engine.ReceiveMQ(std::stop_source().get_token(), {}));
    EXPECT_EQ(log.Count("取消订阅, u1"), 1u) << log.Text();
    EXPECT_EQ(log.Count("取消订阅, u3"), 1u) << log.Text();
    EXPECT_TRUE(broker->Subscribed().empty());
}

TEST_F(EngineOverFakes, BatchTicksFollowTheClockAndHandOverTheLatestValuesOnce) {
    std::stop_source pass;
    Received ticks;
    engine.GatewayReceiveData(pass.get_token(), {"u1"}, "batch", "", "", 1, ticks.Handler());
    ASSERT_FALSE(engine.ReceiveMQ(pass.get_token(), {"u1"}));
    EXPECT_EQ(ticks.Size(), 0u) << "no tick before the clock moves";

    clock->Advance(500ms);  // 1001 s: the first tick of the 1 s job
    ASSERT_TRUE(ticks.WaitCount(1));
    EXPECT_EQ(ticks.Items()[0], "[]") << "an empty cache still hands over";

    broker->Deliver("u1", {{"fields", {{"t1", 1}, {"t2", "x"}}}, {"time", 1700000000123}});
    broker->Deliver("u1", {{"fields", {{"t1", 2}}}});  // undated: the clock's time
    // The record's loop caches on a thread of its own, which may not even have
    // started yet, and a tick may come between the two messages: tick until the
    // last value shows (for at most 10 s), and lay the hand-overs over each
    // other in order.
    std::map<std::string, Json> byTag;
    std::map<std::string, size_t> times;  // how often each data point was handed over
    std::vector<int64_t> shown{base::clock::UnixMillis(*clock) /
                               10};  // the clock's times, in 10 ms
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Ends with the latest value of t1.
    for (size_t n = 2; !(byTag.count("t1") && byTag["t1"]["value"] == 2); ++n) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the values never showed";
        clock->Advance(1s);
        shown.push_back(base::clock::UnixMillis(*clock) / 10);
        ASSERT_TRUE(ticks.WaitCount(n));
        for (auto& item : Json::parse(ticks.Items()[n - 1])) {
            ++times[item["tagId"]];
            byTag[item["tagId"]] = item;
        }
    }
    EXPECT_EQ(byTag["t1"]["uid"], "u1");
    EXPECT_NE(std::find(shown.begin(), shown.end(), byTag["t1"]["time"].get<int64_t>()),
              shown.end())
        << "an undated message has the clock's time, in 10 ms: " << byTag["t1"];
    EXPECT_EQ(byTag["t2"]["value"], "x");
    EXPECT_EQ(byTag["t2"]["time"], 170000000012) << "10-millisecond units";
    EXPECT_EQ(times["t2"], 1u) << "a value is handed over once";
    EXPECT_LE(times["t1"], 2u);

    const size_t handed = ticks.Size();
    clock->Advance(1s);
    ASSERT_TRUE(ticks.WaitCount(handed + 1));
    EXPECT_EQ(ticks.Items()[handed], "[]") << "handed over once";

    pass.request_stop();
    EXPECT_EQ(broker->WaitWithdrawn({"u1"}), (std::set<std::string>{"u1"}));
}

}  // namespace
}  // namespace rowferry::forward
