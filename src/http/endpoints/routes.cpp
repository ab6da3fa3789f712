/*
 * Connects the forwarding endpoints to their URLs. The handlers read their inputs from the
 * Context, call the endpoint logic or the supervisor and write JSON. /columns sends a failure as
 * its own answer, while /debug returns it as an error for the server's error handler. /status and
 * /reload run outside the limit that the other two share.
 */
#include <algorithm>
#include <chrono>

#include "base/config/config.h"
#include "base/metrics/metrics.h"
#include "forward/supervisor.h"
#include "http/endpoints/endpoints.h"
#include "http/errors/errors.h"

namespace rowferry::http::endpoints {

// The handlers keep a reference to `supervisor`, so it must outlive them. The limit is read once,
// here; a configured value below 1 counts as 1, because a negative number cast to size_t would
// become a huge limit.
void RegisterRoutes(http::server::Group& g, forward::Supervisor& supervisor) {
    // Both open database connections: together at most `http.slowCalls` at once.
    auto slow = http::server::InFlight(
        static_cast<size_t>(std::max<int64_t>(1, base::config::GetInt("http.slowCalls"))),
        kSlowCallsBusy);
    g.GET("/columns", slow([](http::server::Context& c) -> http::server::Err {
              // Filled by position, so the order must match the members of ColumnsQuery; as these
              // are strings throughout, a swap would still compile.
              ColumnsQuery q{c.QueryParam("driverName"), c.QueryParam("host"),
                             c.QueryParam("port"),       c.QueryParam("username"),
                             c.QueryParam("password"),   c.QueryParam("dbName"),
                             c.QueryParam("tableName")};
              Answer a = GetTableColumns(q);
              c.JSON(a.status, a.body);
              return nullptr;
          }));
    g.GET("/status", [&supervisor](http::server::Context& c) -> http::server::Err {
        c.JSON(200, StatusBody(supervisor.status(),
                               std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now() - base::metrics::Started())));
        return nullptr;
    });
    g.PUT("/reload", [&supervisor](http::server::Context& c) -> http::server::Err {
        supervisor.reload();
        c.JSON(200, records::Message{"重启成功"});
        return nullptr;
    });
    g.POST("/debug", slow([](http::server::Context& c) -> http::server::Err {
               auto answer = Debug(c.Body());
               if (auto* f = std::get_if<Failure>(&answer)) {
                   return http::errors::NewHTTPError(f->status, f->key, f->message);
               }
               c.JSON(200, std::get<records::Message>(answer));
               return nullptr;
           }));
}

}  // namespace rowferry::http::endpoints
