// Values as sent, by the built binary: one table with integer, decimal,
// floating-point, text and boolean columns on MariaDB and PostgreSQL, fed by
// per-message data, batch ticks, latest values and a template, holds exactly
// the values of the messages; a fraction for an integer column is reported; a
// template formats whole readings as the floats templates written for Go expect.
#include <gtest/gtest.h>

#include "e2e/forward_support.h"

namespace rowferry::testing {
namespace {

const std::string kBig = "9007199254740993";  // 2^53 + 1: no double holds it

// The mappings of every record: data point "t<column>" of `uid` into <column>.
Json Mappings(const std::string& uid) {
    Json tags = Json::array();
    for (const char* c : {"k", "i", "b", "s", "n", "d", "v", "f"}) {
        tags.push_back(Mapping(c, std::string("t") + c, uid));
    }
    return tags;
}

// The fields of a message for every column: a whole number written as a float,
// a 64-bit integer, a small integer, decimals, a text and a boolean.
Json Fields(const std::string& k) {
    return Json::parse(R"({"tk":")" + k + R"(","ti":21.0,"tb":)" + kBig +
                       R"(,"ts":7.0,"tn":12.34,"td":0.1,"tv":"text","tf":true})");
}

class ForwardValues : public ::testing::TestWithParam<SqlServer> {
  protected:
    const SqlServer& server() const { return GetParam(); }
    std::string Suffix() const { return server().dialect == sql::Dialect::MySQL ? "my" : "pg"; }
    std::string Table() const { return "fwd_values_" + Suffix(); }

    // The row of case `k`: i|b|s|n|d|v|f, a NULL shown as "null".
    std::string Row(const std::string& k) const {
        const bool my = server().dialect == sql::Dialect::MySQL;
        const std::string f = my ? "COALESCE(f, 'null')" : "COALESCE(f::text, 'null')";
        return One(server(), "SELECT CONCAT_WS('|', i, b, s, n, d, v, " + f + ") FROM " + Table() +
                                 " WHERE k = '" + k + "' ORDER BY id LIMIT 1");
    }
    long long Rows(const std::string& k) const {
        return Count(server(), Table() + " WHERE k = '" + k + "'");
    }
    void CreateTable() const {
        const bool my = server().dialect == sql::Dialect::MySQL;
        Exec(server(), "DROP TABLE IF EXISTS " + Table());
        Exec(server(), "CREATE TABLE " + Table() + " (id " +
                           (my ? "INT AUTO_INCREMENT PRIMARY KEY" : "SERIAL PRIMARY KEY") +
                           ", k VARCHAR(16), i INTEGER, b BIGINT, s SMALLINT, n NUMERIC(10,2), d " +
                           (my ? "DOUBLE" : "DOUBLE PRECISION") + ", v VARCHAR(64), f BOOLEAN)");
    }
};

TEST_P(ForwardValues, EveryRoadKeepsTheValuesAsSent) {
    const bool my = server().dialect == sql::Dialect::MySQL;
    const records::GatewaySettings db = SettingsOf(server());
    CreateTable();
    const std::string s = Suffix();
    const std::string msg = "u-vm-" + s, batch = "u-vb-" + s, latest = "u-vl-" + s;
    Json latestValues = Json::array();
    const Json fields = Fields("latest");
    for (auto& [tag, value] : fields.items()) {
        latestValues.push_back({{"uid", latest}, {"tagId", tag}, {"time", 1}, {"value", value}});
    }
    PlatformSim sim(
        Fixture(Json::array({
                    Record("r-vm-" + s, db, Table(),
                           {{"messageType", "realData"}, {"tags", Mappings(msg)}}),
                    Record("r-vb-" + s, db, Table(), {{"interval", 1}, {"tags", Mappings(batch)}}),
                    Record("r-vl-" + s, db, Table(),
                           {{"messageType", "realData"}, {"tags", Mappings(latest)}}),
                }),
                Json::array(), latestValues));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt);

