#pragma once
// The API description document (Swagger 2.0) of the HTTP interface, and the
// documentation handler that serves it with the Swagger UI page.

#include <string>
#include <vector>

#include "http/server/server.h"

namespace rowferry::http::docs {

// The values filled into the document template.
struct swaggerInfo {
    std::string Version;
    std::string Host;
    std::string BasePath;
    std::vector<std::string> Schemes;
    std::string Title;
    std::string Description;
};

extern swaggerInfo SwaggerInfo;

// A document source of the registry.
class s {
  public:
    // The template filled with SwaggerInfo.
    std::string ReadDoc() const;
};

// The document of the source registered under `name` ("" when none is).
std::string ReadDoc(const std::string& name = "swagger");

// The "GET" "/swagger/*" handler: doc.json, index.html and the page's files;
// anything else is 404 "404 page not found".
http::server::HandlerFunc WrapHandler();

}  // namespace rowferry::http::docs
