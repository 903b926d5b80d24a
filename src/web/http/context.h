// One HTTP request on its way through the router: the request as received, the route's
// parameters, values attached by middleware, the handler chain and the buffered reply.
// Handlers are plain functions of a Context; the server writes the reply when the chain ends.
#pragma once
#include <any>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace corvane::web::http {

class Context;
class WebSocket;
using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

// Header fields in arrival order; names compare without regard to letter case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;
  // The first value of the field, or "" when absent.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  // Replaces every field of that name.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }
  const std::vector<Field>& All() const { return fields_; }
  bool Empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

// The request as the server parsed it.
struct Request {
  std::string method = "GET";
  std::string target = "/";  // request target as sent: path and query
  unsigned version = 11;     // 10 or 11
  Headers headers;
  std::string body;          // read on first use when the server delivers it late (Context::Body)
  std::string remote_addr;   // "ip:port" of the peer
  bool tls = false;
};

// Where a body still on the wire comes from: the server runs the chain on the header alone and
// reads the body only when a handler asks for it, so guards refuse before any body is read.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body into `into` (called once, on the handler's thread). 0 when it was read;
  // otherwise the status the server answers the request with (413, 400), or -1 when the client
  // is gone.
  virtual int Load(std::string& into) = 0;
};

// Thrown by the body accessors when the body could not be read; it ends the chain (the fault
// catcher and the server treat it as an answered request, not as a fault).
class BodyUnavailable : public std::exception {
 public:
  explicit BodyUnavailable(int status) : status(status) {}
  const char* what() const noexcept override { return "http: request body could not be read"; }
  int status;  // as BodySource::Load
};

// An uploaded file of a multipart form.
struct FormFile {
  std::string filename;
  std::string content_type;
  std::string data;
};

// Seam for the websocket upgrade; the server installs one per connection.
class Upgrader {
 public:
  virtual ~Upgrader() = default;
  // Answers the upgrade with the reply headers set so far; the connection then belongs to the
  // returned socket.
  virtual Result<std::unique_ptr<WebSocket>> Upgrade(Context& c) = 0;
};

class Context {
 public:
  explicit Context(Request req);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // ---- request ----
  const Request& Req() const { return req_; }
  const std::string& Method() const { return req_.method; }
  // Percent-decoded path of the target.
  const std::string& Path() const { return path_; }
  std::string_view RawQuery() const { return raw_query_; }
  // Query parameters: first value, "" when absent.
  std::string Query(std::string_view key) const;
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::vector<std::string> QueryArray(std::string_view key) const;
  const std::multimap<std::string, std::string>& QueryParams() const;
  std::string_view GetHeader(std::string_view name) const { return req_.headers.Get(name); }
  // The body; a body still on the wire is read now (BodyUnavailable when that fails).
  const std::string& Body() const;
  // True while the body has not been read from the wire yet.
  bool BodyPending() const { return body_source_ != nullptr && !body_read_; }
  // Media type of the body, lower case, without parameters ("application/json").
  std::string ContentType() const;
  // Host header as sent ("gw.example.com:9005").
  std::string_view Host() const { return req_.headers.Get("Host"); }
  // Host header without the port.
  std::string HostName() const;
  // Client address: X-Forwarded-For (when every entry is an IP), then X-Real-IP, then the peer.
  std::string ClientIP() const;
  // Peer IP without port.
  std::string RemoteIP() const;
  bool IsWebsocketUpgrade() const;

  // Fields of a urlencoded or multipart body; for other bodies none. Parsed on first use.
  const std::multimap<std::string, std::string>& PostFormParams() const;
  std::string PostForm(std::string_view key) const;
  std::optional<std::string> GetPostForm(std::string_view key) const;
  // Query and body fields together, body fields first (the form view of a request).
  std::optional<std::string> FormValue(std::string_view key) const;
  // An uploaded file of a multipart body.
  const FormFile* GetFormFile(std::string_view name) const;
  // Error of the body form parse (malformed multipart), if any.
  const std::optional<Error>& FormError() const;

