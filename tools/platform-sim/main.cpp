// platform-sim: plays the platform's REST interface on a loopback address for
// tests, the demo and benchmarks. See README.md in this folder.

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "tools/platform-sim/simulator.h"

namespace {

using rowferry::tools::platformsim::Call;
using rowferry::tools::platformsim::Json;
using rowferry::tools::platformsim::ParseOrDiscard;
using rowferry::tools::platformsim::Reply;
using rowferry::tools::platformsim::Simulator;

constexpr const char* kUsage =
    "usage: platform-sim [--host 127.0.0.1] [--port 0] [--port-file FILE] [--fixture FILE]\n";

// Exit status 2 stands for bad arguments or an unusable fixture, 1 for a failure of the port file
// or the socket.
[[noreturn]] void Fail(const std::string& message, int status) {
    std::cerr << "platform-sim: " << message << "\n";
    std::exit(status);
}

bool IsLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The headers cpp-httplib adds for the peer's and its own address are not
// part of the request.
bool SentHeader(const std::string& name) {
    return name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
           name != "LOCAL_PORT";
}

Call ToCall(const httplib::Request& req) {
    Call call;
    call.method = req.method;
    // The target is split here because req.path is already decoded: "/a%2Fb?x=1" gives rawPath
    // "/a%2Fb" and rawQuery "x=1", while path is "/a/b". Without a question mark, mark is npos and
    // rawPath takes the whole target.
    auto mark = req.target.find('?');
    call.rawPath = req.target.substr(0, mark);
    call.rawQuery = mark == std::string::npos ? "" : req.target.substr(mark + 1);
    call.path = req.path;
    call.params.insert(req.params.begin(), req.params.end());
    for (const auto& [name, value] : req.headers) {
        if (SentHeader(name)) call.headers.emplace(name, value);
    }
    call.body = req.body;
    return call;
}

// Writes under a temporary name and renames at the end, so that a process waiting for the file to
// appear never reads it half written. The inner block closes the stream before the rename.
void WritePortFile(const std::string& path, int port) {
    std::string partial = path + ".partial";
    {
        std::ofstream out(partial);
        out << port << "\n";
        if (!out) Fail("cannot write " + partial, 1);
    }
    std::error_code ec;
    std::filesystem::rename(partial, path, ec);
    if (ec) Fail("cannot write " + path + ": " + ec.message(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string host = "127.0.0.1";
    int port = 0;
    std::string portFile;
    std::string fixtureFile;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        // Apart from help, an option takes exactly one value, and this test comes before the name
        // is looked at.
        if (i + 1 >= argc) Fail("missing value of " + arg + "\n" + kUsage, 2);
        std::string value = argv[++i];
        if (arg == "--host") {
            host = value;
        } else if (arg == "--port") {
            port = std::atoi(value.c_str());
        } else if (arg == "--port-file") {
            portFile = value;
        } else if (arg == "--fixture") {
            fixtureFile = value;
        } else {
            Fail("unknown option " + arg + "\n" + kUsage, 2);
        }
    }
    if (!IsLoopback(host)) Fail("only a loopback host is allowed: " + host, 2);

    // An empty object patches nothing, so without a fixture file the simulator runs on its
    // defaults.
    Json fixture = Json::object();
    if (!fixtureFile.empty()) {
        std::ifstream in(fixtureFile);
        if (!in) Fail("cannot read " + fixtureFile, 2);
        std::stringstream text;
        text << in.rdbuf();
        fixture = ParseOrDiscard(text.str());
        if (!fixture.is_object()) Fail(fixtureFile + " is not a JSON object", 2);
    }
    Simulator sim(fixture);

    httplib::Server server;
    // The server runs handlers on several threads, all sharing sim, which does its own locking.
    // sim is declared before server and therefore outlives it.
    auto handler = [&sim](const httplib::Request& req, httplib::Response& res) {
        Call call = ToCall(req);
        Reply reply;
        try {
            reply = call.path.rfind("/__", 0) == 0 ? sim.Control(call) : sim.Handle(call);
        } catch (const std::exception& e) {
            // A fixture member of an unexpected shape.
            reply = Reply{500, "text/plain; charset=utf-8", e.what(), {}, 0};
        }
        // The wait happens after the simulator has released its lock, so a delayed reply does not
        // hold up calls on other threads.
        if (reply.delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
        res.status = reply.status;
        for (const auto& [name, value] : reply.headers) res.set_header(name, value);
        res.set_content(reply.body, reply.contentType);
    };
    // One handler takes every path, which leaves the choice between a result, 404 and 405 to the
    // simulator.
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);

    // The socket is bound before the port is announced, since with port 0 the real number is known
    // only afterwards. Both branches yield a negative number on failure.
    int bound =
        port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound < 0) Fail("cannot listen on " + host + ":" + std::to_string(port), 1);
    if (!portFile.empty()) WritePortFile(portFile, bound);
    // std::endl flushes, so a parent process reading through a pipe sees the line at once.
    std::cout << "platform-sim listening on " << host << ":" << bound << std::endl;
    // Blocks until the server stops.
    return server.listen_after_bind() ? 0 : 1;
}
