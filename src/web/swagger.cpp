// The API description (Swagger 2.0) and its documentation page under "/swagger/".
#include <string>

#include "web/internal.h"
#include "web/web.h"

namespace corvane::web {

namespace {

// The description record.
struct SwaggerInfo {
  // Shown on the page right after the title, as in "title 1.0.0". It describes the API and plays
  // no part in choosing routes.
  std::string Version = "1.0.0";
  // Has no default because it depends on the installation; SwaggerDoc fills it in before any
  // placeholder is replaced.
  std::string Host;
  // The page prints it directly behind the host, and Swagger clients put it in front of each path
  // of the description.
  std::string BasePath = "/";
  // This one is a ready JSON array with its own brackets and quotes, so it goes into the template
  // unescaped. A new value must itself be valid JSON; the page joins the entries with commas.
  std::string Schemes = R"(["http","https"])";  // JSON
  // Plain text, not JSON: quotes or backslashes may be used freely here because they are escaped
  // on the way into the template.
  std::string Title = "Velmora Corvane API";
  std::string Description = "Corvane Web 组态软件 API";
};

// The description with placeholders in double braces, which SwaggerDoc replaces by exact text; a
// placeholder spelled differently, even by one blank, would stay in the output. The one for the
// schemes stands without quotes because its value is an array, and the others sit inside quotes.
// Nothing parses the result before it is served, so an edit has to keep the JSON valid by hand.
// Each "$ref" must name an entry under "definitions", and "ApiKeyAuth" must match the entry under
// "securityDefinitions", which puts the key in the X-Token header.
constexpr const char* kTemplate = R"JSON({
    "schemes": {{.Schemes}},
    "swagger": "2.0",
    "info": {
        "description": "{{.Description}}",
        "title": "{{.Title}}",
        "contact": {},
        "version": "{{.Version}}"
    },
    "host": "{{.Host}}",
    "basePath": "{{.BasePath}}",
    "paths": {
        "/api/v1/data/batchSetValue": {
            "post": {
                "security": [{"ApiKeyAuth": []}],
                "description": "按设备分组写入多个点位的值",
                "consumes": ["application/json"],
                "produces": ["application/json"],
                "tags": ["数据"],
                "summary": "数据写入(多点)",
                "parameters": [
                    {"description": "设备标识 -> 点位标识 -> 值", "name": "request", "in": "body", "required": true,
                     "schema": {"$ref": "#/definitions/iot.DeviceValues"}}
                ],
                "responses": {
                    "200": {"description": "OK", "schema": {"$ref": "#/definitions/APIResponse"}},
                    "400": {"description": "invalid request params", "schema": {"$ref": "#/definitions/APIResponse"}},
                    "403": {"description": "permission denied", "schema": {"$ref": "#/definitions/APIResponse"}}
                }
            }
        },
        "/api/v1/data/findLast": {
            "get": {
                "security": [{"ApiKeyAuth": []}],
                "description": "查询一个点位的最新值",
                "produces": ["application/json"],
                "tags": ["数据"],
                "summary": "实时数据查询(单点)",
                "parameters": [
                    {"type": "string", "description": "设备标识", "name": "deviceID", "in": "query", "required": true},
                    {"type": "string", "description": "点位标识", "name": "pointID", "in": "query", "required": true}
                ],
                "responses": {
                    "200": {"description": "OK", "schema": {"allOf": [{"$ref": "#/definitions/APIResponse"},
                        {"type": "object", "properties": {"data": {"$ref": "#/definitions/iot.PointData"}}}]}},
                    "400": {"description": "deviceID is required / pointID is required", "schema": {"$ref": "#/definitions/APIResponse"}},
                    "500": {"description": "point not found", "schema": {"$ref": "#/definitions/APIResponse"}}
                }
            }
        },
        "/api/v1/data/findLastBatch": {
            "post": {
                "security": [{"ApiKeyAuth": []}],
                "description": "查询多个点位的最新值，按请求顺序返回",
                "consumes": ["application/json"],
                "produces": ["application/json"],
                "tags": ["数据"],
                "summary": "实时数据查询(多点)",
                "parameters": [
                    {"description": "点位列表", "name": "request", "in": "body", "required": true,
                     "schema": {"type": "array", "items": {"$ref": "#/definitions/common.Point"}}}
                ],
                "responses": {
                    "200": {"description": "OK", "schema": {"allOf": [{"$ref": "#/definitions/APIResponse"},
                        {"type": "object", "properties": {"data": {"type": "array", "items": {"$ref": "#/definitions/iot.PointData"}}}}]}},
                    "400": {"description": "request points is required", "schema": {"$ref": "#/definitions/APIResponse"}}
                }
            }
        },
        "/api/v1/data/query": {
            "post": {
                "security": [{"ApiKeyAuth": []}],
                "description": "查询点位的历史数据",
                "consumes": ["application/json"],
                "produces": ["application/json"],
                "tags": ["数据"],
                "summary": "历史数据查询",
                "parameters": [
                    {"description": "查询条件", "name": "request", "in": "body", "required": true,
                     "schema": {"$ref": "#/definitions/common.QueryRequest"}}
                ],
                "responses": {
                    "200": {"description": "OK", "schema": {"allOf": [{"$ref": "#/definitions/APIResponse"},
                        {"type": "object", "properties": {"data": {"$ref": "#/definitions/common.QueryResponse"}}}]}},
                    "500": {"description": "Internal Server Error", "schema": {"$ref": "#/definitions/APIResponse"}}
                }
            }
        },
        "/api/v1/data/setValue": {
            "post": {
                "security": [{"ApiKeyAuth": []}],
                "description": "写入一个点位的值",
                "consumes": ["application/json"],
                "produces": ["application/json"],
                "tags": ["数据"],
                "summary": "数据写入(单点)",
                "parameters": [
                    {"description": "写入请求", "name": "request", "in": "body", "required": true,
                     "schema": {"$ref": "#/definitions/iot.SetValueRequest"}}
                ],
                "responses": {
                    "200": {"description": "OK", "schema": {"$ref": "#/definitions/APIResponse"}},
                    "400": {"description": "Bad Request", "schema": {"$ref": "#/definitions/APIResponse"}},
                    "403": {"description": "permission denied", "schema": {"$ref": "#/definitions/APIResponse"}}
                }
            }
        },
        "/api/v1/data/upload/real": {
            "post": {
                "security": [{"ApiKeyAuth": []}],
                "description": "上传实时数据，写入实时库（启用时同时写入历史库）",
                "consumes": ["application/json"],
                "produces": ["application/json"],
                "tags": ["数据"],
                "summary": "实时数据上传",
                "parameters": [
                    {"description": "数据列表", "name": "request", "in": "body", "required": true,
                     "schema": {"$ref": "#/definitions/controller.DeviceDatas"}}
                ],
                "responses": {
                    "200": {"description": "OK", "schema": {"$ref": "#/definitions/APIResponse"}},
                    "400": {"description": "Bad Request", "schema": {"$ref": "#/definitions/APIResponse"}}
                }
            }
        },
        "/datasource": {
            "get": {
                "description": "数据源列表",
                "produces": ["application/json"],
                "tags": ["数据源"],
                "summary": "获取数据源列表",
                "responses": {
                    "200": {"description": "OK", "schema": {"type": "array", "items": {"$ref": "#/definitions/models.Datasource"}}}
                }
            }
        },
        "/datasource/one/{id}": {
            "get": {
                "description": "按标识获取一个数据源",
                "produces": ["application/json"],
                "tags": ["数据源"],
                "summary": "获取某数据源",
                "parameters": [
                    {"type": "string", "description": "数据源标识", "name": "id", "in": "path", "required": true}
                ],
                "responses": {
                    "200": {"description": "OK", "schema": {"$ref": "#/definitions/models.Datasource"}}
                }
            }
        },
        "/datasource/query/{id}": {
            "get": {
                "description": "查询数据源的数据集",
                "produces": ["application/json"],
                "tags": ["数据源"],
                "summary": "获取数据源列表",
                "parameters": [
                    {"type": "string", "description": "数据源标识", "name": "id", "in": "path", "required": true}
                ],
                "responses": {
                    "200": {"description": "OK", "schema": {"$ref": "#/definitions/models.DatasetArray"}}
                }
            }
        }
    },
    "definitions": {
        "APIResponse": {
            "type": "object",
            "properties": {
                "success": {"type": "boolean"},
                "code": {"type": "string"},
                "msg": {"type": "string"},
                "errArgs": {},
                "data": {}
            }
        },
        "common.Point": {
            "type": "object",
            "properties": {
                "name": {"type": "string"},
                "deviceID": {"type": "string"},
                "pointID": {"type": "string"},
                "aggregations": {"type": "array", "items": {"type": "string"}}
            }
        },
        "common.QueryRequest": {
            "type": "object",
            "properties": {
                "points": {"type": "array", "items": {"$ref": "#/definitions/common.Point"}},
                "start": {"type": "string", "format": "date-time"},
                "end": {"type": "string", "format": "date-time"},
                "aggregation": {"type": "string", "example": "mean"},
                "aggregations": {"type": "array", "items": {"type": "string"}},
                "interval": {"type": "string", "example": "1m"},
                "fill": {"type": "string", "example": "null"},
                "offset": {"type": "integer"},
                "limit": {"type": "integer"},
                "order": {"type": "string", "enum": ["asc", "desc"]}
            }
        },
        "common.QueryResponse": {
            "type": "object",
            "properties": {
                "results": {
                    "type": "array",
                    "items": {
                        "type": "object",
                        "properties": {
                            "deviceID": {"type": "string"},
                            "pointID": {"type": "string"},
                            "values": {
                                "type": "array",
                                "items": {
                                    "type": "object",
                                    "properties": {
                                        "time": {"type": "string", "format": "date-time"},
                                        "value": {}, "first": {}, "last": {}, "max": {}, "min": {},
                                        "mean": {}, "median": {}, "sum": {}, "count": {}
                                    }
                                }
                            }
                        }
                    }
                }
            }
        },
        "controller.DeviceDatas": {
            "type": "array",
            "items": {"$ref": "#/definitions/iot.PointData"}
        },
        "iot.DeviceValues": {
            "type": "object",
            "additionalProperties": {"type": "object", "additionalProperties": {"type": "string"}}
        },
        "iot.PointData": {
            "type": "object",
            "properties": {
                "deviceID": {"type": "string"},
                "pointID": {"type": "string"},
                "value": {},
                "quality": {"type": "integer"},
                "timestamp": {"type": "string", "format": "date-time"},
                "notSave": {"type": "boolean"}
            }
        },
        "iot.SetValueRequest": {
            "type": "object",
            "properties": {
                "deviceID": {"type": "string"},
                "pointID": {"type": "string"},
                "value": {"type": "string"}
            }
        },
        "models.Dataset": {
            "type": "object",
            "properties": {
                "id": {"type": "string"},
                "name": {"type": "string"},
                "fields": {"type": "array", "items": {"type": "string"}},
                "data": {"type": "array", "items": {"type": "object"}}
            }
        },
        "models.DatasetArray": {
            "type": "array",
            "items": {"$ref": "#/definitions/models.Dataset"}
        },
        "models.Datasource": {
            "type": "object",
            "properties": {
                "id": {"type": "string"},
                "name": {"type": "string"},
                "type": {"type": "string"},
                "description": {"type": "string"}
            }
        }
    },
    "securityDefinitions": {
        "ApiKeyAuth": {"type": "apiKey", "name": "X-Token", "in": "header"}
    }
})JSON";

