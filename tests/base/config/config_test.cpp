/*
 * Checks how settings are found, parsed and converted, how command lines are read, and what is
 * reported for bad input. The file tests write a config file into a TempDir, give the Store a
 * made-up environment through Env, call LoadFile and read keys back. LoadFile returns an error
 * text or nothing, so EXPECT_FALSE on it means success. Many tests lean on service.port, whose
 * default is 9000: reading another number shows that the file or the environment was used.
 */
#include "base/config/config.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/process.h"

using namespace rowferry;

using rowferry::testing::TempDir;

namespace {

void WriteFile(const std::filesystem::path& p, const std::string& body) {
    // The stream is a temporary, so the file is flushed and closed before the function returns and
    // can be loaded at once. Binary mode keeps line ends and NUL bytes as given.
    std::ofstream(p, std::ios::binary) << body;
}

base::config::EnvLookup Env(std::map<std::string, std::string> vars) {
    // The map is captured by value, because the lookup is called after Env has returned. Names are
    // matched exactly, so the tests spell them in upper case, as the store asks for them.
    return [vars](const std::string& name) -> std::optional<std::string> {
        auto it = vars.find(name);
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
    // Each row takes one source away: with variable and file 9200 wins, without the variable 9100,
    // without the file the default 9000.
    const Case cases[] = {
        {{{"SERVICE.PORT", "9200"}}, true, 9200},  // environment over file
        {{{"SERVICE.PORT", ""}}, true, 9100},      // empty variable counts as absent
        {{}, true, 9100},                          // file over default
        {{}, false, 9000},                         // default
    };
    for (const auto& c : cases) {
        base::config::Store store;
        store.SetEnv(Env(c.env));
        if (c.withFile) {
            EXPECT_FALSE(store.LoadFile({dir.path().string(), "config", "ini"}));
        }
        EXPECT_EQ(store.Int("service.port"), c.want);
        EXPECT_EQ(store.Int("SERVICE.Port"), c.want) << "keys are case-insensitive";
    }
}

// These conversions do not fail: text that is no number reads as 0 and text that is no boolean as
// false. The prefix picks the base, and a bare leading zero means octal, so 0x2328, 0o21450 and
// 021450 are all 9000. Only certain spellings of true count, which is why "tRUE" is false.
TEST(ConfigStore, ValueConversions) {
    struct Case {
        std::string text;
        int64_t asInt;
        bool asBool;
    };
    const Case cases[] = {
        {"9000", 9000, false},    {"0x2328", 9000, false}, {"abc", 0, false},
        {"0o21450", 9000, false}, {"021450", 9000, false}, {"0b11", 3, false},
        {"-12", -12, false},      {"1", 1, true},          {"yes", 0, false},
        {"t", 0, true},           {"True", 0, true},       {"TRUE", 0, true},
        {"tRUE", 0, false},       {"", 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::config::ParseInt(c.text), c.asInt) << c.text;
        EXPECT_EQ(base::config::ParseBool(c.text), c.asBool) << c.text;
    }
}

// Writes the same two settings in each format. The host "::1" shows that colons inside a value
// survive, and the comments after values show that they are cut off.
TEST(ConfigStore, FileFormats) {
    struct Case {
        std::string format, file, body;
    };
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
        base::config::Store store;
        store.SetEnv(Env({}));
        EXPECT_FALSE(store.LoadFile({dir.path().string(), "config", c.format})) << c.format;
        EXPECT_EQ(store.Int("service.port"), 9100) << c.format;
        EXPECT_EQ(store.String("service.host"), "::1") << c.format;
    }
}

// An empty suffix still finds config.ini, but its lines are read as plain name=value pairs, so the
// dotted name works without a section.
TEST(ConfigStore, EmptySuffixParsesTheFoundFileAsEnvLines) {
    TempDir dir;
    WriteFile(dir.path() / "config.ini", "service.port=9300\n");
    base::config::Store store;
    store.SetEnv(Env({}));
    EXPECT_FALSE(store.LoadFile({dir.path().string(), "config", ""}));
    EXPECT_EQ(store.Int("service.port"), 9300);

    // The same file read as ini loads without an error, yet does not set service.port, so the
    // default shows.
    base::config::Store asIni;
    asIni.SetEnv(Env({}));
    EXPECT_FALSE(asIni.LoadFile({dir.path().string(), "config", "ini"}));
    EXPECT_EQ(asIni.Int("service.port"), 9000) << "as ini the line sits under no heading";
}

TEST(ConfigStore, FileSearchOrderAndFailures) {
    TempDir dir;
    base::config::Store store;
    store.SetEnv(Env({}));
    // A missing file is reported as an error, but the store stays usable and answers with
    // defaults.
    auto missing = store.LoadFile({dir.path().string(), "config", "ini"});
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find("Not Found"), std::string::npos) << *missing;
    EXPECT_EQ(store.Int("service.port"), 9000);

