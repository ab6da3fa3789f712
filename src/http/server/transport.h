#pragma once
// The connections under the router. cpp-httplib parses each request and writes
// its answer, but reads it through our own stream, which bounds the request
// before cpp-httplib sees it:
//
// - The head (request line and headers) is read into our buffer first, at most
//   Options::maxHeaderBytes of it and at most maxHeaderCount header lines
//   (else 431). Only a complete head is handed on.
// - The body is never read beyond its length: a Content-Length over
//   maxBodyBytes is refused (413) before a byte of the body is read; a chunked
//   body may take at most twice that with its framing, and is refused (413)
//   when it needs more or decodes to more; a body without length is empty. An
//   encoded body (Content-Encoding) is refused (415): it could inflate without
//   bound.
// - A whole request must arrive within readTimeout (else 408 after a partial
//   request); each piece of an answer must be sent within it.
// - A connection waits at most keepAliveTimeout for its next request, serves
//   at most keepAliveRequests, and gives its worker up at once when a new
//   connection waits for one.
// - Connections wait for one of `workers` threads in a queue of at most four
//   per worker; beyond that a connection is answered 503 at once.
// A refused request ends its connection; the client's remaining bytes are
// drained for at most two seconds first, so that it reads the answer.

#include <httplib.h>

#include <functional>

#include "http/server/server.h"

namespace rowferry::http::server {

class Workers;

class Transport final : public httplib::Server {
  public:
    using Dispatcher = std::function<void(const httplib::Request&, httplib::Response&)>;
    // The error answer of the transport's own refusals with the status `code`.
    using ErrorAnswer = std::function<Response(int code, const httplib::Request&)>;

    Transport(http::server::Options options, Dispatcher dispatch, ErrorAnswer error);

    // Lets the bound listener queue `count` connections not yet accepted
    // (cpp-httplib's own backlog of 5 drops the connections of a burst of
    // clients, which then retry a second later).
    void SetBacklog(int count);
    // The reason phrase of the statuses the transport answers by itself.
    static const char* Reason(int code);
    // Copies an answer into cpp-httplib's response.
    static void Fill(Response answer, httplib::Response& response);

    class Connection;

  private:
    bool process_and_close_socket(socket_t sock) override;
    void Serve(Connection& conn);

    const http::server::Options options_;
    const Dispatcher dispatch_;
    const ErrorAnswer error_;
    std::atomic<Workers*> workers_{nullptr};  // the queue of the running listener
};

}  // namespace rowferry::http::server
