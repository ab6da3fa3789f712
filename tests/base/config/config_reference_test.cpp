// The configuration reference in README.md and the example etc/config.ini must
// list exactly the keys the code reads, with their types and defaults.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "base/config/config.h"
#include "support/process.h"

using namespace rowferry;

namespace {

// Gives the word the README table uses for a type; types without a case of their own count as
// text.
const char* TypeWord(base::config::KeyType t) {
    switch (t) {
        case base::config::KeyType::Int:
            return "integer";
        case base::config::KeyType::Bool:
            return "boolean";
        case base::config::KeyType::List:
            return "list";
        default:
            return "text";
    }
}

// The pointers lead into the list that KnownKeys() gives, so that list must outlive the map.
std::map<std::string, const base::config::KeyInfo*> CodeKeys() {
    std::map<std::string, const base::config::KeyInfo*> keys;
    for (auto& k : base::config::KnownKeys()) keys[k.name] = &k;
    return keys;
}

}  // namespace

TEST(ConfigReference, ReadmeTableListsExactlyTheKeysOfTheCode) {
    auto readme = rowferry::testing::ReadFile(ROWFERRY_SOURCE_DIR "/README.md");
    // Matches the first three cells of a table row: key, type and default. The match starts with
    // the newline before the row and stops at a bar, which leaves the next newline for the
    // following row.
    std::regex row(R"(\n\| `([a-zA-Z]+\.[a-zA-Z]+)` \| (\w+) \| ([^|\n]*) \|)");
    std::map<std::string, std::pair<std::string, std::string>> documented;
    for (std::sregex_iterator it(readme.begin(), readme.end(), row), end; it != end; ++it) {
        documented[(*it)[1]] = {(*it)[2], (*it)[3]};
    }
    auto code = CodeKeys();
    for (auto& [name, info] : code) {
        auto doc = documented.find(name);
        if (doc == documented.end()) {
            ADD_FAILURE() << name << " is read by the code but missing from README.md";
            continue;
        }
        EXPECT_EQ(doc->second.first, TypeWord(info->type)) << name;
        if (info->def && !info->def->empty()) {
            // Passes when the cell holds the default in backquotes or begins with it, so both
            // "`9000`" and "9000 and more words" do for 9000.
            EXPECT_NE(doc->second.second.find("`" + *info->def + "`") == std::string::npos &&
                          doc->second.second.find(*info->def) != 0,
                      true)
                << name << " default " << *info->def << " vs README: " << doc->second.second;
        }
    }
    // The loop above finds keys missing from the README; this one finds rows for keys the code
    // does not have.
    for (auto& [name, doc] : documented) {
        EXPECT_TRUE(code.count(name)) << name << " is in README.md but the code does not read it";
    }
}

TEST(ConfigReference, ExampleFileGivesEveryKeyItsDefault) {
    auto text = rowferry::testing::ReadFile(ROWFERRY_SOURCE_DIR "/etc/config.ini");
    std::map<std::string, base::config::Value> parsed;
    // ParseFormat returns an error text or nothing, so false means the file parsed.
    ASSERT_FALSE(base::config::ParseFormat("ini", text, parsed));
    // Keys without a default are present as comments (";key =") in their section.
    std::set<std::string> commented;
    std::string section;
    std::regex heading(R"(^\[(\w+)\]$)"), comment(R"(^;(\w+) =$)");
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        // The section carries over to the lines below it, so ";host =" under "[mqtt]" is noted as
        // "mqtt.host". A comment with anything after the equals sign does not match.
        if (std::regex_match(line, m, heading)) section = m[1];
        if (std::regex_match(line, m, comment)) commented.insert(section + "." + m[1].str());
    }
    // Parsed keys are looked up in lower case, while the names in `commented` keep the spelling of
    // the file and must match the code's exactly.
    auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    // Keys the packaged file sets apart from their built-in default, on purpose.
    const std::map<std::string, std::string> packagedApart = {{"database.statementLog", "false"}};
    for (auto& k : base::config::KnownKeys()) {
        if (k.def) {
            auto it = parsed.find(lower(k.name));
            // Stops the test here, since the iterator is read just below.
            ASSERT_NE(it, parsed.end()) << k.name << " missing from etc/config.ini";
            auto apart = packagedApart.find(k.name);
            EXPECT_EQ(it->second.text, apart == packagedApart.end() ? *k.def : apart->second)
                << k.name;
        } else {
            EXPECT_TRUE(commented.count(k.name)) << k.name << " missing from etc/config.ini";
            EXPECT_FALSE(parsed.count(lower(k.name))) << k.name << " must not be set there";
        }
    }
    // The loop has found each known key, so equal totals rule out unknown keys and keys that are
    // both set and commented out.
    EXPECT_EQ(parsed.size() + commented.size(), base::config::KnownKeys().size());
}
