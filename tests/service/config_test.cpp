/*
 * Checks how settings are looked up, converted and read from files, and how command-line arguments
 * choose the file to read. Tests that load a file write it into a temporary directory, give the
 * store a fixed environment in place of the real one, load, and then read keys by dotted name.
 * LoadFile hands back a message only on failure, so an empty result means success. The file values
 * differ from the built-in port 9000, which shows whether a value came from the file or from the
 * default.
 */
#include "service/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/process.h"

namespace cfg = rowferry::service::config;
using rowferry::testing::TempDir;

namespace {

void WriteFile(const std::filesystem::path& p, const std::string& body) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a store opens it. Binary mode keeps each "\n" as one byte on every platform.
    std::ofstream(p, std::ios::binary) << body;
}

cfg::EnvLookup Env(std::map<std::string, std::string> vars) {
    // The map is captured by value, so the lookup stays usable after the argument is gone. Names
    // are compared exactly, which is why the cases spell them in upper case: the store has to ask
    // for "SERVICE.PORT" when a test reads "service.port".
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
        // An unset name gives nullopt, while a name set to "" gives an empty string, so skipping
        // empty variables is left to the store under test.
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

}  // namespace

TEST(ConfigStore, PrecedenceEnvironmentFileDefault) {
    TempDir dir;
    WriteFile(dir.path() / "config.ini", "[service]\nport = 9100\n");
    struct Case {
        std::map<std::string, std::string> env;
        bool withFile;
        int64_t want;
    };
    const Case cases[] = {
        {{{"SERVICE.PORT", "9200"}}, true, 9200},  // environment over file
        {{{"SERVICE.PORT", ""}}, true, 9100},      // empty variable counts as absent
        {{}, true, 9100},                          // file over default
        {{}, false, 9000},                         // default
    };
    for (const auto& c : cases) {
        cfg::Store store;
        store.SetEnv(Env(c.env));
        if (c.withFile) {
            EXPECT_FALSE(store.LoadFile({dir.path().string(), "config", "ini"}));
        }
        EXPECT_EQ(store.Int("service.port"), c.want);
        EXPECT_EQ(store.Int("SERVICE.Port"), c.want) << "keys are case-insensitive";
    }
}

TEST(ConfigStore, ValueConversions) {
    struct Case {
        std::string text;
        int64_t asInt;
        bool asBool;
    };
    // The prefix selects the base: 0x2328 is 8192+768+32+8 = 9000, and 0o21450 and 021450 are both
    // 8192+512+256+40 = 9000. Text that is no number gives 0 instead of an error. As a bool,
    // "9000" is false although it is not zero, and "tRUE" is false because only certain spellings
    // count.
    const Case cases[] = {
        {"9000", 9000, false},    {"0x2328", 9000, false}, {"abc", 0, false},
        {"0o21450", 9000, false}, {"021450", 9000, false}, {"0b11", 3, false},
        {"-12", -12, false},      {"1", 1, true},          {"yes", 0, false},
        {"t", 0, true},           {"True", 0, true},       {"TRUE", 0, true},
        {"tRUE", 0, false},       {"", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cfg::ParseInt(c.text), c.asInt) << c.text;
        EXPECT_EQ(cfg::ParseBool(c.text), c.asBool) << c.text;
    }
}