    // json comes before ini; the format option decides how the found file is read.
    WriteFile(dir.path() / "config.ini", "[service]\nport = 9100\n");
    // The body is written as env lines despite the file name. Reading 9400 proves both points at
    // once: config.json was chosen over config.ini, and it was parsed as "env".
    WriteFile(dir.path() / "config.json", "service.port=9400\n");
    EXPECT_FALSE(store.LoadFile({dir.path().string(), "config", "env"}));
    EXPECT_EQ(store.Int("service.port"), 9400);

    // The format is refused although a file is there to read; the next line fails because the
    // file's content does not fit its format.
    EXPECT_TRUE(store.LoadFile({dir.path().string(), "config", "xml"}));
    EXPECT_TRUE(store.LoadFile({dir.path().string(), "config", "json"})) << "not JSON";
}

namespace {

// Loads `body` as the file "config.<format>" into `store`, without environment.
std::optional<std::string> LoadBody(base::config::Store& store, const std::string& format,
                                    const std::string& body) {
    TempDir dir;
    WriteFile(dir.path() / ("config." + format), body);
    store.SetEnv(Env({}));
    return store.LoadFile({dir.path().string(), "config", format});
}

std::string Repeat(const std::string& part, size_t n) {
    std::string out;
    out.reserve(part.size() * n);
    for (size_t i = 0; i < n; ++i) out += part;
    return out;
}

// A YAML document whose last list stands for 10^6 values through aliases.
std::string AliasBomb() {
    // Each level is a list of ten aliases to the level before, and l0 holds ten texts, so l5
    // stands for 10 * 10^5 values while the text itself takes only a few hundred bytes. A limit on
    // file size alone would not stop it.
    std::string text = "service:\n  port: 9100\nl0: &l0 [" + Repeat("x, ", 9) + "x]\n";
    for (int level = 1; level <= 5; ++level) {
        const std::string prev = "*l" + std::to_string(level - 1);
        text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" +
                Repeat(prev + ", ", 9) + prev + "]\n";
    }
    return text;
}

}  // namespace

