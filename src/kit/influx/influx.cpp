#include "kit/influx/influx.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/config/config.h"
#include "base/json/parse_json.h"
#include "base/logger/logger.h"
#include "base/text.h"
#include "platform/http_exchange.h"
#include "platform/url.h"

namespace rowferry::kit::influx {
namespace {

void Escape(std::string& out, const std::string& text, const char* special) {
    for (char c : text) {
        if (std::strchr(special, c) != nullptr) out += '\\';
        out += c;
    }
}

Status AppendField(std::string& out, const FieldValue& value) {
    if (const auto* f = std::get_if<double>(&value)) {
        if (!std::isfinite(*f)) return Fail("influx: field value is NaN or infinite");
        char buf[64];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *f, std::chars_format::fixed);
        if (ec != std::errc()) return Fail("influx: field value out of range");
        out.append(buf, end);
    } else if (const auto* i = std::get_if<int64_t>(&value)) {
        out += std::to_string(*i);
        out += 'i';
    } else if (const auto* b = std::get_if<bool>(&value)) {
        out += *b ? "true" : "false";
    } else {
        out += '"';
        Escape(out, std::get<std::string>(value), "\"\\");
        out += '"';
    }
    return std::nullopt;
}

Result<int64_t> InPrecision(std::chrono::system_clock::time_point t, const std::string& p) {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    static const std::map<std::string, int64_t> kUnit{
        {"ns", 1},         {"n", 1},           {"u", 1000},         {"ms", 1000000},
        {"s", 1000000000}, {"m", 60000000000}, {"h", 3600000000000}};
    auto it = kUnit.find(p.empty() ? "ns" : p);
    if (it == kUnit.end()) return Error{"influx: unknown precision " + p};
    return ns / it->second;
}

// The server's "error" member, or the body itself.
std::string ServerError(const std::string& body) {
    auto j = base::json::ParseJson(body);
    if (j && j->is_object() && j->contains("error") && (*j)["error"].is_string()) {
        return (*j)["error"].get<std::string>();
    }
    return body;
}

}  // namespace

Result<std::string> Point::Line(const std::string& precision) const {
    if (measurement.empty()) return Error{"influx: point without measurement"};
    if (fields.empty()) return Error{"influx: point without fields"};
    std::string out;
    Escape(out, measurement, ", ");
    for (const auto& [k, v] : tags) {
        if (v.empty()) continue;  // the protocol has no empty tag values
        out += ',';
        Escape(out, k, ",= ");
        out += '=';
        Escape(out, v, ",= ");
    }
    char sep = ' ';
    for (const auto& [k, v] : fields) {
        out += sep;
        sep = ',';
        Escape(out, k, ",= ");
        out += '=';
        if (auto err = AppendField(out, v)) return *err;
    }
    if (time) {
        auto t = InPrecision(*time, precision);
        if (!t) return t.error();
        out += ' ';
        out += std::to_string(*t);
    }
    return out;
}

Result<std::unique_ptr<HTTP>> HTTP::New(HTTPConfig config) {
    auto target = platform::ParseEndpoint(config.addr);
    if (!target) {
        const auto scheme = config.addr.find("://");
        if (target.error().message.rfind("unsupported protocol scheme", 0) == 0) {
            return Error{fmt::format(
                "Unsupported protocol scheme: {}, your address must start with http:// or "
                "https://",
                config.addr.substr(0, scheme))};
        }
        return Error{fmt::format("parse \"{}\": {}", config.addr, target.error().message)};
    }
    return std::unique_ptr<HTTP>(new HTTP(std::move(config)));
}

Result<HTTP::Answer> HTTP::post(const std::string& pathAndQuery, const std::string& body) {
    platform::HTTPRequest request{"POST",
                                  config_.addr + pathAndQuery,
                                  {{"Content-Type", "application/octet-stream"}},
                                  body,
                                  config_.timeout,
                                  std::nullopt};
    if (!config_.username.empty()) request.basicAuth = {config_.username, config_.password};
    // The error quotes the address without its query.
    auto response =
        platform::Send(request, config_.addr + pathAndQuery.substr(0, pathAndQuery.find('?')));
    if (!response) return response.error();
    return Answer{response->status, std::move(response->body)};
}

