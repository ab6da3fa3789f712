/*
 * Checks refusals of the column and debug endpoints that need no running database: malformed
 * ports, drivers without a client, bodies that are not gateway records and an unreachable SQL
 * Server. The functions are called directly; GetTableColumns gives a status and a body, while
 * Debug gives a variant that has to hold a Failure here. Where the log matters, standard error is
 * captured around that single call and compared along with the answer.
 */
#include "http/endpoints/endpoints.h"

#include <gtest/gtest.h>

namespace rowferry::forward {
namespace {

using http::endpoints::Answer;
using http::endpoints::ColumnsQuery;
using http::endpoints::Debug;
using http::endpoints::Failure;
using http::endpoints::GetTableColumns;

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The text is quoted in the error exactly as received. Leading spaces are not skipped and one sign
// at most is allowed. The last case has valid digits, but its 20 digits exceed the largest 64-bit
// integer, so it gets the range error instead of the syntax error.
TEST(ColumnsTest, APortThatIsNotAnIntegerIsRefused) {
    struct Case {
        std::string port;
        std::string error;
    };
    const Case cases[] = {
        {"", "端口转换失败:parsing \"\": invalid syntax"},
        {"33o6", "端口转换失败:parsing \"33o6\": invalid syntax"},
        {"+-1", "端口转换失败:parsing \"+-1\": invalid syntax"},
        {" 1", "端口转换失败:parsing \" 1\": invalid syntax"},
        {"99999999999999999999",
         "端口转换失败:parsing \"99999999999999999999\": value out of range"},
    };
    for (const auto& c : cases) {
        // The driver is a supported one, so the refusal can come only from the port, which is
        // checked before a connection is tried.
        ColumnsQuery q{"mysql", "127.0.0.1", c.port, "u", "p", "d", "t"};
        Answer a = GetTableColumns(q);
        EXPECT_EQ(a.status, 400) << c.port;
        EXPECT_EQ(a.body, c.error) << c.port;
    }
}

TEST(ColumnsTest, KindsWithoutAClientFailToConnect) {
    // "MySQL" is in the list because driver names are matched by exact case.
    for (const char* driver : {"oracle", "oci8", "sqlite3", "MySQL"}) {
        CaptureStderr();
        // The port "+1521" passes the number check, since one leading plus is allowed, and so the
        // call gets as far as the driver.
        Answer a = GetTableColumns({driver, "127.0.0.1", "+1521", "u", "p", "d", "t"});
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(a.status, 400) << driver;
        EXPECT_EQ(a.body, std::string("连接数据库失败: unknown driver \"") + driver +
                              "\" (supported: mysql, postgres, sqlserver)")
            << driver;
        EXPECT_NE(log.find("连接数据库失败:unknown driver"), std::string::npos) << log;
    }
}

TEST(DebugTest, ABodyThatIsNotAGatewayRecordIsRefused) {
    // The second body is valid JSON and fails later, when a port given as text is converted to a
    // number. It gets the same key and prefix as the two bodies that do not parse.
    for (const char* body : {"not json", "{\"settings\": {\"port\": \"1\"}}", "[1"}) {
        CaptureStderr();
        auto answer = Debug(body);
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(std::holds_alternative<Failure>(answer)) << body;
        const Failure& f = std::get<Failure>(answer);
        EXPECT_EQ(f.status, 400);
        EXPECT_EQ(f.key, "json");
        EXPECT_EQ(f.message.rfind("解析传入的参数失败:", 0), 0u) << f.message;
        EXPECT_NE(log.find("解析传入的参数失败:"), std::string::npos) << log;
    }
}

TEST(DebugTest, KindsWithoutAClientCannotBeOpened) {
    for (const char* driver : {"oracle", "oci8", "sqlite3", ""}) {
        // The fields left out do not stop the record from being read, so the failure below is
        // about the driver and its key is empty rather than "json".
        const nlohmann::json body = {{"settings", {{"driverName", driver}, {"password", "pw"}}}};
        CaptureStderr();
        auto answer = Debug(body.dump());
        const std::string log = GetCapturedStderr();
        ASSERT_TRUE(std::holds_alternative<Failure>(answer)) << driver;
        const Failure& f = std::get<Failure>(answer);
        EXPECT_EQ(f.status, 400);
        EXPECT_EQ(f.key, "");
        EXPECT_EQ(f.message, std::string("创建数据库连接失败: unknown driver \"") + driver +
                                 "\" (supported: mysql, postgres, sqlserver)");
        EXPECT_NE(log.find("创建数据库连接失败:"), std::string::npos) << log;
        // An unknown driver is refused before a pool exists, so the success line must not appear.
        EXPECT_EQ(log.find("数据库链接池初始化成功"), std::string::npos) << log;
    }
}

// Opening the pool succeeds without a server and the ping is what fails. The password holds ";"
// and "}", which have a meaning of their own in ODBC connection strings, and the log must show it
// masked. The driver is logged as mssql although the record says sqlserver.
TEST(DebugTest, AnUnreachableSQLServerFailsCleanlyThroughODBC) {
    const nlohmann::json settings = {{"driverName", "sqlserver"},
                                     {"host", "127.0.0.1"},
                                     {"username", "sa"},
                                     {"password", "p;w}d"},
                                     {"dbName", "plant"}};
    CaptureStderr();
    auto answer = Debug(nlohmann::json{{"settings", settings}}.dump());
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<Failure>(answer));
    EXPECT_EQ(std::get<Failure>(answer).message.rfind("ping数据库失败: ", 0), 0u)
        << std::get<Failure>(answer).message;
    EXPECT_NE(log.find("数据库链接池初始化成功:dirverName=mssql,dataSourceName=server=127.0.0.1;"
                       "user id=sa;password=******;database=plant"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ping数据库失败:"), std::string::npos) << log;
    EXPECT_EQ(log.find("p;w}d"), std::string::npos) << log;
}

}  // namespace
}  // namespace rowferry::forward
