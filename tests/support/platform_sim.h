// A tools/platform-sim process for tests: started on a free loopback port with a
// fixture, driven through its control routes, ended when the object goes.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

namespace rowferry::testing {

class PlatformSim {
  public:
    // Starts the simulator and waits (at most 10 seconds) until it listens; throws
    // when it does not.
    explicit PlatformSim(const nlohmann::json& fixture = nlohmann::json::object());
    ~PlatformSim();
    PlatformSim(const PlatformSim&) = delete;
    PlatformSim& operator=(const PlatformSim&) = delete;

    int Port() const { return port_; }
    // "127.0.0.1:<port>"
    std::string Address() const;

    // Every recorded request, oldest first: {"method", "path" (as sent),
    // "decodedPath", "query" (as sent), "params", "headers", "body"}.
    nlohmann::json Requests() const;
    // The recorded requests whose decoded path is `path` ("/core/auth/token").
    nlohmann::json Requests(const std::string& path) const;
    void ClearRequests();

    // Replaces the fixture (over the built-in defaults) or merges a patch into it.
    void SetFixture(const nlohmann::json& fixture);
    void PatchFixture(const nlohmann::json& patch);

  private:
    nlohmann::json call(const std::string& method, const std::string& path,
                        const std::string& body = "") const;

    std::string dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace rowferry::testing
