/*
 * Builds the Swagger 2.0 description of the HTTP interface as one string. A fixed JSON template
 * holds the paths, parameters and models, with marked places for the scheme list and the five text
 * values of a DocInfo. ReadDoc copies the template, fills the places one after another by plain
 * text replacement and returns the copy, so the shared template stays unchanged between calls. No
 * JSON parser looks at the result, so template and values have to be valid JSON together. The
 * service's own values sit in kServiceDoc, which ReadDoc uses when called without an argument.
 */
#include "http/docs/docs.h"

#include <nlohmann/json.hpp>

namespace rowferry::http::docs {
namespace {

// Once the places are filled, this text is the document, so no comments can stand inside it. The
// paths are relative to basePath and repeat by hand what RegisterRoutes sets up, so a changed
// route, method or query parameter has to be changed here too. Each $ref names a definition
// further down by its full key: model.Gateway leads to model.Settings, then model.GWTag, then
// model.Tag. The answer of /status refers to the free-form model.Global, so its members are
// described just in that operation's prose, which has to follow StatusBody.
const char* const kDocTemplate = R"JSON({
    "schemes": {{ marshal .Schemes }},
    "swagger": "2.0",
    "info": {
        "description": "{{.Description}}",
        "title": "{{.Title}}",
        "contact": {},
        "license": {},
        "version": "{{.Version}}"
    },
    "host": "{{.Host}}",
    "basePath": "{{.BasePath}}",
    "paths": {
        "/columns": {
            "get": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "summary": "获取表字段",
                "operationId": "get-string",
                "parameters": [
                    {
                        "type": "string",
                        "description": "数据库类型",
                        "name": "driverName",
                        "in": "query",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "数据库地址",
                        "name": "host",
                        "in": "query",
                        "required": true
                    },
                    {
                        "type": "integer",
                        "description": "数据库端口",
                        "name": "port",
                        "in": "query",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "用户名",
                        "name": "username",
                        "in": "query",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "密码",
                        "name": "password",
                        "in": "query",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "数据库名",
                        "name": "dbName",
                        "in": "query",
                        "required": true
                    },
                    {
                        "type": "string",
                        "description": "表名",
                        "name": "tableName",
                        "in": "query",
                        "required": true
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/model.Global"
                        }
                    }
                }
            }
        },
        "/debug": {
            "post": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "summary": "根据id测试接口",
                "operationId": "get-string",
                "parameters": [
                    {
                        "description": "网关配置",
                        "name": "gw",
                        "in": "body",
                        "required": true,
                        "schema": {
                            "$ref": "#/definitions/model.Gateway"
                        }
                    }
                ],
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/model.Global"
                        }
                    }
                }
            }
        },
        "/status": {
            "get": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "produces": [
                    "application/json"
                ],
                "summary": "Status of the service and of each gateway record",
                "description": "version, uptimeSeconds, broker (\"connected\" or why not), pass (state \"starting\", \"ok\" or \"failed\", lastError) and records: id, name, driver, table, mode (\"per-message\" or \"batch\"), state (\"forwarding\", \"waiting\" for its database, or \"skipped\" with a reason), lastWrite (UTC, null: never), lastError, keptRows, drops",
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/model.Global"
                        }
                    }
                }
            }
        },
        "/reload": {
            "put": {
                "security": [
                    {
                        "ApiKeyAuth": []
                    }
                ],
                "consumes": [
                    "application/json"
                ],
                "produces": [
                    "application/json"
                ],
                "summary": "重载配置",
                "responses": {
                    "200": {
                        "description": "OK",
                        "schema": {
                            "$ref": "#/definitions/model.Message"
                        }
                    }
                }
            }
        }
    },
    "definitions": {
        "model.GWTag": {
            "type": "object",
            "properties": {
                "destField": {
                    "type": "string"
                },
                "srcField": {
                    "$ref": "#/definitions/model.Tag"
                },
                "type": {
                    "type": "string"
                }
            }
        },
        "model.Gateway": {
            "type": "object",
            "properties": {
                "id": {
                    "type": "string"
                },
                "name": {
                    "type": "string"
                },
                "settings": {
                    "$ref": "#/definitions/model.Settings"
                },
                "type": {
                    "type": "string"
                }
            }
        },
        "model.Global": {
            "type": "object",
            "additionalProperties": true
        },
        "model.Message": {
            "type": "object",
            "properties": {
                "message": {
                    "type": "string"
                }
            }
        },
        "model.Settings": {
            "type": "object",
            "properties": {
                "dataType": {
                    "type": "string"
                },
                "dbName": {
                    "type": "string"
                },
                "driverName": {
                    "type": "string"
                },
                "filepath": {
                    "type": "string"
                },
                "host": {
                    "type": "string"
                },
                "interval": {
                    "type": "integer"
                },
                "messageType": {
                    "type": "string"
                },
                "password": {
                    "type": "string"
                },
                "port": {
                    "type": "integer"
                },
                "sendType": {
                    "type": "string"
                },
                "serverName": {
                    "type": "string"
                },
                "sql": {
                    "type": "string"
                },
                "tableName": {
                    "type": "string"
                },
                "tags": {
                    "type": "array",
                    "items": {
                        "$ref": "#/definitions/model.GWTag"
                    }
                },
                "template": {
                    "type": "string"
                },
                "timeout": {
                    "type": "integer"
                },
                "username": {
                    "type": "string"
                }
            }
        },
        "model.Tag": {
            "type": "object",
            "properties": {
                "id": {
                    "type": "string"
                },
                "model": {
                    "type": "string"
                },
                "name": {
                    "type": "string"
                },
                "node": {
                    "type": "string"
                },
                "type": {
                    "type": "string"
                }
            }
        }
    },
    "securityDefinitions": {
        "ApiKeyAuth": {
            "type": "apiKey",
            "name": "Authorization",
            "in": "header"
        }
    }
})JSON";

