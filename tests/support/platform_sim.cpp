/*
 * Runs the simulator as a child process and talks to it over HTTP. The constructor writes the
 * fixture into a new folder, spawns the program and polls the port file for the number that
 * Address and the control calls then use. The control methods go through call, which turns a
 * failed request into an exception. The destructor ends the child before it removes the folder.
 */
#include "support/platform_sim.h"

#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace rowferry::testing {
namespace {

std::string MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base ? base : "/tmp") + "/platform-sim.XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs a writable copy with a
    // null byte at its end.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    return buf.data();
}

}  // namespace

PlatformSim::PlatformSim(const nlohmann::json& fixture) : dir_(MakeTempDir()) {
    std::string fixtureFile = dir_ + "/fixture.json";
    std::string portFile = dir_ + "/port";
    std::string logFile = dir_ + "/sim.log";
    std::ofstream(fixtureFile) << fixture.dump();

    std::vector<std::string> args = {
        ROWFERRY_PLATFORM_SIM, "--port", "0", "--port-file", portFile, "--fixture", fixtureFile};
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must stay unchanged until the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs the actions in this order: stdout opens the log first, so the copy made
    // for stderr lands there too.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(std::string("cannot start ") + ROWFERRY_PLATFORM_SIM);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_ == 0) {
        std::ifstream in(portFile);
        // While the file is missing or empty the extraction fails and port_ stays 0, so the loop
        // goes on.
        if (in >> port_) break;
        int status = 0;
        // With WNOHANG this returns 0 while the child runs, so an early exit is reported at once
        // and not after 10 s.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("platform-sim ended at start; see " + logFile);
        }
        if (std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("platform-sim did not start within 10 s; see " + logFile);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

PlatformSim::~PlatformSim() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        // Reaps the child, and keeps the folder in place until the process has ended.
        waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string PlatformSim::Address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

nlohmann::json PlatformSim::call(const std::string& method, const std::string& path,
                                 const std::string& body) const {
    httplib::Client client("127.0.0.1", port_);
    httplib::Result result = method == "GET"      ? client.Get(path)
                             : method == "DELETE" ? client.Delete(path)
                             : method == "PUT"    ? client.Put(path, body, "application/json")
                                                  : client.Post(path, body, "application/json");
    if (!result || result->status != 200) {
        throw std::runtime_error("platform-sim control " + method + " " + path + " failed");
    }
    // Throws when the body is not JSON, so even the routes whose result is ignored must answer
    // with JSON.
    return nlohmann::json::parse(result->body);
}

nlohmann::json PlatformSim::Requests() const {
    return call("GET", "/__requests");
}

nlohmann::json PlatformSim::Requests(const std::string& path) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : Requests()) {
        // The match is exact, not by prefix, and relies on every record having the key.
        if (r["decodedPath"] == path) out.push_back(r);
    }
    return out;
}

void PlatformSim::ClearRequests() {
    call("DELETE", "/__requests");
}

void PlatformSim::SetFixture(const nlohmann::json& fixture) {
    call("PUT", "/__fixture", fixture.dump());
}

void PlatformSim::PatchFixture(const nlohmann::json& patch) {
    call("POST", "/__fixture", patch.dump());
}

}  // namespace rowferry::testing
