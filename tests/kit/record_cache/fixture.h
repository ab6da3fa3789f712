// Record caches over in-memory sources: a key-value map standing in for the
// key-value store and the captured handler of the refresh subscription.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/config/config.h"
#include "base/logger/logger.h"
#include "kit/record_cache/record_cache.h"
#include "support/process.h"

namespace rowferry::kit::record_cache::testing {

using nlohmann::json;

class MemorySources {
  public:
    void Set(const std::string& key, const json& doc) { SetText(key, doc.dump()); }
    void SetText(const std::string& key, const std::string& text) {
        std::lock_guard lock(mu_);
        values_[key] = text;
    }
    void Del(const std::string& key) {
        std::lock_guard lock(mu_);
        values_.erase(key);
    }
    void SetDown(bool down) {
        std::lock_guard lock(mu_);
        down_ = down;
    }
    // Runs `hook` with the key at the start of every read of the store.
    void OnGet(std::function<void(const std::string&)> hook) {
        std::lock_guard lock(mu_);
        onGet_ = std::move(hook);
    }
    // Publishes `payload` on the refresh topic without waiting for the reload.
    void Send(const std::string& payload) { handler_("config_cache_channel", payload); }
    // Publishes `payload` on the refresh topic and waits for the reload.
    void Notify(const std::string& payload) {
        Send(payload);
        kit::record_cache::Wait();
    }

    Sources Make(Status subscribeResult = std::nullopt) {
        return Sources{
            [this](const std::string& key) -> Result<std::optional<std::string>> {
                std::function<void(const std::string&)> hook;
                {
                    std::lock_guard lock(mu_);
                    hook = onGet_;
                }
                if (hook) hook(key);
                std::lock_guard lock(mu_);
                if (down_) return Error{"dial tcp: connection refused"};
                auto it = values_.find(key);
                if (it == values_.end()) return std::optional<std::string>();
                return std::optional<std::string>(it->second);
            },
            [this, subscribeResult](const std::string& topic, int qos, auto handler) -> Status {
                topic_ = topic;
                qos_ = qos;
                handler_ = std::move(handler);
                return subscribeResult;
            }};
    }

    std::string topic_;
    int qos_ = -1;

  private:
    std::mutex mu_;  // guards values_, down_ and onGet_
    std::map<std::string, std::string> values_;
    bool down_ = false;
    std::function<void(const std::string&)> onGet_;
    std::function<void(const std::string&, const std::string&)> handler_;
};

// Log lines go to a file in a temporary folder, at debug level.
class LogFile {
  public:
    LogFile() {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        base::config::Global().SetDefault("log.level", {"debug", std::nullopt});
        base::config::Global().SetDefault("log.file", {"test.log", std::nullopt});
        base::logger::Init();
    }
    ~LogFile() { std::filesystem::current_path(previous_); }

    std::string Text() const { return rowferry::testing::ReadFile(dir_.path() / "logs/test.log"); }
    bool Has(const std::string& part) const { return Text().find(part) != std::string::npos; }

  private:
    rowferry::testing::TempDir dir_;
    std::filesystem::path previous_;
};

// The log file of the test program.
inline LogFile& Log() {
    static LogFile file;
    return file;
}

}  // namespace rowferry::kit::record_cache::testing
