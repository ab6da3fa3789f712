#pragma once
// A broker of realtime data that keeps its subscriptions in memory, for tests
// of the engine and the supervisor without a server: the test delivers by
// hand, and may refuse subscriptions or fail withdrawals of chosen uids.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "broker/data_source.h"

namespace rowferry::testing {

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
        ++subscriptions_;
        cv_.notify_all();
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

    // Hands `payload` to the subscriber as the broker's delivery for `uid`;
    // false (and nothing delivered) when `uid` is not subscribed.
    [[nodiscard]] bool DeliverText(const std::string& uid, const std::string& payload) {
        DataHandler handler;
        {
            std::lock_guard lock(mu_);
            if (subscribed_.count(uid) == 0) return false;
            handler = handler_;
        }
        handler(uid, payload);
        return true;
    }
    // The same with the JSON text of `message`.
    [[nodiscard]] bool Deliver(const std::string& uid, const nlohmann::json& message) {
        return DeliverText(uid, message.dump());
    }

    std::set<std::string> Subscribed() {
        std::lock_guard lock(mu_);
        return subscribed_;
    }

    // Waits until exactly `uids` are subscribed, by at least `calls` calls of
    // Subscribe (at most 10 s); returns what is subscribed.
    std::set<std::string> WaitSubscribed(const std::set<std::string>& uids, size_t calls = 1) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10),
                     [&] { return subscribed_ == uids && subscriptions_ >= calls; });
        return subscribed_;
    }

    // Waits until `uids` are withdrawn (at most 10 s); returns every uid withdrawn.
    std::set<std::string> WaitWithdrawn(const std::set<std::string>& uids) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::includes(withdrawn_.begin(), withdrawn_.end(), uids.begin(), uids.end());
        });
        return withdrawn_;
    }

    // Set before the first subscription.
    std::set<std::string> refused;          // uids whose subscription fails
    std::set<std::string> failsWithdrawal;  // uids whose withdrawal fails

  private:
    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    DataHandler handler_;
    std::set<std::string> subscribed_;
    std::set<std::string> withdrawn_;
    size_t subscriptions_ = 0;  // calls of Subscribe
};

}  // namespace rowferry::testing