// A self-contained page that loads no outside scripts or styles and draws the operations from the
// description. It fetches "doc.json" by a relative address, so it works only when it is served
// from the same directory as that document. Values from the document are set as text and never as
// HTML, so markup in a description is displayed and not run. Paths are sorted, while methods keep
// the order of the document. For a parameter without a type of its own, the table shows the
// reference or type of its schema.
constexpr const char* kPage = R"HTML(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>Corvane API</title>
<style>
body { font-family: "DejaVu Sans", sans-serif; margin: 2rem; color: #1c2b3a; }
h1 { margin-bottom: .2rem; } .op { border: 1px solid #c8d3de; border-radius: 6px; margin: .8rem 0; padding: .6rem 1rem; }
.m { display: inline-block; min-width: 4.5rem; font-weight: bold; } .get { color: #1d6fb8; } .post { color: #1d7a35; }
pre { background: #f4f7fa; padding: .6rem; overflow: auto; } table { border-collapse: collapse; } td, th { padding: .2rem .6rem; border-bottom: 1px solid #e3e9ef; text-align: left; }
</style>
</head>
<body>
<h1 id="title">API</h1>
<p id="desc"></p>
<div id="ops"></div>
<h2>Definitions</h2>
<pre id="defs"></pre>
<script>
fetch('doc.json').then(function (r) { return r.json(); }).then(function (doc) {
  document.getElementById('title').textContent = doc.info.title + ' ' + doc.info.version;
  document.getElementById('desc').textContent = doc.info.description + ' — ' + (doc.schemes || []).join(', ') + ' ' + doc.host + doc.basePath;
  var ops = document.getElementById('ops');
  Object.keys(doc.paths).sort().forEach(function (path) {
    Object.keys(doc.paths[path]).forEach(function (method) {
      var op = doc.paths[path][method];
      var div = document.createElement('div');
      div.className = 'op';
      var head = document.createElement('div');
      var m = document.createElement('span');
      m.className = 'm ' + method; m.textContent = method.toUpperCase();
      head.appendChild(m);
      head.appendChild(document.createTextNode(path + '  ' + (op.summary || '')));
      div.appendChild(head);
      var table = document.createElement('table');
      (op.parameters || []).forEach(function (p) {
        var tr = document.createElement('tr');
        [p.name, p.in, p.required ? 'required' : '', p.type || (p.schema && (p.schema.$ref || p.schema.type)) || '', p.description || '']
          .forEach(function (t) { var td = document.createElement('td'); td.textContent = t; tr.appendChild(td); });
        table.appendChild(tr);
      });
      div.appendChild(table);
      ops.appendChild(div);
    });
  });
  document.getElementById('defs').textContent = JSON.stringify(doc.definitions, null, 2);
});
</script>
</body>
</html>
)HTML";

// Replaces every occurrence in place. The searched text must not be empty: an empty one matches
// everywhere, and with a non-empty replacement the loop would never end.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The next search starts behind the inserted text, so a replacement that contains the searched
  // text isn't replaced again. Turning "X" into "XX" in "aXbX" gives "aXXbX", goes on at position
  // 3, finds the second one at 4 and ends with "aXXbXX".
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

// JSON string content of a text (quotes, backslashes and control characters escaped; a new line
// becomes the two characters "\n").
std::string JsonEscape(std::string_view s) {
  // The arguments ask for compact output, for characters beyond ASCII to stay as they are, and for
  // invalid UTF-8 to become the replacement character. With the library's default handler, a host
  // containing a broken byte would throw here instead.
  std::string quoted = Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
  // The dump wraps the text in quotes, but the template already has them, so the first and last
  // characters are cut off. The three characters a"b dump to six, and the middle four, a\"b,
  // remain. An empty text dumps to two quotes and gives an empty result.
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

// Fills the template for one host and returns the finished document. The host is the one value the
// caller chooses; the rest are the defaults of the record.
std::string SwaggerDoc(const std::string& host) {
  SwaggerInfo info;
  info.Host = host;
  // The template is a constant, so the replacements work on a copy of it.
  std::string doc = kTemplate;
  // No escaping here, unlike the lines below: the value is JSON already, and escaped quotes would
  // break the array.
  ReplaceAll(doc, "{{.Schemes}}", info.Schemes);
  // Each pass runs over the whole text, including values put in by earlier passes. A value must
  // therefore not contain the placeholder of a later pass, or that would be filled in as well.
  ReplaceAll(doc, "{{.Description}}", JsonEscape(info.Description));
  ReplaceAll(doc, "{{.Title}}", JsonEscape(info.Title));
  ReplaceAll(doc, "{{.Version}}", JsonEscape(info.Version));
  // An empty host is allowed and leaves an empty string in the document.
  ReplaceAll(doc, "{{.Host}}", JsonEscape(info.Host));
  ReplaceAll(doc, "{{.BasePath}}", JsonEscape(info.BasePath));
  return doc;
}

namespace detail {

// Makes the handler for everything below "/swagger/". The choice between serving and hiding is
// made once, here, so changing the setting or the host later has no effect on a handler already
// made.
http::Handler SwaggerHandler(bool disabled, std::string host) {
  if (disabled) {
    // When disabled, every path gets the same empty 404, including those that would otherwise lead
    // to the page or the document.
    return [](http::Context& c) { c.String(404, ""); };
  }
  // The document is built once and not per request. It is held by a shared pointer so that copies
  // of the handler use the same text, and it lives as long as any of them; being const, it can be
  // read by several requests at once without a lock.
  auto doc = std::make_shared<const std::string>(SwaggerDoc(host));
  return [doc](http::Context& c) {
    // The matched rest of the path is compared with its leading slash, so the names below need one
    // too. The comparisons are exact, and "/index.html/" falls through to the 404.
    std::string_view any = c.Param("any");
    if (any == "/" || any.empty()) {
      // The redirect gives the browser an address inside "/swagger/", from which the page's
      // relative "doc.json" resolves to the document served below. The target is a fixed absolute
      // path, so it has to change together with the place where the handler is mounted.
      c.Redirect(301, "/swagger/index.html");
    } else if (any == "/index.html") {
      // The charset is stated because the page is UTF-8 and so is the text it displays.
      c.Data(200, "text/html; charset=utf-8", kPage);
    } else if (any == "/doc.json") {
      // This is the address that the page's script fetches, so renaming it means changing the
      // script as well. API tools can load it directly too.
      c.Data(200, "application/json; charset=utf-8", *doc);
    } else {
      // Unknown names get a readable text, unlike the empty reply of the disabled handler.
      c.String(404, "404 page not found\n");
    }
  };
}

}  // namespace detail

}  // namespace corvane::web
