#pragma once
// The application object: brings up every component in a fixed order, runs the
// handlers until a termination signal, then stops them and closes connections.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"

namespace rowferry::http::server {
class Server;
}

namespace rowferry::app {

class Handler {
  public:
    virtual ~Handler() = default;
    // Called on the starting thread; must return promptly.
    virtual void Start() = 0;
    // Called on the starting thread at shutdown, before any connection is closed.
    virtual void Stop() = 0;
    // Called on the starting thread on SIGHUP; must return promptly.
    virtual void Reload() {}
};

class App {
  public:
    virtual ~App() = default;
    // The HTTP server; routes are registered on it before Run.
    virtual http::server::Server& GetServer() = 0;
    // Tells "/readyz" of the diagnostics listener why the service is not
    // ready (empty: ready); set before Run.
    virtual void SetReadiness(std::function<std::string()> notReady) = 0;
    // Never returns: the process ends inside it.
    [[noreturn]] virtual void Run(const std::vector<Handler*>& handlers) = 0;
};

// Blocks the termination signals and SIGHUP in the calling thread, so that
// every thread made afterwards inherits the mask and only Run's wait receives
// them. Call it first thing in main.
void BlockTerminationSignals();

// The name of a termination signal as the shutdown line prints it.
std::string SignalName(int signal);

using base::text::JoinHostPort;

std::unique_ptr<App> NewApp();

}  // namespace rowferry::app