Status HTTP::Write(const BatchPoints& batch) {
    std::string body;
    for (const auto& p : batch.points) {
        auto line = p.Line(batch.precision);
        if (!line) return line.error();
        body += *line;
        body += '\n';
    }
    using platform::QueryEscape;
    std::string query = "/write?db=" + QueryEscape(batch.database);
    if (!batch.retentionPolicy.empty()) query += "&rp=" + QueryEscape(batch.retentionPolicy);
    query += "&precision=" + QueryEscape(batch.precision);
    auto answer = post(query, body);
    if (!answer) return answer.error();
    if (answer->status != 204 && answer->status != 200) return Fail(ServerError(answer->body));
    return std::nullopt;
}

Result<nlohmann::json> HTTP::Query(const std::string& command, const std::string& database) {
    std::string query = "/query?q=" + platform::QueryEscape(command);
    if (!database.empty()) query += "&db=" + platform::QueryEscape(database);
    auto answer = post(query, "");
    if (!answer) return answer.error();
    auto parsed = base::json::ParseJson(answer->body);
    if (!parsed) {
        return Error{fmt::format("influx: status {}: {}", answer->status, answer->body)};
    }
    const nlohmann::json& j = *parsed;
    if (j.contains("error")) return Error{j["error"].dump()};
    for (const auto& r : j.value("results", nlohmann::json::array())) {
        if (r.contains("error") && r["error"].is_string()) {
            return Error{r["error"].get<std::string>()};
        }
    }
    return j;
}

Status HTTP::Close() {
    // Every request has its own connection: nothing stays open.
    return std::nullopt;
}

Result<std::unique_ptr<UDP>> UDP::New(UDPConfig config) {
    const auto colon = config.addr.rfind(':');
    if (colon == std::string::npos) return Error{"dial udp " + config.addr + ": missing port"};
    std::string host = config.addr.substr(0, colon);
    const std::string port = config.addr.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
        rc != 0) {
        return Error{fmt::format("dial udp {}: {}", config.addr, gai_strerror(rc))};
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> list(found, freeaddrinfo);
    std::string last = "no address";
    for (auto* a = found; a != nullptr; a = a->ai_next) {
        int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = std::strerror(errno);
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            if (config.payloadSize == 0) config.payloadSize = 512;
            return std::unique_ptr<UDP>(new UDP(std::move(config), fd));
        }
        last = std::strerror(errno);
        ::close(fd);
    }
    return Error{fmt::format("dial udp {}: {}", config.addr, last)};
}

UDP::~UDP() {
    Close();
}

Status UDP::send(const std::string& payload) {
    if (fd_ < 0) return Fail("influx: udp client is closed");
    if (::send(fd_, payload.data(), payload.size(), 0) < 0) {
        return Fail(fmt::format("write udp {}: {}", config_.addr, std::strerror(errno)));
    }
    return std::nullopt;
}

Status UDP::Write(const BatchPoints& batch) {
    std::string payload;
    for (const auto& p : batch.points) {
        auto line = p.Line("ns");
        if (!line) return line.error();
        *line += '\n';
        if (!payload.empty() && payload.size() + line->size() > config_.payloadSize) {
            if (auto err = send(payload)) return err;
            payload.clear();
        }
        payload += *line;
    }
    if (!payload.empty()) return send(payload);
    return std::nullopt;
}

Status UDP::Close() {
    if (fd_ < 0) return std::nullopt;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(std::strerror(errno));
    return std::nullopt;
}

void Init() {
    if (!base::config::GetBool("influx.enable")) return;
    const auto host = base::config::GetString("influx.host");
    const auto port = base::config::GetInt("influx.port");
    const auto udpPort = base::config::GetInt("influx.udpPort");
    const auto username = base::config::GetString("influx.username");
    const auto password = base::config::GetString("influx.password");
    Mode = base::config::GetString("influx.mode");
    DB = base::config::GetString("influx.db");

    auto http = HTTP::New(HTTPConfig{.addr = fmt::format("http://{}:{}", host, port),
                                     .username = username,
                                     .password = password});
    if (!http) base::logger::Fatalf("Influx HTTP客户端创建错误: {}", http.error().message);
    Client = std::move(*http);

    if (Mode == "udp") {
        auto udp = UDP::New(UDPConfig{.addr = base::text::JoinHostPort(host, udpPort)});
        if (!udp) base::logger::Fatalf("Influx UDP客户端创建错误: {}", udp.error().message);
        UDPClient = std::move(*udp);
    }
}

void Close() {
    if (Client) {
        if (auto err = Client->Close()) base::logger::Error("Influx关闭失败", err->message);
    }
    if (UDPClient) {
        if (auto err = UDPClient->Close()) base::logger::Error("Influx UDP关闭失败", err->message);
    }
}

}  // namespace rowferry::kit::influx