// A file that fails to parse must leave nothing behind. Many bodies set the port to 9100 before
// the damage, so reading 9000 afterwards shows that the part already parsed was not kept.
TEST(ConfigStore, DamagedFilesKeepTheDefaults) {
    // The length is given because a plain "\0" would end at its first byte and make an empty
    // string.
    const std::string nul("\0", 1);
    struct Case {
        std::string format;
        std::string body;
        std::string error;  // the start of the error text
    };
    // The expected texts are prefixes, and offsets count from 0: "service:\n" is 9 bytes and "
    // port: 9100" is 12, so the NUL after them is at 21. The two lists or maps that alias
    // themselves would unfold without end, and the depth limit stops them. In the toml case with
    // 300 "a." and 300 "b." neither key is too deep alone; only their sum passes 512.
    const Case cases[] = {
        {"yaml", "service:\n  port: 9100\nkey: &a [*a]\n", "yaml: nesting deeper than 512"},
        {"yaml", "service:\n  port: 9100\nkey: &a {k: *a}\n", "yaml: nesting deeper than 512"},
        {"yaml", AliasBomb(), "yaml: more than 100000 values"},
        {"yaml", "k: " + Repeat("[", 100000) + Repeat("]", 100000), "yaml: "},
        {"yaml", "service:\n  port: 9100" + nul + "\n", "yaml: NUL byte at offset 21"},
        {"yaml", "service:\n  port: 9100\n  hosts: [a, \"b\n", "yaml: "},
        {"json", "{\"service\": {\"port\": 9100}, \"k\": " + Repeat("[", 100000),
         "json: nesting deeper than 512"},
        {"json", "{\"service\": {\"port\": 9100}, \"k\": \"x" + nul + "\"}", "json: NUL byte"},
        {"json", "{\"service\": {\"port\": 9100, \"host\": \"abc}}", "[json.exception.parse_error"},
        {"json", "{\"service\": {\"port\": 9100, \"rpcPort\": 1e999}}",
         "[json.exception.out_of_range.406] number overflow"},
        {"toml", "[service]\nport = 9100\n" + Repeat("a.", 100000) + "a = 1\n",
         "toml: nesting deeper than 512"},
        {"toml", "[service]\nport = 9100\n[" + Repeat("a.", 100000) + "a]\n",
         "toml: nesting deeper than 512"},
        {"toml", "[service]\nport = 9100\nk = " + Repeat("[", 100000),
         "toml: nesting deeper than 512"},
        {"toml",
         "[service]\nport = 9100\nk = {" + Repeat("a.", 300) + "a = {" + Repeat("b.", 300) +
             "b = 1}}\n",
         "toml: nesting deeper than 512"},
        {"toml", "[service]\nport = 99999999999999999999\n", "toml: "},
        {"toml", "[service]\nport = 9100\nhost = \"abc\n", "toml: "},
        {"toml", "[service]\nport = 9100" + nul + "\n", "toml: NUL byte"},
        {"hcl", "service { port = 9100 }\n" + Repeat("a {", 100000),
         "hcl: line 2: nesting deeper than 512"},
        {"hcl", "service { port = 9100\n host = \"abc }\n", "hcl: line 2: bad value"},
        {"hcl", "service { port = 9100 }" + nul, "hcl: NUL byte"},
        {"ini", "[service]\nport = 9100\n" + nul, "ini: NUL byte at offset 22"},
        {"ini", "[service]\nport = 9100\n[db\n", "ini: unclosed section header on line 3"},
        {"env", "SERVICE.PORT=9100\nSERVICE.HOST" + nul + "=x\n", "env: NUL byte"},
        {"env", "SERVICE.PORT=9100\nSERVICE.HOST\n", "env: line 2 has no '='"},
        {"properties", "service.port=9100\nservice.host=a" + nul + "\n", "properties: NUL byte"},
    };
    for (const auto& c : cases) {
        base::config::Store store;
        auto err = LoadBody(store, c.format, c.body);
        // Must hold before *err is read below. The body is cut to 80 characters because some run
        // to 100000 and more.
        ASSERT_TRUE(err) << c.format << ": " << c.body.substr(0, 80);
        // rfind with position 0 looks only at the start, so this asks whether the error begins
        // with the expected text.
        EXPECT_EQ(err->rfind(c.error, 0), 0u) << c.format << ": " << *err;
        EXPECT_EQ(store.Int("service.port"), 9000) << c.format << ": " << *err;
    }
}

// The counterpart of the damaged files: large but valid input must load. The 510 brackets stay
// just under the depth limit of 512. The thousands of dots in floats, quoted text and comments
// must not be counted as nested keys, and a list used twice through an alias is far from the limit
// on values.
TEST(ConfigStore, OrdinaryFilesStayWithinTheLimits) {
    struct Case {
        std::string format;
        std::string body;
    };
    const Case cases[] = {
        {"toml", "[service]\nport = 9100\nfloats = [" + Repeat("1.5, ", 2000) + "2.5]\n" +
                     "when = 1979-05-27T07:32:00.999\n\"dotted.quoted.key\" = '" +
                     Repeat(".", 2000) + "'\n# " + Repeat("a.", 2000) + "\n[db." +
                     Repeat("x.", 200) + "y]\n" + Repeat("z.", 200) + "z = 1\n"},
        {"yaml", "service:\n  port: 9100\nlist: &l [" + Repeat("a, ", 1000) +
                     "a]\nagain: [*l, *l]\nk: " + Repeat("[", 300) + Repeat("]", 300) + "\n"},
        {"json",
         "{\"service\": {\"port\": 9100}, \"k\": " + Repeat("[", 510) + Repeat("]", 510) + "}"},
        {"hcl", Repeat("a {", 510) + "b = 1" + Repeat("}", 510) + "\nservice { port = 9100 }\n"},
    };
    for (const auto& c : cases) {
        base::config::Store store;
        auto err = LoadBody(store, c.format, c.body);
        // The message is built only when the check fails, that is when err holds a text, so *err
        // is not read on success.
        EXPECT_FALSE(err) << c.format << ": " << *err;
        EXPECT_EQ(store.Int("service.port"), 9100) << c.format;
    }
}

