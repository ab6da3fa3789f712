#include "platform/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include "base/config/config.h"
#include "base/json/parse_json.h"
#include "base/logger/logger.h"
#include "base/text.h"
#include "platform/http_exchange.h"
#include "platform/router_settings.h"

namespace rowferry::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kRequestTimeout = 60s;
constexpr auto kTokenTimeout = 30s;
// A token counts as due this many seconds before its expiry.
constexpr int64_t kTokenMargin = 5;
// The response "expires" is in units of 10^-10 seconds.
constexpr int64_t kExpiresPerSecond = 10000000000;
// Port of every platform service reached without the router.
const std::string kServicePort = "9000";
const std::string kJSON = "application/json";

bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// application/ or text/ followed by json, a subtype ending in +json, or json-...;
// letter case ignored, parameters after ";" allowed.
bool IsJSONType(const std::string& contentType) {
    const std::string media = base::text::ToLower(contentType.substr(0, contentType.find(';')));
    std::string_view sub;
    if (StartsWith(media, "application/")) {
        sub = std::string_view(media).substr(12);
    } else if (StartsWith(media, "text/")) {
        sub = std::string_view(media).substr(5);
    } else {
        return false;
    }
    return sub == "json" || StartsWith(sub, "json-") ||
           (sub.size() > 5 && sub.substr(sub.size() - 5) == "+json");
}

// The most of a failed answer's text that goes into an error or a line.
constexpr size_t kShownAnswerBytes = 512;

// The text of a failed answer as an error quotes it: trimmed, and cut to
// kShownAnswerBytes (at a character's start) with the length it had.
std::string Shown(const std::string& body) {
    std::string text = base::text::TrimSpace(body);
    if (text.size() <= kShownAnswerBytes) return text;
    size_t cut = kShownAnswerBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}... ({} bytes)", std::string_view(text).substr(0, cut), text.size());
}

bool Decodable(const HTTPResponse& r) {
    return r.status >= 200 && r.status <= 299 && r.status != 204 && IsJSONType(r.contentType);
}

Status DecodeBody(const std::string& body, const Target& result) {
    auto parsed = base::json::ParseJson(body, {}, result.Keep());
    if (!parsed) return parsed.error();
    return result.Decode(*parsed);
}

// A service host setting: "name" or an IPv6 literal gets the service port; a
// "name:port" keeps its own port.
std::string ServiceAddress(const std::string& host) {
    if (StartsWith(host, "[")) {
        return host.find("]:") != std::string::npos ? host : host + ":" + kServicePort;
    }
    auto colon = host.find(':');
    if (colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
        return host;
    }
    return JoinHostPort(host, kServicePort);
}

}  // namespace

std::string ServiceContext(const std::string& service) {
    const auto s = ReadRouterSettings();
    if (s.Enable) return JoinHostPort(s.Host, s.Port) + " (traefik.host, traefik.port)";
    const std::string key = "platform." + service + "Host";
    return ServiceAddress(base::config::GetString(key)) + " (" + key + ")";
}

namespace {

class RestClient final : public Client {
  public:
    explicit RestClient(std::shared_ptr<base::clock::Clock> clock) : clock_(std::move(clock)) {
        const auto s = ReadRouterSettings();
        protocol_ = s.Proto;
        host_ = JoinHostPort(s.Host, std::to_string(s.Port));
        appKey_ = s.AppKey;
        appSecret_ = s.AppSecret;
        isTraefik_ = s.Enable;
        maxAnswerBytes_ = static_cast<size_t>(
            std::max<int64_t>(1, base::config::GetInt("platform.maxAnswerBytes")));
        headers_ = {{"Content-Type", kJSON}, {"Request-Type", "service"}};
        for (const char* service : {"core", "driver", "event", "gateway", "warning"}) {
            services_[service] =
                ServiceAddress(base::config::GetString(fmt::format("platform.{}Host", service)));
        }
    }

    URL Address(const std::string& path, const Values& query) const override {
        URL url{protocol_, host_, path, Encode(query)};
        if (!isTraefik_) {
            auto it = services_.find(path.substr(0, path.find('/')));
            url.Host = it == services_.end() ? "" : it->second;
        }
        return url;
    }

