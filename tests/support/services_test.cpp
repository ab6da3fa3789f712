// Every server that scripts/services.sh started accepts connections on the
// port its env file names.
#include "support/services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace rowferry::testing {
namespace {

// Empty on success, else the reason.
std::string ConnectLoopback(int port) {
    // Opens a blocking TCP socket, so a port that refuses gives its reason at once through errno.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return std::strerror(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Port and address go into sockaddr_in in network byte order, hence htons and htonl.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    // The reason is read before close(), which may overwrite errno.
    const std::string error = rc == 0 ? "" : std::strerror(errno);
    ::close(fd);
    return error;
}

TEST(Services, EveryPortAcceptsConnections) {
    for (const char* name : {"MQTT_PORT", "RABBIT_PORT", "RABBIT_API_PORT", "REDIS_PORT",
                             "MARIADB_PORT", "POSTGRES_PORT", "INFLUX_PORT"}) {
        // Comparing with "" puts the reason for a failed connection into the test's message, and
        // EXPECT goes on to the other ports.
        EXPECT_EQ(ConnectLoopback(ServicePort(name)), "") << name;
    }
    const auto cluster = ServiceList("REDIS_CLUSTER_PORTS");
    ASSERT_EQ(cluster.size(), 3u);
    for (const auto& port : cluster) {
        EXPECT_EQ(ConnectLoopback(std::stoi(port)), "") << "redis cluster node " << port;
    }
}

// UDP has no handshake that a connection attempt could observe, so INFLUX_UDP_PORT is only checked
// for being set, as the credentials are.
TEST(Services, CredentialsAndUdpPortArePresent) {
    for (const char* name :
         {"RABBIT_USER", "RABBIT_PASSWORD", "MARIADB_USER", "MARIADB_PASSWORD", "MARIADB_DB",
          "POSTGRES_USER", "POSTGRES_PASSWORD", "POSTGRES_DB", "INFLUX_UDP_PORT"}) {
        EXPECT_FALSE(Service(name).empty()) << name;
    }
}

TEST(Services, MissingFileOrNameFails) {
    EXPECT_THROW(ReadServicesEnv("/nonexistent/services.env"), std::runtime_error);
    EXPECT_THROW(Service("NO_SUCH_SERVICE_PORT"), std::runtime_error);
}

}  // namespace
}  // namespace rowferry::testing