TEST(ConfigStore, FileOverTheSizeLimit) {
    base::config::Store store;
    // 22 bytes of settings and 1048576 of filler make the file 22 bytes too long. The port stands
    // at the very start, so the 9000 below shows that the file is refused whole and not read up to
    // the limit.
    auto err = LoadBody(store, "ini", "[service]\nport = 9100\n" + std::string(1 << 20, '#'));
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("config.ini: file longer than 1048576 bytes"), std::string::npos) << *err;
    EXPECT_EQ(store.Int("service.port"), 9000);
}

TEST(ConfigStore, ListsAndClientIds) {
    base::config::Store store;
    // Two spaces stand between the addresses, and the result must not gain an empty element from
    // them.
    store.SetEnv(Env({{"REDIS.CLUSTERNODE", "10.0.0.1:7000  10.0.0.2:7001"}}));
    EXPECT_EQ(store.Strings("redis.clusterNode"),
              (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7001"}));

    // Nothing sets mqtt.clientId, so each store makes its own. In the 36 characters of a UUID, 8
    // digits, a dash, 4 digits and a dash come first, which puts the version digit at index 14.
    base::config::Store other;
    EXPECT_EQ(store.String("mqtt.clientId").size(), 36u);
    EXPECT_NE(store.String("mqtt.clientId"), other.String("mqtt.clientId"));
    EXPECT_EQ(store.String("mqtt.clientId")[14], '4') << "a version-4 UUID";
}

// One dash or two mean the same, and a value may follow an equals sign or be the next argument,
// even an empty one. Parsing ends at the first plain word, so "-bogus" after "rest" is no error.
// Asking for help exits with 0, an unknown flag or a missing value with 2.
TEST(ConfigArgs, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        std::optional<int> exit;
        base::config::Options want;
    };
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
        auto got = base::config::ParseArgs(c.args);
        EXPECT_EQ(got.exitCode, c.exit) << c.args.back();
        // Both kinds of exit print the usage text, and the options are then not compared.
        if (c.exit) {
            EXPECT_NE(got.output.find("配置文件所属文件夹路径,默认:./etc/"), std::string::npos);
            continue;
        }
        EXPECT_EQ(got.options.configPath, c.want.configPath);
        EXPECT_EQ(got.options.configName, c.want.configName);
        EXPECT_EQ(got.options.configSuffix, c.want.configSuffix);
    }
}

// A switch standing alone means true and does not take the next argument, so "-connect" after
// "--check" is a switch of its own. Other values need an equals sign, and one that is no boolean,
// such as "yes", exits with 2. configGiven tells an explicit -config from the default path.
TEST(ConfigArgs, Switches) {
    struct Case {
        std::vector<std::string> args;
        std::optional<int> exit;
        base::config::Mode mode;
        bool connect;
        bool configGiven;
    };
    using base::config::Mode;
    const Case cases[] = {
        {{"rowferry"}, std::nullopt, Mode::Run, false, false},
        {{"rowferry", "-check"}, std::nullopt, Mode::Check, false, false},
        {{"rowferry", "--check", "-connect", "-config", "/x/"},
         std::nullopt,
         Mode::Check,
         true,
         true},
        {{"rowferry", "-check=true", "-connect=false"}, std::nullopt, Mode::Check, false, false},
        {{"rowferry", "-check=false"}, std::nullopt, Mode::Run, false, false},
        {{"rowferry", "-version"}, std::nullopt, Mode::Version, false, false},
        {{"rowferry", "-check=yes"}, 2, Mode::Run, false, false},
    };
    for (const auto& c : cases) {
        auto got = base::config::ParseArgs(c.args);
        EXPECT_EQ(got.exitCode, c.exit) << c.args.back();
        if (c.exit) continue;
        EXPECT_EQ(got.mode, c.mode) << c.args.back();
        EXPECT_EQ(got.connect, c.connect) << c.args.back();
        EXPECT_EQ(got.configGiven, c.configGiven) << c.args.back();
    }
    // Help that was asked for is ordinary output, while the text for a bad flag is marked as error
    // output.
    auto help = base::config::ParseArgs({"rowferry", "-h"});
    EXPECT_FALSE(help.outputIsError);
    EXPECT_NE(help.output.find("  -check\n"), std::string::npos) << help.output;
    EXPECT_TRUE(base::config::ParseArgs({"rowferry", "-nope"}).outputIsError);
}

