// Our engine against the golden table of Go's text/template with sprig
// (tools/template-oracle): every case renders the same text, or fails on both
// sides, unless it is marked as a deliberate difference whose reason
// docs/templates.md gives.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <map>

#include "template/marshal.h"
#include "template/template.h"

namespace rowferry::tmpl {
namespace {

// The data as the engine holds them: JSON numbers as they were sent, whole
// numbers as integers (Go's engine holds every JSON number as a float64).
Json EngineData(const Json& j) {
    return j;
}

// The text as the golden table can hold it: JSON, as Go's encoder writes it,
// has U+FFFD for each byte that is not valid UTF-8.
std::string AsJsonText(const std::string& s) {
    return Json::parse(*MarshalJson(Json(s), false)).get<std::string>();
}

std::string ReadAll(const char* path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(TemplateOracle, RendersAsTheGoldenTableSays) {
    std::ifstream in(ROWFERRY_TEMPLATE_GOLDEN);
    ASSERT_TRUE(in.good());
    std::string docs = ReadAll(ROWFERRY_TEMPLATE_DOCS);
    std::map<std::string, Json> data;
    int cases = 0, agree = 0;
    for (std::string line; std::getline(in, line);) {
        Json row = Json::parse(line);
        if (row.contains("json")) {
            data[row["data"]] = EngineData(row["json"]);
            continue;
        }
        ++cases;
        std::string text = row["template"];
        auto t = Template::Parse("gw", text);
        Result<std::string> got =
            t ? t->Execute(data.at(row["data"])) : Result<std::string>(t.error());
        bool goFails = row.contains("error");
        bool same = goFails ? !got.ok() : got.ok() && AsJsonText(*got) == row.value("out", "");
        if (same) ++agree;
        std::string where = "corpus line " + std::to_string(row["line"].get<int>()) + ": " + text;
        std::string ours = got ? *got : "error: " + got.error().message;
        std::string go =
            goFails ? "error: " + row["error"].get<std::string>() : row.value("out", "");
        if (row.contains("deliberate")) {
            std::string key = row["deliberate"];
            EXPECT_NE(docs.find("`" + key + "`"), std::string::npos)
                << where << "\n deliberate difference " << key << " is not in docs/templates.md";
            EXPECT_FALSE(same) << where << "\n now agrees: the mark " << key << " can go";
        } else {
            EXPECT_TRUE(same) << where << "\n ours: " << ours << "\n go:   " << go;
        }
    }
    std::cout << "template oracle: " << agree << " of " << cases << " cases agree\n";
    EXPECT_GE(cases, 300);
}

}  // namespace
}  // namespace rowferry::tmpl
