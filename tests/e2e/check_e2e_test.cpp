// The built binary's configuration check (-check, -check -connect), its
// version, its usage, and the warnings at start for the same problems.
#include <gtest/gtest.h>

#include "e2e/forward_support.h"

namespace rowferry::testing {
namespace {

// Writes `body` as etc/config.ini in `dir` and returns the file's path.
std::filesystem::path WriteConfig(const TempDir& dir, const std::string& body) {
    std::filesystem::create_directories(dir.path() / "etc");
    const auto path = dir.path() / "etc" / "config.ini";
    // The temporary stream closes at the end of this statement, so the text is on disk before a
    // process is started on it.
    std::ofstream(path) << body;
    return path;
}

// Runs -check on one folder per case and compares the exit code and the report. The lines are
// searched for one by one, so neither their order nor further lines matter.
TEST(Check, ReportsEveryProblemOfTheConfiguration) {
    struct Case {
        std::string name;
        std::string body;  // none: no file in the folder
        std::map<std::string, std::string> env;
        int exit;
        std::vector<std::string> lines;  // each on standard output; "@" stands for the file
    };
    // The good case shows that 0x10 passes as a whole number. The bad ones show that yes and on
    // are not booleans, that 10s is not a number, and that a value from the environment is
    // reported under its variable's name instead of the file.
    const std::vector<Case> cases = {
        {"good",
         "[service]\nport = 9100\nenable = true\n[log]\nlevel = info\n[http]\nreadTimeout = 0x10\n",
         {},
         0,
         {"configuration file @\n", "configuration OK\n"}},
        {"misspelled keys",
         "[service]\nprot = 39101\n[log]\nlevl = info\n",
         {},
         1,
         {"error: @: unknown key \"service.prot\" (did you mean \"service.port\"?)\n",
          "error: @: unknown key \"log.levl\" (did you mean \"log.level\"?)\n",
          "configuration has 2 problem(s)\n"}},
        {"values of the wrong type",
         "[service]\nport = \"abc\"\nenable = yes\n[log]\nlevel = verbose\n[mqtt]\nport = 10s\n",
         {},
         1,
         {"error: @: service.port: \"abc\" is not a whole number\n",
          "error: @: service.enable: \"yes\" is not a boolean (true, false, 1, 0)\n",
          "error: @: log.level: \"verbose\" is not a level (panic, fatal, error, warn, info, "
          "debug, trace)\n",
          "error: @: mqtt.port: \"10s\" is not a whole number\n"}},
        {"environment",
         "[service]\nport = 9100\n",
         {{"SERVICE.PORT", "abc"}, {"REDIS.CLUSTER", "on"}},
         1,
         {"error: environment SERVICE.PORT: service.port: \"abc\" is not a whole number\n",
          "error: environment REDIS.CLUSTER: redis.cluster: \"on\" is not a boolean"}},
        {"unparsable",
         "[service]\nport = 1\n[log\nlevel = info\n",
         {},
         1,
         {"error: ini: unclosed section header on line 3 (@)\n"}},
        {"missing", "", {}, 1, {"error: Config File \"config\" Not Found in \"["}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Made even when no file is written, so that in the missing case -config names a folder
        // that exists and merely lacks the file.
        std::filesystem::create_directories(dir.path() / "etc");
        const std::string file = c.body.empty() ? "" : WriteConfig(dir, c.body).string();
        Process p({BinaryPath(), "-check", "-config", (dir.path() / "etc").string()}, dir.path(),
                  c.env);
        EXPECT_EQ(p.Wait(), c.exit) << p.Stdout() << p.Stderr();
        const std::string out = p.Stdout();
        // Taken by value, since the placeholder is replaced in the copy.
        for (std::string line : c.lines) {
            // Replaces the first "@" alone, which is enough as no expected line has two. "error:
            // @: unknown key" becomes "error: <dir>/etc/config.ini: unknown key".
            if (auto at = line.find('@'); at != std::string::npos) line.replace(at, 1, file);
            EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
        }
        // Problems belong to the report on standard output, so standard error stays empty even
        // when the check fails.
        EXPECT_EQ(p.Stderr(), "");
    }
}

// Without -config a missing file is the usual case and no problem.
TEST(Check, DefaultsAloneAreAGoodConfiguration) {
    TempDir dir;
    // The folder has no etc at all. The same missing file that gives exit code 1 with -config
    // gives 0 here.
    Process p({BinaryPath(), "-check"}, dir.path());
    EXPECT_EQ(p.Wait(), 0) << p.Stdout();
    EXPECT_NE(p.Stdout().find("no configuration file (Config File \"config\" Not Found"),
              std::string::npos)
        << p.Stdout();
}

// The service starts on what it can read, and says once what it cannot.
TEST(Check, TheSameProblemsAreWarningsAtStart) {
    TempDir dir;
    // No -config is passed below: etc/config.ini under the working directory is found by default.
    const auto file = WriteConfig(dir, "[service]\nprot = 39101\nenable = yes\n").string();
    Process p({BinaryPath()}, dir.path());
    // Waits for the start line before the signal, so that the process has got through its start
    // and can end with 0.
    ASSERT_TRUE(p.WaitFor("启动rowferry", true));
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(), 0);
    // Read after the exit, so the search for a repeated line covers the whole run.
    const std::string err = p.Stderr();
    // The log escapes quotes inside msg, hence a backslash before each quote, unlike the plain
    // quotes in the -check report.
    for (const std::string msg :
         {"unknown key \\\"service.prot\\\" (did you mean \\\"service.port\\\"?)",
          "service.enable: \\\"yes\\\" is not a boolean (true, false, 1, 0)"}) {
        const std::string line = "level=warning msg=\"" + file + ": " + msg + "\"\n";
        const auto at = err.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\nin:\n" << err;
        // Searches again from one past the first hit. If there was none, npos + 1 wraps to 0 and
        // this search finds nothing either, so just the check above fails.
        EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "once: " << line;
    }
}

// One run has a broker, a platform and a good record that answer, next to a record whose database
// refuses. Later runs change the broker and then the platform.
TEST(Check, ConnectTriesTheBrokerThePlatformAndEachRecordsDatabase) {
    records::GatewaySettings refusing = SettingsOf(kMariaDB);
    refusing.Port = FreePort();  // nothing listens there
    const Json records = Json::array(
        {Record("r-good", SettingsOf(kMariaDB), "t_good", {{"tags", {Mapping("a", "t1", "u1")}}}),
         Record("r-refused", refusing, "t_refused", {{"tags", {Mapping("a", "t1", "u1")}}})});
    PlatformSim sim(Fixture(records));
    TempDir dir;
    std::map<std::string, std::string> env = PlatformEnv(sim);
    env.insert(
        {{"MQTT.HOST", "127.0.0.1"}, {"MQTT.PORT", std::to_string(ServicePort("MQTT_PORT"))}});
    Process p({BinaryPath(), "-check", "-connect"}, dir.path(), env);
    // The refused record alone makes the exit code 1, though the other lines say OK.
    EXPECT_EQ(p.Wait(), 1);
    const std::string out = p.Stdout();
    // The r-refused entry stops after the colon because the error text that follows is not fixed
    // here; the check after the loop makes sure it is not OK.
    for (const std::string& line : std::vector<std::string>{
             "configuration OK\n",
             "broker mqtt 127.0.0.1:" + std::to_string(ServicePort("MQTT_PORT")) +
                 " (mqtt.host, mqtt.port): OK\n",
             "platform 127.0.0.1:" + std::to_string(sim.Port()) +
                 " (traefik.host, traefik.port): OK, 2 \"dbClient\" record(s)\n",
             std::string("record r-good \"gw r-good\" driver=mysql table=t_good: OK\n"),
             std::string("record r-refused \"gw r-refused\" driver=mysql table=t_refused: ")}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
    }
    EXPECT_EQ(out.find("record r-refused \"gw r-refused\" driver=mysql table=t_refused: OK"),
              std::string::npos)
        << out;
    // The failed connection's error must not carry the record's database password into the report.
    EXPECT_EQ(out.find(refusing.Password), std::string::npos) << out;

    // RabbitMQ when data.action names it: a wrong password fails its line.
    for (const std::string& password : {Service("RABBIT_PASSWORD"), std::string("wrong")}) {
        // A fresh copy for each password, since insert would keep the RABBIT.PASSWORD of the round
        // before.
        std::map<std::string, std::string> rabbit = env;
        rabbit.insert({{"DATA.ACTION", "rabbit"},
                       {"RABBIT.HOST", "127.0.0.1"},
                       {"RABBIT.PORT", std::to_string(ServicePort("RABBIT_PORT"))},
                       {"RABBIT.USERNAME", Service("RABBIT_USER")},
                       {"RABBIT.PASSWORD", password},
                       {"RABBIT.VHOST", Service("RABBIT_VHOST")}});
        Process r({BinaryPath(), "-check", "-connect"}, dir.path(), rabbit);
        // Exit code 1 with the right password too, because r-refused is still among the records.
        // The broker's result has to be read from its line.
        EXPECT_EQ(r.Wait(), 1);
        const std::string line =
            "broker rabbit 127.0.0.1:" + std::to_string(ServicePort("RABBIT_PORT")) +
            " (rabbit.host, rabbit.port): ";
        const auto at = r.Stdout().find(line);
        // Stops here if the line is absent, since the position is used as an offset next.
        ASSERT_NE(at, std::string::npos) << r.Stdout();
        // Looks at the three characters right after the prefix: they are "OK\n" for the service's
        // password and must be something else for "wrong".
        EXPECT_EQ(r.Stdout().compare(at + line.size(), 3, "OK\n") == 0, password != "wrong")
            << r.Stdout();
    }

    // The platform unreachable: its line names where it was asked.
    const std::map<std::string, std::string> noPlatform = {
        {"MQTT.HOST", "127.0.0.1"},
        {"MQTT.PORT", std::to_string(ServicePort("MQTT_PORT"))},
        {"TRAEFIK.ENABLE", "true"},
        {"TRAEFIK.HOST", "127.0.0.1"},
        {"TRAEFIK.PORT", std::to_string(FreePort())}};
    Process unreachable({BinaryPath(), "-check", "-connect"}, dir.path(), noPlatform);
    EXPECT_EQ(unreachable.Wait(), 1);
    EXPECT_NE(unreachable.Stdout().find("platform 127.0.0.1:" + noPlatform.at("TRAEFIK.PORT") +
                                        " (traefik.host, traefik.port): "),
              std::string::npos)
        << unreachable.Stdout();
}

TEST(CommandLine, VersionUsageAndBadOptions) {
    TempDir dir;
    Process version({BinaryPath(), "-version"}, dir.path());
    EXPECT_EQ(version.Wait(), 0);
    EXPECT_EQ(version.Stdout(), "rowferry 1.0.2\n");
    EXPECT_EQ(version.Stderr(), "");

    Process help({BinaryPath(), "-h"}, dir.path());
    EXPECT_EQ(help.Wait(), 0);
    // The newline after the last three shows that they are listed without a value type, unlike the
    // string options.
    for (const char* option : {"-config string", "-configName string", "-configSuffix string",
                               "-check\n", "-connect\n", "-version\n"}) {
        EXPECT_NE(help.Stdout().find(option), std::string::npos) << option;
    }
    EXPECT_EQ(help.Stderr(), "");

    // An unknown option and a known one with a value that is not a boolean. Both exit with 2,
    // apart from the 1 of a failed check, and print the usage on standard error, where -h prints
    // it on standard output.
    for (const char* bad : {"-nope", "-check=maybe"}) {
        Process p({BinaryPath(), bad}, dir.path());
        EXPECT_EQ(p.Wait(), 2) << bad;
        EXPECT_NE(p.Stderr().find("Usage of rowferry:\n"), std::string::npos) << p.Stderr();
        EXPECT_EQ(p.Stdout(), "") << bad;
    }
}

}  // namespace
}  // namespace rowferry::testing