    // Per-message data leaves booleans to the latest values, which have none.
    ASSERT_TRUE(PublishUntil(mqtt, msg, Fields("msg"), [&] { return Rows("msg") > 0; }))
        << rowferry.Log();
    EXPECT_EQ(Row("msg"), "21|" + kBig + "|7|12.34|0.1|text|null");
    // A batch takes every value of the data, booleans included.
    ASSERT_TRUE(PublishUntil(mqtt, batch, Fields("batch"), [&] { return Rows("batch") > 0; }))
        << rowferry.Log();
    EXPECT_EQ(Row("batch"), "21|" + kBig + "|7|12.34|0.1|text|" + (my ? "1" : "true"));
    // Values of the platform's latest values; a boolean there is left out.
    ASSERT_TRUE(PublishUntil(mqtt, latest, {{"tk", "latest"}}, [&] { return Rows("latest") > 0; }))
        << rowferry.Log();
    EXPECT_EQ(Row("latest"), "21|" + kBig + "|7|12.34|0.1|text|null");

    // A fraction for the integer column: the row is refused, reported and counted.
    Publish(mqtt, msg, Json::parse(R"({"tk":"fraction","ti":21.5})"));
    const std::string line = "msg=\"gateway gw r-vm-" + s + " (r-vm-" + s +
                             "): 1 failed write(s) to table " + Table() + ": ";
    ASSERT_TRUE(Eventually([&] { return rowferry.Count(line) > 0; })) << rowferry.Log();
    auto metrics = rowferry.Diagnostics().Get("/metrics");
    ASSERT_TRUE(metrics);
    EXPECT_NE(metrics->body.find("rowferry_write_errors_total{gateway=\"r-vm-" + s + "\"} 1\n"),
              std::string::npos)
        << metrics->body;
    EXPECT_EQ(Rows("fraction"), 0);
    EXPECT_EQ(rowferry.Log().find(db.Password), std::string::npos);
}

TEST_P(ForwardValues, ATemplateKeepsTheValuesAsSent) {
    CreateTable();
    const std::string s = Suffix();
    const std::string tmpl = "u-vt-" + s;
    // The template writes the message again, each number as the template prints it.
    const std::string text = R"({"uid":")" + tmpl +
                             R"(","fields":{"tk":"template","ti":{{.Fields.ti}},"tb":)"
                             R"({{.Fields.tb}},"ts":{{.Fields.ts}},"tn":{{.Fields.tn}},)"
                             R"("td":{{.Fields.td}},"tv":"{{.Fields.tv}}"}})";
    PlatformSim sim(Fixture(Json::array(
        {Record("r-vt-" + s, SettingsOf(server()), Table(),
                {{"messageType", "realData"}, {"template", text}, {"tags", Mappings(tmpl)}})})));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt);
    ASSERT_TRUE(PublishUntil(mqtt, tmpl, Fields("template"), [&] { return Rows("template") > 0; }))
        << rowferry.Log();
    EXPECT_EQ(Row("template"), "21|" + kBig + "|7|12.34|0.1|text|null");
}

TEST_P(ForwardValues, ATemplateFormatsWholeReadingsAsFloats) {
    CreateTable();
    const std::string s = Suffix();
    const std::string uid = "u-vr-" + s;
    // Written for Go's engine, where every number of a message is a float64.
    const std::string text = R"({"uid":")" + uid +
                             R"(","fields":{"tk":"{{.Fields.tk}}",)"
                             R"("tv":"{{printf "%.1f" .Fields.t}}"}})";
    PlatformSim sim(Fixture(Json::array(
        {Record("r-vr-" + s, SettingsOf(server()), Table(),
                {{"messageType", "realData"}, {"template", text}, {"tags", Mappings(uid)}})})));
    const int mqtt = ServicePort("MQTT_PORT");
    Forwarder rowferry(sim, mqtt);
    // The readings as sent, and the text the template writes of each.
    const std::vector<std::pair<std::string, std::string>> readings = {
        {"21", "21.0"}, {"21.5", "21.5"}, {"22", "22.0"}};
    for (size_t n = 0; n < readings.size(); ++n) {
        const std::string k = "r" + std::to_string(n);
        const Json fields = Json::parse(R"({"tk":")" + k + R"(","t":)" + readings[n].first + "}");
        ASSERT_TRUE(PublishUntil(mqtt, uid, fields, [&] { return Rows(k) > 0; })) << rowferry.Log();
        EXPECT_EQ(One(server(),
                      "SELECT v FROM " + Table() + " WHERE k = '" + k + "' ORDER BY id LIMIT 1"),
                  readings[n].second);
    }
}

INSTANTIATE_TEST_SUITE_P(Servers, ForwardValues, ::testing::Values(kMariaDB, kPostgres),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace rowferry::testing
