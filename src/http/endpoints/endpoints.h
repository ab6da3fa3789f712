#pragma once
// The logic of the forwarding endpoints "GET" "/columns" and "POST" "/debug",
// from the request's inputs to the answer's status and body.

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "forward/supervisor.h"
#include "http/server/server.h"
#include "records/gateway_record.h"

namespace rowferry::http::endpoints {

// The query parameters of "/columns"; a missing one is empty.
struct ColumnsQuery {
    std::string driverName;
    std::string host;
    std::string port;
    std::string username;
    std::string password;
    std::string dbName;
    std::string tableName;
};

// An answer whose body is sent as it is.
struct Answer {
    int status = 200;
    nlohmann::json body;
};

// An answer for the error envelope: status, key and message.
struct Failure {
    int status = 400;
    std::string key;
    std::string message;
};

// The answer (503, in the error envelope) to a `/columns` or `/debug` call
// while `http.slowCalls` of them are in flight.
inline constexpr const char* kSlowCallsBusy =
    "Service Unavailable: too many database calls in flight, try again later";

// The column names of a table in column order (200), or a bare JSON string
// naming the failure (400).
Answer GetTableColumns(const ColumnsQuery& q);

// Tests the connection settings of one gateway record given as a JSON body.
std::variant<records::Message, Failure> Debug(std::string_view body);

// The body of "GET" "/status": the version, the uptime and the supervisor's
// `status`.
nlohmann::json StatusBody(const forward::SupervisorStatus& status, std::chrono::seconds uptime);

// "GET" "/columns", "GET" "/status", "PUT" "/reload" (a reload of `supervisor`) and "POST"
// "/debug" on `g`.
void RegisterRoutes(http::server::Group& g, forward::Supervisor& supervisor);

}  // namespace rowferry::http::endpoints
