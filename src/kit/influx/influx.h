#pragma once
// InfluxDB 1.x clients: HTTP (write and query, platform/http_exchange.h), and UDP
// (write).
// Points travel in line protocol.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace rowferry::kit::influx {

using FieldValue = std::variant<double, int64_t, bool, std::string>;

struct Point {
    std::string measurement;
    std::map<std::string, std::string> tags;
    std::map<std::string, FieldValue> fields;
    std::optional<std::chrono::system_clock::time_point> time;

    // The point in line protocol (without line end), its time in `precision`
    // units ("ns", "u", "ms", "s", "m", "h"); an error for a point the server
    // would refuse (no fields, a NaN or infinite float, an empty name).
    Result<std::string> Line(const std::string& precision = "ns") const;
};

struct BatchPoints {
    std::string database;
    std::string retentionPolicy;
    std::string precision = "ns";
    std::vector<Point> points;
};

struct HTTPConfig {
    std::string addr;  // "http://host:port"
    std::string username;
    std::string password;
    std::chrono::milliseconds timeout{0};  // 0: none for the whole exchange (see HTTPRequest)
};

class HTTP {
  public:
    // Checks the address; sends nothing.
    static Result<std::unique_ptr<HTTP>> New(HTTPConfig config);

    Status Write(const BatchPoints& batch);
    // Runs an InfluxQL command; the answer's JSON, or the error it reports.
    Result<nlohmann::json> Query(const std::string& command, const std::string& database);
    Status Close();

    const std::string& addr() const { return config_.addr; }

  private:
    explicit HTTP(HTTPConfig config) : config_(std::move(config)) {}
    struct Answer {
        long status = 0;
        std::string body;
    };
    Result<Answer> post(const std::string& pathAndQuery, const std::string& body);

    HTTPConfig config_;
};

struct UDPConfig {
    std::string addr;  // "host:port", an IPv6 host in brackets
    size_t payloadSize = 512;
};

class UDP {
  public:
    // Resolves the address and makes a connected datagram socket.
    static Result<std::unique_ptr<UDP>> New(UDPConfig config);
    ~UDP();
    UDP(const UDP&) = delete;
    UDP& operator=(const UDP&) = delete;

    // Sends the points as datagrams of at most payloadSize bytes each (a longer
    // point goes alone).
    Status Write(const BatchPoints& batch);
    Status Close();

  private:
    UDP(UDPConfig config, int fd) : config_(std::move(config)), fd_(fd) {}
    Status send(const std::string& payload);

    UDPConfig config_;
    int fd_ = -1;
};

// Process-wide clients, set by Init when `influx.enable` is true; `UDPClient`
// only when `influx.mode` is exactly "udp".
inline std::unique_ptr<HTTP> Client;
inline std::unique_ptr<UDP> UDPClient;
inline std::string DB;
inline std::string Mode;

void Init();
void Close();

}  // namespace rowferry::kit::influx
