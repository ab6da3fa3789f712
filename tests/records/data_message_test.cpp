/*
 * Decodes realtime message text into a DataMessage and checks the values it then holds, or that
 * bad input is refused. DecodeText returns an optional error, so an empty result means success.
 * One full message goes in and back out through ToJSON; a table of short texts covers the edge
 * cases, each with a fresh message.
 */
#include "records/data_message.h"

#include <gtest/gtest.h>

namespace rowferry::records {
namespace {

TEST(DataMessage, DecodesEveryFieldAndEncodesBack) {
    const char* text = R"({"modelId":"m1","nodeId":"n1","uid":"A1","time":1700000000123,
        "fields":{"t":21.5,"on":true,"s":"x","o":{"k":[1,2]},"n":null},
        "inputMap":{"a":1},"other":"ignored"})";
    DataMessage m;
    ASSERT_FALSE(DecodeText(text, m).has_value());
    EXPECT_EQ(m.ModelID, "m1");
    EXPECT_EQ(m.NodeID, "n1");
    EXPECT_EQ(m.Uid, "A1");
    EXPECT_EQ(m.Time, 1700000000123);
    // Five, because the null member n is stored rather than dropped. Indexing a missing key would
    // also yield null, so this count is what proves n is there.
    ASSERT_EQ(m.Fields.size(), 5u);
    EXPECT_EQ(m.Fields["t"].get<double>(), 21.5);
    EXPECT_EQ(m.Fields["o"], Json::parse(R"({"k":[1,2]})"));
    EXPECT_TRUE(m.Fields["n"].is_null());
    EXPECT_EQ(m.InputMap["a"], 1);

    Json back = ToJSON(m);
    EXPECT_EQ(back["uid"], "A1");
    EXPECT_EQ(back["time"], 1700000000123);
    EXPECT_EQ(back["fields"]["s"], "x");
}

TEST(DataMessage, DecodeCases) {
    struct Case {
        const char* text;
        bool ok;
        std::string uid;
        int64_t time;
    };
    const Case cases[] = {
        {R"({})", true, "", 0},
        {R"({"UID":"A2","Time":5})", true, "A2", 5},
        {R"({"uid":"A3","time":1.5})", false, "", 0},
        {R"({"uid":"A3","time":"5"})", false, "", 0},
        {R"({"uid":7})", false, "", 0},
        {R"({"fields":[1]})", false, "", 0},
        {R"(not json)", false, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DataMessage m;
        auto err = DecodeText(c.text, m);
        EXPECT_EQ(!err.has_value(), c.ok);
        // The uid and time of failing rows are fillers and are not compared.
        if (c.ok) {
            EXPECT_EQ(m.Uid, c.uid);
            EXPECT_EQ(m.Time, c.time);
        }
    }
}

}  // namespace
}  // namespace rowferry::records