TEST(ConfigStore, FileFormats) {
    struct Case {
        std::string format, file, body;
    };
    // The bodies state the same two settings in different syntaxes. The host "::1" contains
    // colons, so a parser that cuts at the wrong separator fails, and the trailing comments must
    // not end up in the values.
    const Case cases[] = {
        {"ini", "config.ini", "top = 1\n[service]\nport = 9100 ; comment\nhost = \"::1\"\n"},
        {"env", "config.env", "service.port=9100\nservice.host=::1\n"},
        {"json", "config.json", R"({"service": {"port": 9100, "host": "::1"}})"},
        {"toml", "config.toml", "[service]\nport = 9100\nhost = \"::1\"\n"},
        {"yaml", "config.yaml", "service:\n  port: 9100\n  host: \"::1\"\n"},
        {"properties", "config.properties", "# c\nservice.port = 9100\nservice.host=::1\n"},
        {"hcl", "config.hcl", "service {\n  port = 9100\n  host = \"::1\" # c\n}\n"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        WriteFile(dir.path() / c.file, c.body);
        cfg::Store store;
        store.SetEnv(Env({}));
        EXPECT_FALSE(store.LoadFile({dir.path().string(), "config", c.format})) << c.format;
        EXPECT_EQ(store.Int("service.port"), 9100) << c.format;
        EXPECT_EQ(store.String("service.host"), "::1") << c.format;
    }
}

TEST(ConfigStore, EmptySuffixParsesTheFoundFileAsEnvLines) {
    TempDir dir;
    WriteFile(dir.path() / "config.ini", "service.port=9300\n");
    cfg::Store store;
    store.SetEnv(Env({}));
    // With no format given, the search still finds config.ini by its base name, and the line is
    // taken as a complete dotted key.
    EXPECT_FALSE(store.LoadFile({dir.path().string(), "config", ""}));
    EXPECT_EQ(store.Int("service.port"), 9300);

    cfg::Store asIni;
    asIni.SetEnv(Env({}));
    EXPECT_FALSE(asIni.LoadFile({dir.path().string(), "config", "ini"}));
    EXPECT_EQ(asIni.Int("service.port"), 9000) << "as ini the line sits under no heading";
}

TEST(ConfigStore, FileSearchOrderAndFailures) {
    TempDir dir;
    cfg::Store store;
    store.SetEnv(Env({}));
    // The directory is still empty here, so the load must fail, yet the store keeps answering with
    // its defaults.
    auto missing = store.LoadFile({dir.path().string(), "config", "ini"});
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find("Not Found"), std::string::npos) << *missing;
    EXPECT_EQ(store.Int("service.port"), 9000);

    // json comes before ini; the format option decides how the found file is read.
    WriteFile(dir.path() / "config.ini", "[service]\nport = 9100\n");
    // Only this file holds 9400, so reading that value proves it was picked ahead of config.ini
    // and was not parsed as JSON despite its name.
    WriteFile(dir.path() / "config.json", "service.port=9400\n");
    EXPECT_FALSE(store.LoadFile({dir.path().string(), "config", "env"}));
    EXPECT_EQ(store.Int("service.port"), 9400);

    // Both files still exist, so this failure comes from the format name and not from the search.
    EXPECT_TRUE(store.LoadFile({dir.path().string(), "config", "xml"}));
    EXPECT_TRUE(store.LoadFile({dir.path().string(), "config", "json"})) << "not JSON";
}

TEST(ConfigStore, ListsAndClientIds) {
    cfg::Store store;
    // Two blanks separate the addresses on purpose: splitting must not produce an empty element
    // between them.
    store.SetEnv(Env({{"REDIS.CLUSTERNODE", "10.0.0.1:7000  10.0.0.2:7001"}}));
    EXPECT_EQ(store.Strings("redis.clusterNode"),
              (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7001"}));

    cfg::Store other;
    EXPECT_EQ(store.String("mqtt.clientId").size(), 36u);
    EXPECT_NE(store.String("mqtt.clientId"), other.String("mqtt.clientId"));
    // A UUID is laid out 8-4-4-4-12, so 8+1+4+1 = 14 characters come before the version digit.
    EXPECT_EQ(store.String("mqtt.clientId")[14], '4') << "a version-4 UUID";
}

TEST(ConfigArgs, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::optional<int> exit;
        cfg::Options want;
    };
    // One or two dashes work alike, and a value follows "=" or comes as the next argument, where
    // "" is a real value. Parsing stops at the first plain word, so "-bogus" after "rest" is no
    // error. Help exits with 0; an unknown flag or a missing value exits with 2.
    const Case cases[] = {
        {{"rowferry"}, std::nullopt, {}},
        {{"rowferry", "-config", "/x/"}, std::nullopt, {"/x/", "config", "ini"}},
        {{"rowferry", "--configName=app", "-configSuffix", ""},
         std::nullopt,
         {"./etc/", "app", ""}},
        {{"rowferry", "-configSuffix=yaml", "rest", "-bogus"},
         std::nullopt,
         {"./etc/", "config", "yaml"}},
        {{"rowferry", "-h"}, 0, {}},
        {{"rowferry", "--help"}, 0, {}},
        {{"rowferry", "-bogus"}, 2, {}},
        {{"rowferry", "-config"}, 2, {}},
    };
    for (const auto& c : cases) {
        auto got = cfg::ParseArgs(c.args);
        EXPECT_EQ(got.exitCode, c.exit) << c.args.back();
        // Help and errors both print the usage text, and the options are not compared once an exit
        // code is set.
        if (c.exit) {
            EXPECT_NE(got.output.find("配置文件所属文件夹路径,默认:./etc/"), std::string::npos);
            continue;
        }
        EXPECT_EQ(got.options.configPath, c.want.configPath);
        EXPECT_EQ(got.options.configName, c.want.configName);
        EXPECT_EQ(got.options.configSuffix, c.want.configSuffix);
    }
}