    Status Get(const URL& url, Target result) override { return send("GET", url, nullptr, result); }
    Status Post(const URL& url, const Body& data, Target result) override {
        return send("POST", url, &data, result);
    }
    Status Put(const URL& url, const Body& data, Target result) override {
        return send("PUT", url, &data, result);
    }
    Status Patch(const URL& url, const Body& data, Target result) override {
        return send("PATCH", url, &data, result);
    }
    Status Delete(const URL& url, Target result) override {
        return send("DELETE", url, nullptr, result);
    }

    Result<std::string> DriverConfig(const std::string& driverId,
                                     const std::string& serviceId) override {
        URL url = Address("driver/driver/" + driverId + "/" + serviceId + "/config", {});
        HTTPRequest request{
            "GET",
            url.String(),
            {{"Content-Type", kJSON}, {"Request-Type", "service"}, {"Accept", kJSON}},
            std::nullopt,
            kRequestTimeout,
            std::nullopt};
        request.maxAnswerBytes = maxAnswerBytes_;
        auto response = Send(request, request.url);
        if (!response.ok()) return response.error();
        if (response->status == 200) return std::move(response->body);
        return Error{fmt::format("请求状态:{},响应:{}", response->status, Shown(response->body))};
    }

  private:
    Status send(const char* method, const URL& url, const Body* data, const Target& result) {
        HTTPRequest request{method, url.String(), {}, std::nullopt, kRequestTimeout, std::nullopt};
        request.maxAnswerBytes = maxAnswerBytes_;
        if (data != nullptr) {
            // Refused before the token check, so nothing at all is sent.
            if (!data->Payload().ok()) return data->Payload().error();
            request.body = *data->Payload();
        }
        if (isTraefik_) checkToken();
        {
            std::lock_guard guard(lock_);
            request.headers.assign(headers_.begin(), headers_.end());
            request.headers.emplace_back("Accept", headers_.at("Content-Type"));
        }
        auto response = Send(request, request.url);
        if (!response.ok()) return response.error();
        if (Decodable(*response)) {
            if (auto err = DecodeBody(response->body, result)) return err;
        }
        if (response->status >= 200 && response->status <= 204) return std::nullopt;
        return Error{Shown(response->body)};
    }

    // Renews the token when it is due and puts it into the default headers,
    // whether or not the renewal succeeded.
    void checkToken() {
        std::lock_guard guard(lock_);
        if (base::clock::UnixSeconds(*clock_) > expires_ - kTokenMargin) {
            findToken();
            headers_["Authorization"] = token_;
        }
    }

    // Fetches a token; called with the lock held. Failures are logged only.
    void findToken() {
        URL url{protocol_, host_, "core/auth/token",
                Encode({{"appkey", appKey_}, {"appsecret", appSecret_}})};
        HTTPRequest request{
            "GET",        url.String(),  {{"Content-Type", kJSON}, {"Accept", kJSON}},
            std::nullopt, kTokenTimeout, std::nullopt};
        request.maxAnswerBytes = maxAnswerBytes_;
        // The error text quotes the address without its query: the secret stays out of logs.
        auto response = Send(request, url.WithoutQuery());
        if (!response.ok()) {
            base::logger::Errorf("token查询错误:{}", response.error().text());
            return;
        }
        AuthToken token;
        if (Decodable(*response)) {
            if (auto err = DecodeBody(response->body, token)) {
                base::logger::Errorf("token查询错误:{}", err->text());
                return;
            }
        }
        if (response->status != 200) {
            base::logger::Warnf("token查询错误,状态:{},信息:{}", response->status,
                                Shown(response->body));
            return;
        }
        token_ = token.Token;
        expires_ = base::clock::UnixSeconds(*clock_) + token.Expires / kExpiresPerSecond;
    }

    std::mutex lock_;  // guards token_, expires_ and headers_
    std::string protocol_;
    std::string host_;
    std::string appKey_;
    std::string appSecret_;
    std::string token_;
    int64_t expires_ = 0;
    bool isTraefik_ = false;
    size_t maxAnswerBytes_ = 0;
    std::map<std::string, std::string> headers_;
    std::map<std::string, std::string> services_;  // first path segment -> "host:port"
    std::shared_ptr<base::clock::Clock> clock_;
};

}  // namespace

std::shared_ptr<Client> NewClient() {
    return NewClient(base::clock::System());
}

std::shared_ptr<Client> NewClient(std::shared_ptr<base::clock::Clock> clock) {
    return std::make_shared<RestClient>(std::move(clock));
}

}  // namespace rowferry::platform
