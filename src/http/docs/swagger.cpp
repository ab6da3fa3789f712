/*
 * Serves the API documentation from memory: the description from ReadDoc, one HTML page and a
 * table of embedded files. The handler takes the part of the path matched by the route's catch-all
 * and compares it as an exact name, so no file system is involved. An unknown name gets a plain
 * 404 text as a finished answer, not an error for the error handler.
 */
#include <string_view>

#include "http/docs/docs.h"
#include "http/docs/swagger_ui_files.h"

namespace rowferry::http::docs {
namespace {

// The documentation page: the Swagger UI bundle loading doc.json beside it.
const char* const kIndexHTML = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <title>Swagger UI</title>
  <link rel="stylesheet" type="text/css" href="./swagger-ui.css">
  <link rel="stylesheet" type="text/css" href="./index.css">
  <link rel="icon" type="image/png" href="./favicon-32x32.png" sizes="32x32">
  <link rel="icon" type="image/png" href="./favicon-16x16.png" sizes="16x16">
</head>
<body>
  <div id="swagger-ui"></div>
  <script src="./swagger-ui-bundle.js" charset="UTF-8"></script>
  <script src="./swagger-ui-standalone-preset.js" charset="UTF-8"></script>
  <script>
    window.onload = function() {
      window.ui = SwaggerUIBundle({
        url: "doc.json",
        dom_id: "#swagger-ui",
        deepLinking: true,
        presets: [SwaggerUIBundle.presets.apis, SwaggerUIStandalonePreset],
        plugins: [SwaggerUIBundle.plugins.DownloadUrl],
        layout: "StandaloneLayout"
      });
    };
  </script>
</body>
</html>
)HTML";

// Chooses by the end of the name, case-sensitively, so swagger-ui.css.map counts as .map and not
// as .css. The returned views refer to literals and stay valid.
std::string_view ContentType(std::string_view name) {
    auto ends = [&](std::string_view ext) { return name.ends_with(ext); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "application/javascript";
    if (ends(".png")) return "image/png";
    if (ends(".map")) return "application/json";
    return "application/octet-stream";
}

}  // namespace

http::server::HandlerFunc WrapHandler() {
    return [](http::server::Context& c) -> http::server::Err {
        const std::string file = c.Param("*");
        if (file == "doc.json") {
            c.Blob(200, "text/plain; charset=utf-8", ReadDoc());
            return nullptr;
        }
        if (file == "index.html") {
            c.Blob(200, "text/html; charset=utf-8", kIndexHTML);
            return nullptr;
        }
        // The first entry of this name wins; doc.json and index.html are compared earlier and
        // would hide entries of the same name.
        for (std::size_t i = 0; i < kSwaggerUIFileCount; ++i) {
            const EmbeddedFile& f = kSwaggerUIFiles[i];
            if (file != f.name) continue;
            // The size is passed explicitly because images contain zero bytes, at which a plain C
            // string would end.
            c.Blob(200, ContentType(file),
                   std::string(reinterpret_cast<const char*>(f.data), f.size));
            return nullptr;
        }
        c.String(404, "404 page not found");
        return nullptr;
    };
}

}  // namespace rowferry::http::docs
