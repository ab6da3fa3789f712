/*
 * Provides four middleware layers: cross-origin headers, exception handling, gzip compression and
 * a limit on concurrent calls. Each wraps the next handler and acts around the call, or answers
 * without making it. They work on the answer buffered in the Context, so headers and body can
 * still change after the inner handler has returned. GzipBytes throws on failure, so Recover has
 * to be added before Gzip to catch that.
 */
#include <execinfo.h>
#include <zlib.h>

#include <memory>

#include "base/logger/logger.h"
#include "http/server/server.h"

namespace rowferry::http::server {
namespace {

constexpr size_t kStackLimit = 4096;

// The calling thread's backtrace, at most kStackLimit bytes.
std::string StackExcerpt() {
    void* frames[64];
    int count = backtrace(frames, 64);
    // backtrace_symbols allocates one block for the whole array, so a single free releases it. If
    // it returns null, the excerpt is empty.
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                         &std::free);
    std::string out;
    for (int i = 0; symbols && i < count && out.size() < kStackLimit; ++i) {
        out += symbols.get()[i];
        out += '\n';
    }
    if (out.size() > kStackLimit) out.resize(kStackLimit);
    return out;
}

std::string GzipBytes(const std::string& data, int level) {
    z_stream zs{};
    // windowBits 15 + 16 writes the gzip header and trailer.
    if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("gzip: deflateInit2 failed");
    }
    // Sized after deflateInit2, since the bound depends on its settings; the single Z_FINISH call
    // then has room for the whole result.
    std::string out(deflateBound(&zs, data.size()) + 32, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    int rc = deflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    // Runs before `rc` is checked, so the zlib state is freed on the failing path too.
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
    return out;
}

}  // namespace

MiddlewareFunc CORS() {
    return [](HandlerFunc next) -> HandlerFunc {
        return [next = std::move(next)](Context& c) -> Err {
            if (c.Method() != "OPTIONS") {
                c.AddHeader("Vary", "Origin");
                c.SetHeader("Access-Control-Allow-Origin", "*");
                c.SetHeader("Access-Control-Expose-Headers", "count,token");
                return next(c);
            }
            // A preflight is answered here without calling `next`, so with this layer on the
            // server it gets 204 even for a path without a route.
            c.AddHeader("Vary", "Origin");
            c.AddHeader("Vary", "Access-Control-Request-Method");
            c.AddHeader("Vary", "Access-Control-Request-Headers");
            c.SetHeader("Access-Control-Allow-Origin", "*");
            c.SetHeader("Access-Control-Allow-Methods", "GET,HEAD,PUT,PATCH,POST,DELETE");
            c.SetHeader("Access-Control-Allow-Headers", "Authorization,Origin,Content-Type,Accept");
            c.NoContent(204);
            return nullptr;
        };
    };
}

MiddlewareFunc Recover() {
    return [](HandlerFunc next) -> HandlerFunc {
        return [next = std::move(next)](Context& c) -> Err {
            std::string what;
            try {
                return next(c);
            } catch (const std::exception& e) {
                what = e.what();
            } catch (...) {
                what = "unknown panic";
            }
            base::logger::Errorf("[PANIC RECOVER] {} {}", what, StackExcerpt());
            return MakeError(what);
        };
    };
}

MiddlewareFunc Gzip(int level) {
    return [level](HandlerFunc next) -> HandlerFunc {
        return [level, next = std::move(next)](Context& c) -> Err {
            c.AddHeader("Vary", "Accept-Encoding");
            if (c.RequestHeader("Accept-Encoding").find("gzip") == std::string::npos) {
                return next(c);
            }
            // An inner handler that returned an error without answering leaves the body empty
            // here. The error handler writes its text after the layers have returned, so that text
            // goes out uncompressed.
            Err err = next(c);
            // An empty answer goes out as it is, without Content-Encoding.
            Response& res = c.Res();
            if (!res.body.empty()) {
                res.body = GzipBytes(res.body, level);
                c.SetHeader("Content-Encoding", "gzip");
            }
            return err;
        };
    };
}

MiddlewareFunc InFlight(size_t limit, std::string message) {
    // One counter per InFlight call, shared by the handlers wrapped with its result. It cannot be
    // created while wrapping, since Server::Dispatch rebuilds its chain for each request and the
    // count would start again at 0.
    auto inFlight = std::make_shared<std::atomic<size_t>>(0);
    return [=](HandlerFunc next) -> HandlerFunc {
        return [=, next = std::move(next)](Context& c) -> Err {
            // fetch_add returns the count before this call: with a limit of 2, calls that see 0
            // and 1 enter, and one that sees 2 takes its increment back and gets 503.
            if (inFlight->fetch_add(1) >= limit) {
                inFlight->fetch_sub(1);
                return std::make_shared<StatusError>(503, message);
            }
            // The destructor gives the slot back on a normal return and on an exception from
            // `next`.
            struct Leave {
                std::atomic<size_t>& count;
                ~Leave() { count.fetch_sub(1); }
            } leave{*inFlight};
            return next(c);
        };
    };
}

}  // namespace rowferry::http::server
