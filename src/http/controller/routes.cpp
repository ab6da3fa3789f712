/*
 * Binds the controller's HTTP routes. The two that reach a database share one limit on calls in
 * flight, while the reload route stays outside it and so still answers when that limit is used up.
 */
#include <algorithm>

#include "http/controller/db_client.h"
#include "http/controller/endpoints.h"
#include "service/config.h"
#include "service/restful_api/restful_api.h"

namespace rowferry::http::controller {

namespace web = service::web;

// A configured 0 or -5 becomes 1 before the cast, which would turn a negative number into a huge
// size_t.
void dbClient::RegisterRoute(web::Group& g) {
    // Both open database connections: together at most `http.slowCalls` at once.
    auto slow = web::InFlight(
        static_cast<size_t>(std::max<int64_t>(1, service::config::GetInt("http.slowCalls"))),
        kSlowCallsBusy);
    g.GET("/columns", slow([](web::Context& c) -> web::Err {
              ColumnsQuery q{c.QueryParam("driverName"), c.QueryParam("host"),
                             c.QueryParam("port"),       c.QueryParam("username"),
                             c.QueryParam("password"),   c.QueryParam("dbName"),
                             c.QueryParam("tableName")};
              Answer a = GetTableColumns(q);
              c.JSON(a.status, a.body);
              return nullptr;
          }));
    // Answers as soon as Ctx is swapped; the new pass runs later on the supervisor thread, so its
    // errors show in the log, not here.
    g.PUT("/reload", [this](web::Context& c) -> web::Err {
        reload();
        c.JSON(200, model::Message{"重启成功"});
        return nullptr;
    });
    g.POST("/debug", slow([](web::Context& c) -> web::Err {
               auto answer = Debug(c.Body());
               if (auto* f = std::get_if<Failure>(&answer)) {
                   return service::restful_api::NewHTTPError(f->status, f->key, f->message);
               }
               c.JSON(200, std::get<model::Message>(answer));
               return nullptr;
           }));
}

}  // namespace rowferry::http::controller
