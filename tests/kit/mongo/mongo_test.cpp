// MongoDB client without a server (Debian ships none): the connection text and
// its options as libmongoc reads them, and the failures of each start-up step.
#include "kit/mongo/pool.h"

#include <mongoc/mongoc.h>

#include <gtest/gtest.h>

#include "support/config.h"
#include "support/ports.h"

namespace rowferry::kit::mongo {
namespace {

using namespace std::chrono;

// The user name holds a blank and an @. In a connection string @ ends the credentials, so the name
// comes back whole only when URI escapes it.
Options Sample(const std::string& password) {
    Options o;
    o.username = "ro ot@x";
    o.password = password;
    o.host = "127.0.0.1";
    o.port = 27018;
    o.adminDb = "admin";
    o.poolSize = 7;
    return o;
}

TEST(MongoURI, AnyPasswordSurvivesAndOptionsAreSet) {
    // The second password is full of characters that separate the parts of a connection string;
    // the third adds non-ASCII text and a blank.
    for (const std::string password : {"plain", "p:a@s/s?w#o%rd", "空 白"}) {
        const auto options = Sample(password);
        mongoc_uri_t* uri = mongoc_uri_new(URI(options).c_str());
        ASSERT_NE(uri, nullptr) << password;
        EXPECT_STREQ(mongoc_uri_get_username(uri), "ro ot@x");
        EXPECT_STREQ(mongoc_uri_get_password(uri), password.c_str());
        EXPECT_STREQ(mongoc_uri_get_database(uri), "admin");
        const auto* host = mongoc_uri_get_hosts(uri);
        EXPECT_STREQ(host->host, "127.0.0.1");
        EXPECT_EQ(host->port, 27018);
        // The fallback 0 makes an option that was left out fail the check; the 7 is poolSize from
        // Sample.
        EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXPOOLSIZE, 0), 7);
        EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS, 0), 30000);
        EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_MAXIDLETIMEMS, 0), 30000);
        EXPECT_EQ(mongoc_uri_get_option_as_int32(uri, MONGOC_URI_CONNECTTIMEOUTMS, 0), 30000);
        mongoc_uri_destroy(uri);
    }
}

TEST(MongoPool, PingFailsAgainstAClosedPort) {
    auto options = Sample("secret");
    options.port = testing::UnusedPort();
    // Bounds how long Ping looks for a server, so the test ends soon instead of waiting for
    // libmongoc's default of 30 s.
    options.serverSelectionTimeout = milliseconds(300);
    auto pool = Pool::New(options, nullptr);
    ASSERT_TRUE(pool) << pool.error().message;
    // Connect reports no error although nothing listens on the port; the missing server shows up
    // first in Ping.
    ASSERT_FALSE((*pool)->Connect());
    auto err = (*pool)->Ping();
    ASSERT_TRUE(err);
    EXPECT_NE(err->message.find("No suitable servers found"), std::string::npos) << err->message;
    EXPECT_EQ(err->message.find("secret"), std::string::npos);
}

TEST(MongoPool, BadConnectionTextFailsWithoutThePassword) {
    auto options = Sample("secret");
    options.host = "";
    auto pool = Pool::New(options, nullptr);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().message.find("secret"), std::string::npos) << pool.error().message;
}

TEST(MongoInit, DisabledOpensNothing) {
    testing::SetConfig("mongo.enable", "false");
    // With the switch off Init leaves both globals null, and Close is then called in that state.
    Init(rowferry_mongo_new);
    EXPECT_EQ(Client, nullptr);
    EXPECT_EQ(Database, nullptr);
    Close();
}

TEST(MongoInit, BadConnectionTextIsFatal) {
    testing::SetConfig("mongo.enable", "true");
    testing::SetConfig("mongo.host", "");
    testing::SetConfig("mongo.password", "secret");
    // EXPECT_EXIT runs Init in a child process, so its exit leaves the test run alive; the text is
    // matched against what the child wrote to stderr.
    EXPECT_EXIT(Init(rowferry_mongo_new), ::testing::ExitedWithCode(1), "Mongo客户端创建错误: ");
}

}  // namespace
}  // namespace rowferry::kit::mongo
