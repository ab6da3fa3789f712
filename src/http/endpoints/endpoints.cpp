/*
 * Lists a table's columns and tries out a gateway record's connection, both against a database
 * named by the caller. Both paths turn their input into GatewaySettings, derive the client
 * parameters through PlainClient and open a session, giving up at the first of these steps that
 * fails. Failures come back as values with status 400, which the routes turn into responses.
 */
#include "http/endpoints/endpoints.h"

#include <soci/soci.h>

#include <charconv>

#include "base/logger/logger.h"
#include "forward/database_target.h"
#include "records/decode.h"
#include "sql/catalogue.h"
#include "sql/connect.h"
#include "sql/watchdog.h"

namespace rowferry::http::endpoints {

namespace {

using base::Result;

// A decimal integer with an optional sign, nothing else around it.
Result<int64_t> ParsePort(const std::string& text) {
    std::string_view digits = text;
    // from_chars accepts a minus but no plus sign, so a leading plus is removed first: +3306 gives
    // 3306.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const std::string quoted =
        nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Tested before the general check, which would otherwise report 9223372036854775808 as bad
    // syntax.
    if (ec == std::errc::result_out_of_range) {
        return base::Error{"parsing " + quoted + ": value out of range"};
    }
    // An empty text fails through `ec`, 80x leaves `end` at the x, and +-5, which parses as -5
    // once the plus is gone, is caught by the sign test.
    if (ec != std::errc() || end != digits.data() + digits.size() ||
        (text.starts_with('+') && digits.starts_with('-'))) {
        return base::Error{"parsing " + quoted + ": invalid syntax"};
    }
    return value;
}

// The client of the settings' kind; kinds without one fail at once.
Result<sql::ConnectParams> PlainClient(const records::GatewaySettings& s) {
    if (auto params = forward::ClientParams(s)) return *params;
    return base::Error{forward::UnsupportedDriver(s)};
}

}  // namespace

Answer GetTableColumns(const ColumnsQuery& q) {
    auto port = ParsePort(q.port);
    if (!port) return {400, "端口转换失败:" + port.error().text()};

    records::GatewaySettings s;
    s.DriverName = q.driverName;
    s.Host = q.host;
    s.Port = *port;
    s.Username = q.username;
    s.Password = q.password;
    s.DbName = q.dbName;
    s.TableName = q.tableName;

    auto client = PlainClient(s);
    // A missing client and a failed connection end in the same Result, so one check handles both.
    auto session = client ? sql::OpenSession(*client) : client.error();
    if (!session) {
        base::logger::Errorf("连接数据库失败:{}", session.error().text());
        return {400, "连接数据库失败: " + session.error().text()};
    }

    nlohmann::json columns = nlohmann::json::array();
    try {
        // `watch` stays in scope while the columns are listed; an exception from either step
        // becomes the 400 below.
        auto watch = sql::Statements().Start(**session, client->statementTimeout);
        for (const auto& [column, type] :
             sql::ListColumns(**session, client->dialect, q.tableName)) {
            columns.push_back(column);
        }
    } catch (const std::exception& e) {
        base::logger::Errorf("查询数据库信息失败:{}", e.what());
        return {400, std::string("查询数据库信息失败:") + e.what()};
    }
    if (columns.empty()) return {400, "未找到表"};
    return {200, columns};
}

std::variant<records::Message, Failure> Debug(std::string_view body) {
    records::GatewayRecord gw;
    if (auto err = records::DecodeText(body, gw)) {
        base::logger::Errorf("解析传入的参数失败:{}", err->text());
        // The key tells an undecodable body apart from the connection failures below, whose empty
        // key the error handler sends as _other.
        return Failure{400, "json", "解析传入的参数失败:" + err->text()};
    }
    const records::GatewaySettings& s = gw.Settings;
    auto client = PlainClient(s);
    if (!client) {
        base::logger::Errorf("创建数据库连接失败:{}", client.error().text());
        return Failure{400, "", "创建数据库连接失败: " + client.error().text()};
    }
    base::logger::Infof("数据库链接池初始化成功:dirverName={},dataSourceName={}",
                        forward::DescribeConnection(s).driver, forward::MaskedConnectionText(s));
    auto session = sql::OpenSession(*client);
    if (!session) {
        base::logger::Errorf("ping数据库失败:{}", session.error().text());
        return Failure{400, "", "ping数据库失败: " + session.error().text()};
    }
    // The connection has been proved by now, so a failing close is logged and the answer stays a
    // success.
    try {
        (*session)->close();
    } catch (const std::exception& e) {
        base::logger::Errorf("关闭数据库连接失败:{}", e.what());
    }
    return records::Message{"连接数据库成功"};
}

}  // namespace rowferry::http::endpoints