// Unlike ParseInt and ParseBool, these return nothing for bad text, so a real zero can be told
// from a mistake: "-0" gives 0, while "abc" gives no value. Numbers too large for the type and
// trailing letters, as in "10s", are refused too.
TEST(ConfigCheck, StrictConversions) {
    EXPECT_EQ(base::config::TryParseInt("0x2328"), 9000);
    EXPECT_EQ(base::config::TryParseInt("-0"), 0);
    for (const char* bad : {"", "abc", "10s", "0x", "99999999999999999999", "1.5", "-"}) {
        EXPECT_EQ(base::config::TryParseInt(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(base::config::TryParseBool("F"), false);
    EXPECT_EQ(base::config::TryParseBool("True"), true);
    for (const char* bad : {"", "yes", "on", "tRUE", "2"}) {
        EXPECT_EQ(base::config::TryParseBool(bad), std::nullopt) << bad;
    }
}

// Loading succeeds although values are wrong; the mistakes are gathered in Problems(). The list is
// compared whole, so its order counts: first those of the file, then those of the environment.
// "redis.cluster: on" is not reported, because the variable overrides it with "true".
TEST(ConfigCheck, UnknownKeysAndWrongTypes) {
    TempDir dir;
    const auto file = (dir.path() / "config.yaml").string();
    WriteFile(file,
              "service:\n  prot: 39101\n  port: abc\n  enable: yes\nlog:\n  level: Debug\n"
              "auth:\n  serviceNetworks: [127.0.0.1/32, ::1/128]\nredis:\n  cluster: on\n");
    base::config::Store store;
    store.SetEnv(Env({{"MQTT.PORT", "x1"}, {"REDIS.CLUSTER", "true"}}));
    ASSERT_FALSE(store.LoadFile({dir.path().string(), "config", "yaml"}));
    EXPECT_EQ(store.FilePath(), file);
    const std::vector<std::string> want = {
        file + ": service.enable: \"yes\" is not a boolean (true, false, 1, 0)",
        file + ": service.port: \"abc\" is not a whole number",
        file + ": unknown key \"service.prot\" (did you mean \"service.port\"?)",
        "environment MQTT.PORT: mqtt.port: \"x1\" is not a whole number",
    };
    EXPECT_EQ(store.Problems(), want) << "redis.cluster: the environment's value is read";
    // A value that is present but bad reads as 0, not as the default 9000.
    EXPECT_EQ(store.Int("service.port"), 0) << "reads as before";

    // The first name lacks its section and a letter, the second has two letters swapped; both
    // still lead to the intended key.
    EXPECT_EQ(base::config::NearestKey("levl"), "log.level");
    EXPECT_EQ(base::config::NearestKey("mqtt.hots"), "mqtt.host");
}

// A file that does not parse is named with the line of the fault.
TEST(ConfigCheck, ParseErrorsNameTheFileAndLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"ini", "[service]\nport = 1\n[log\n"},
        {"toml", "[service]\nport = 1\nbad = = 2\n"},
        {"yaml", "service:\n  port: 1\n   bad: [\n"},
        {"json", "{\"service\": {\"port\": 1,\n\n}"},
        {"hcl", "a = 1\nb = 2\n}\n"},
        {"env", "A=1\nB=2\nnothing\n"},
    };
    for (const auto& [format, body] : cases) {
        TempDir dir;
        WriteFile(dir.path() / ("config." + format), body);
        base::config::Store store;
        store.SetEnv(Env({}));
        auto err = store.LoadFile({dir.path().string(), "config", format});
        ASSERT_TRUE(err) << format;
        EXPECT_NE(err->find("line 3"), std::string::npos) << *err;
        EXPECT_NE(err->find((dir.path() / ("config." + format)).string()), std::string::npos)
            << *err;
    }
}
