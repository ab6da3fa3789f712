#pragma once
// The API description document (Swagger 2.0) of the HTTP interface, and the
// documentation handler that serves it with the Swagger UI page.

#include <string>
#include <vector>

#include "http/server/server.h"

namespace rowferry::http::docs {

// The values filled into the document template.
struct DocInfo {
    std::string Version;
    std::string Host;
    std::string BasePath;
    std::vector<std::string> Schemes;
    std::string Title;
    std::string Description;
};

// The values of this service's document.
extern const DocInfo kServiceDoc;

// The document: the template filled with `info`.
std::string ReadDoc(const DocInfo& info = kServiceDoc);

// The "GET" "/swagger/*" handler: doc.json, index.html and the page's files;
// anything else is 404 "404 page not found".
http::server::HandlerFunc WrapHandler();

}  // namespace rowferry::http::docs
