// The web server of the gateway: the router with the embedded application, login, the API
// controllers and the forwarding proxy, on an HTTP listener and an optional TLS listener.
//
// Start-up fills Options from the configuration:
//   Port <- Config.Port, HTTPSPort <- Config.HTTPS.Port, Mode <- Config.GinMode,
//   Debug <- Config.Debug, SessionMaxAge <- Config.Session.MaxAge,
//   RedisTokens <- a KeyValue over the Redis cache when Config.Redis is set (else signed tokens),
//   SigningKey / SaveSigningKey <- the token signing key setting and its writer,
//   AppSecret <- Config.AppSecret (read per request), Demo <- Config.Demo (read per request),
//   Users: left empty (the configuration store's users),
//   Io <- the process's shared I/O context (start-up owns it).
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/error.h"
#include "web/authz/authz.h"
#include "web/http/router.h"
#include "web/http/websocket.h"

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace corvane::web {

// Runs one websocket of the live view until it ends (the connection's handler).
using WebsocketService =
    std::function<void(http::Context& c, std::unique_ptr<http::WebSocket> ws, const authz::User& user)>;

struct Options {
  int Port = 0;        // plain HTTP listener when > 0
  int HTTPSPort = 0;   // TLS listener when > 0
  std::string Mode;    // "debug", "release" or "test"; "" keeps "release"
  bool Debug = false;  // profiling endpoints
  int SessionMaxAge = 0;
  // Redis token store backend; nullptr selects signed tokens.
  std::shared_ptr<authz::tokenstore::KeyValue> RedisTokens;  // NewRedisTokenBackend (redis_tokens.h)
  std::string RedisTokenPrefix = std::string(authz::tokenstore::kRedisTokenPrefix);
  // Token signing key; when empty a new one is made and handed to SaveSigningKey (never logged).
  std::string SigningKey;
  std::function<Result<>(const std::string& key)> SaveSigningKey;
  std::function<std::string()> AppSecret;
  std::function<bool()> Demo;
  std::string DemoHost;  // "" switches the demonstration-host check off
  bool SwaggerDisabled = false;  // SWAGGER_DISABLE set to a non-empty value
  std::string SwaggerHost;       // host of the API description; "" uses this host's address:9005
  std::string ListenHost;        // "" listens on every interface
  std::string CertFile = "./config/server.pem";
  std::string KeyFile = "./config/server.key";
  std::string CAFile = "./config/ca.pem";
  std::shared_ptr<authz::UserDirectory> Users;  // nullptr: the configuration store (authz::StoreUsers)
  std::function<void()> InitOAuth2;  // creates the OAuth2 server (InitSession calls it)
  WebsocketService Websocket;        // the live-view service of "/ws/msg/v1"
  // Where the access log goes; empty: standard output.
  std::function<void(std::string_view)> AccessLogWriter;
  // The I/O context the listeners run on (required by Run); it must run until Shutdown returns.
  boost::asio::io_context* Io = nullptr;
};

// Options with SWAGGER_DISABLE taken from the environment.
Options DefaultOptions();

// The whole router in registration order (profiling, proxy, CORS, documentation, embedded
// application and fallback, session, websocket, root controllers, "/ws/api", "/api").
Result<std::shared_ptr<http::Router>> CreateRouter(const Options& o);

// Builds the router and starts each configured listener on the I/O context. Errors before any
// listener runs (router mode, "ReadFile err:" for the client authorities, a port that cannot be
// bound, no I/O context) are returned; afterwards a failed accept is logged and retried.
Result<> Run(Options o);
// Shuts every started listener down within 5 s; a failure logs "Server Shutdown:" at fatal level
// and ends the process.
void Stop();
// Stop with the given deadline, returning the failure instead of ending the process.
Result<> Shutdown(std::chrono::steady_clock::time_point deadline);
// Ports bound by Run (0 when the listener is not running).
int BoundPort();
int BoundTLSPort();

// The API description document (Swagger 2.0) with schemes "http" and "https".
std::string SwaggerDoc(const std::string& host);

}  // namespace corvane::web
