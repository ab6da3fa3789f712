/*
 * Decodes readings, query series and nested standard containers through the one DecodeText entry
 * point, and encodes a reading back. A reading's value and the cells of a series stay Json, so the
 * checks look at the kind and exact text of a number as well as its amount.
 */
#include "records/platform_data.h"

#include <gtest/gtest.h>

#include <map>

namespace rowferry::records {
namespace {

TEST(RealTimeData, DecodesNumbersInTheirJsonForm) {
    std::vector<RealTimeData> list;
    ASSERT_FALSE(DecodeText(
        R"([{"tagId":"t1","uid":"u1","time":17,"value":5},{"TAGID":"t2","value":"on"},null,)"
        R"({"value":9007199254740993},{"value":21.0},{"value":0.1}])",
        list));
    // The null element counts too: it becomes a default record at index 2, so the positions after
    // it do not shift.
    ASSERT_EQ(list.size(), 6u);
    EXPECT_EQ(list[0].TagId, "t1");
    EXPECT_EQ(list[0].Uid, "u1");
    EXPECT_EQ(list[0].Time, 17);
    EXPECT_TRUE(list[0].Value.is_number_integer());
    EXPECT_EQ(list[0].Value.dump(), "5");
    EXPECT_EQ(list[1].TagId, "t2");
    EXPECT_EQ(list[1].Value, "on");
    EXPECT_TRUE(list[2].Value.is_null());
    // This is 2^53 + 1, which a double cannot hold, so the exact digits show that the integer was
    // not passed through floating point.
    EXPECT_EQ(list[3].Value.dump(), "9007199254740993");
    // The fraction is kept, so 21.0 does not turn into the integer 21.
    EXPECT_EQ(list[4].Value.dump(), "21.0");
    EXPECT_EQ(list[5].Value.dump(), "0.1");
}

TEST(RealTimeData, WrongKindFails) {
    std::vector<RealTimeData> list;
    auto err = DecodeText(R"([{"time":"late"}])", list);
    ASSERT_TRUE(err);
    // The error names the record type as well as the key.
    EXPECT_NE(err->text().find("RealTimeData.time"), std::string::npos) << err->text();
}

TEST(RealTimeData, EncodesItsFourKeys) {
    Json j = RealTimeData{"t1", "u1", 5, 1.5};
    EXPECT_EQ(j, Json::parse(R"({"tagId":"t1","uid":"u1","time":5,"value":1.5})"));
}

TEST(QueryData, DecodesSeries) {
    QueryData data;
    ASSERT_FALSE(DecodeText(
        R"({"results":[{"series":[{"name":"s","columns":["time","v"],"values":[[1,2.5],[2,null]]}]}]})",
        data));
    const auto& s = data.Results.at(0).Series.at(0);
    EXPECT_EQ(s.Name, "s");
    EXPECT_EQ(s.Columns, (std::vector<std::string>{"time", "v"}));
    EXPECT_EQ(s.Values.at(0).at(1), 2.5);
    EXPECT_TRUE(s.Values.at(1).at(1).is_null());
}

TEST(DecodeValue, ListsOfMapsAndMapsOfLists) {
    std::vector<std::map<std::string, Json>> nodes;
    ASSERT_FALSE(DecodeText(R"([{"uid":"u1","n":1}])", nodes));
    EXPECT_EQ(nodes.at(0).at("uid"), "u1");
    std::map<std::string, std::vector<std::string>> groups;
    ASSERT_FALSE(DecodeText(R"({"a":["x","y"]})", groups));
    EXPECT_EQ(groups.at("a"), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace rowferry::records