// Replaces the occurrences of `from` in place, from left to right; a text without a match is left
// unchanged. `from` must not be empty, because find would then report a match wherever it starts
// and the loop would not end. Example for turning a line break into backslash and n: in the three
// characters a, line break, b the match is at 1, the text grows to four characters and the search
// goes on at 3, the b.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a `to` that contains `from` is not matched
    // again; resuming at `at` would then loop for ever.
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

}  // namespace

// The values are positional and follow the order of DocInfo's members: version, host, base path,
// schemes, title, description. Five of the six are strings, so two swapped values would still
// compile. Swagger clients put the base path before the template's paths, so /columns is called as
// /rowferry/columns. The object is built during static initialization, so static initializers in
// other source files must not rely on it.
const DocInfo kServiceDoc = {
    "", "", "/rowferry", {}, "rowferry服务", "rowferry服务接口文档",
};

// Nothing is cached: the template is copied and filled on each call. The replacements run in a
// fixed order over the growing document, so a value must not contain the marker of a place filled
// later; a title holding {{.Version}}, for example, would have that part replaced as well. A
// marker that is not found is not reported, so the markers here and in the template have to match
// character by character, blanks included.
std::string ReadDoc(const DocInfo& info) {
    std::string description = info.Description;
    // A raw line break is not allowed inside a JSON string, so it becomes the two characters
    // backslash and n. This has to happen before the description is inserted: on the whole
    // document it would also hit the template's own line breaks.
    ReplaceAll(description, "\n", "\\n");
    std::string doc = kDocTemplate;
    // The places of the template: the schemes as a JSON array, the rest as they are.
    ReplaceAll(doc, "{{ marshal .Schemes }}", nlohmann::json(info.Schemes).dump());
    // From here on the values land between quotes that the template already has, whereas the place
    // of the schemes has none, because dump writes the whole array: an empty list gives [], and
    // http with https gives ["http","https"]. Apart from the line breaks handled above, the
    // strings are inserted as they are, so a double quote or backslash in them must already be in
    // JSON form.
    ReplaceAll(doc, "{{.Description}}", description);
    ReplaceAll(doc, "{{.Title}}", info.Title);
    ReplaceAll(doc, "{{.Version}}", info.Version);
    ReplaceAll(doc, "{{.Host}}", info.Host);
    ReplaceAll(doc, "{{.BasePath}}", info.BasePath);
    return doc;
}

}  // namespace rowferry::http::docs
