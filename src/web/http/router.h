// The router: route groups with middleware chains, ":param" and "*path" patterns, a fallback
// for unmatched routes and trailing-slash redirects. A middleware applies to the routes
// registered after it; the fallback runs behind every middleware of the root group.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "web/http/context.h"

namespace corvane::web::http {

class Router;

// Default bound of a request body (bytes): every JSON or form body of the API fits.
inline constexpr std::size_t kDefaultBodyLimit = 1u << 20;
// Bound of the routes that take uploads (workbooks, packages, upgrades), raised per route.
inline constexpr std::size_t kUploadBodyLimit = 64u << 20;

class RouterGroup {
 public:
  RouterGroup() = default;

  // A child group: this group's prefix + relative, this group's middleware + the given ones.
  template <typename... H>
  RouterGroup Group(std::string_view relative, H&&... middleware) {
    return GroupWith(relative, {Handler(std::forward<H>(middleware))...});
  }
  RouterGroup GroupWith(std::string_view relative, std::vector<Handler> middleware);
  // Appends middleware for the routes registered on this group from now on.
  void Use(Handler middleware);
  // Bounds the body of routes registered on this group from now on.
  void SetBodyLimit(std::size_t bytes);

  void Handle(std::string_view method, std::string_view relative, std::vector<Handler> handlers);
  template <typename... H> void GET(std::string_view p, H&&... h) { Handle("GET", p, {Handler(std::forward<H>(h))...}); }
  template <typename... H> void POST(std::string_view p, H&&... h) { Handle("POST", p, {Handler(std::forward<H>(h))...}); }
  template <typename... H> void PUT(std::string_view p, H&&... h) { Handle("PUT", p, {Handler(std::forward<H>(h))...}); }
  template <typename... H> void DELETE(std::string_view p, H&&... h) { Handle("DELETE", p, {Handler(std::forward<H>(h))...}); }
  template <typename... H> void PATCH(std::string_view p, H&&... h) { Handle("PATCH", p, {Handler(std::forward<H>(h))...}); }
  template <typename... H> void HEAD(std::string_view p, H&&... h) { Handle("HEAD", p, {Handler(std::forward<H>(h))...}); }
  template <typename... H> void OPTIONS(std::string_view p, H&&... h) { Handle("OPTIONS", p, {Handler(std::forward<H>(h))...}); }
  // GET, POST, PUT, PATCH, HEAD, OPTIONS, DELETE, CONNECT and TRACE.
  template <typename... H> void Any(std::string_view p, H&&... h) { AnyWith(p, {Handler(std::forward<H>(h))...}); }
  void AnyWith(std::string_view relative, std::vector<Handler> handlers);

  const std::string& BasePath() const;
  Router* Owner() const;

 protected:
  struct State {
    Router* router = nullptr;
    std::string base;
    std::vector<Handler> handlers;
    std::size_t body_limit = kDefaultBodyLimit;
  };
  explicit RouterGroup(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};

class Router : public RouterGroup {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // "debug", "release" or "test"; debug logs every route as it is registered.
  Result<> SetMode(std::string_view mode);
  const std::string& Mode() const { return mode_; }

  // The handlers for unmatched routes (behind the root middleware).
  template <typename... H> void NoRoute(H&&... h) { NoRouteWith({Handler(std::forward<H>(h))...}); }
  void NoRouteWith(std::vector<Handler> handlers);
  // Redirects /x/ to /x (and back) when only the other form is registered. Default on.
  void SetRedirectTrailingSlash(bool on) { redirect_trailing_slash_ = on; }

  // Runs the request through the matching chain.
  void Dispatch(Context& c) const;
  // The body bound of the route a request would take.
  std::size_t BodyLimitFor(std::string_view method, std::string_view target) const;
  // Sets the body bound of a registered route ("POST", "/api/v1/x/import"); false when the
  // method has no route of that pattern.
  bool SetRouteBodyLimit(std::string_view method, std::string_view pattern, std::size_t bytes);

  // Keeps an object (a controller whose handlers refer to it) alive as long as the router.
  void Keep(std::shared_ptr<void> p) { kept_.push_back(std::move(p)); }

  // Every registered route as "METHOD path", in registration order.
  const std::vector<std::string>& Routes() const { return routes_; }

 private:
  friend class RouterGroup;
  struct Node;
  struct Match;
  void AddRoute(std::string method, std::string path, std::vector<Handler> handlers, std::size_t body_limit);
  void RootUsed();
  // The route of the method; HEAD falls back to the GET route of the path.
  const Node* Find(std::string_view method, std::string_view path, Match& m) const;
  const Node* FindExact(std::string_view method, std::string_view path, Match& m) const;
  Node* FindPattern(std::string_view method, std::string_view pattern);

  std::string mode_ = "debug";
  bool redirect_trailing_slash_ = true;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;
  std::vector<Handler> no_route_;
  std::shared_ptr<const HandlersChain> no_route_chain_;
  std::vector<std::string> routes_;
  std::vector<std::shared_ptr<void>> kept_;
};

// Joins a group prefix and a relative path as route patterns join ("/api" + "v1/x").
std::string JoinPaths(std::string_view base, std::string_view relative);

}  // namespace corvane::web::http