  // Route parameter (":id" or "*path"); "" when absent.
  std::string_view Param(std::string_view key) const;
  std::vector<std::pair<std::string, std::string>>& Params() { return params_; }
  // Pattern of the matched route ("/api/v1/user/:id"); "" for the fallback.
  const std::string& FullPath() const { return full_path_; }

  // ---- values attached to this request ----
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  template <typename T>
  const T* GetAs(std::string_view key) const {
    const std::any* a = Get(key);
    return a ? std::any_cast<T>(a) : nullptr;
  }
  bool Has(std::string_view key) const { return Get(key) != nullptr; }

  // ---- chain ----
  // Runs the remaining handlers of the chain (inside a middleware).
  void Next();
  // Later handlers of the chain do not run; the current one goes on.
  void Abort();
  bool IsAborted() const;
  void AbortWithStatus(int status);
  void AbortWithJSON(int status, const Json& body);
  void AbortWithJSON(int status, const OrderedJson& body);

  // ---- reply ----
  void Status(int status) { status_ = status; }
  int ResponseStatus() const { return status_; }
  Headers& ResponseHeaders() { return res_headers_; }
  const Headers& ResponseHeaders() const { return res_headers_; }
  // Sets a reply header; an empty value removes it.
  void Header(std::string_view name, std::string_view value);
  void Data(int status, std::string_view content_type, std::string body);
  // text/plain; charset=utf-8
  void String(int status, std::string body);
  // application/json; charset=utf-8, "<", ">" and "&" escaped, invalid UTF-8 replaced.
  void JSON(int status, const Json& body);
  void JSON(int status, const OrderedJson& body);
  void Redirect(int status, std::string_view location);
  const std::string& ResponseBody() const { return res_body_; }
  std::string& MutableResponseBody() { return res_body_; }
  // True once a handler set a status or body.
  bool Written() const { return written_; }
  // Drops everything written so far (status back to 200).
  void ResetResponse();

  // ---- used by the server ----
  // The body is read through `src` on first use (nullptr: the request holds its whole body).
  void SetBodySource(BodySource* src) { body_source_ = src; }

  // ---- websocket ----
  void SetUpgrader(Upgrader* u) { upgrader_ = u; }
  Result<std::unique_ptr<WebSocket>> UpgradeWebsocket();
  bool Upgraded() const { return upgraded_; }

  // ---- used by the router ----
  void SetChain(std::shared_ptr<const HandlersChain> chain, std::string full_path);
  void Run();  // runs the chain from the start

 private:
  void ParseQuery() const;
  void ParseForm() const;

  Request req_;
  std::string path_;
  std::string raw_query_;
  mutable bool query_parsed_ = false;
  mutable std::multimap<std::string, std::string> query_;
  mutable bool form_parsed_ = false;
  mutable std::multimap<std::string, std::string> form_;
  mutable std::vector<std::pair<std::string, FormFile>> files_;
  mutable std::optional<Error> form_error_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string full_path_;
  std::map<std::string, std::any, std::less<>> keys_;
  std::shared_ptr<const HandlersChain> chain_;
  int index_ = -1;
  int status_ = 200;
  bool written_ = false;
  bool upgraded_ = false;
  Headers res_headers_;
  std::string res_body_;
  Upgrader* upgrader_ = nullptr;
  BodySource* body_source_ = nullptr;
  mutable bool body_read_ = false;
  mutable int body_failure_ = 0;  // what Load returned when it failed
};

// JSON text as replies write it (HTML characters escaped, invalid UTF-8 replaced).
std::string JsonText(const Json& j);
std::string JsonText(const OrderedJson& j);

// "a=1&b=2" into pairs (decoded; malformed escapes are kept as sent).
std::multimap<std::string, std::string> ParseUrlEncoded(std::string_view s);
// Splits a multipart/form-data body; boundary from the content type. Bounded by the body.
Result<> ParseMultipart(std::string_view body, std::string_view content_type,
                        std::multimap<std::string, std::string>& fields,
                        std::vector<std::pair<std::string, FormFile>>& files);
// Reason phrase of a status ("Not Found"); "" for unknown codes.
std::string_view StatusText(int status);
// True when the text is an IPv4 or IPv6 address.
bool IsIP(std::string_view s);

}  // namespace corvane::web::http
