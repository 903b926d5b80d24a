/*
 * Registers routes in one tree of path segments per method and finds the handler chain for a
 * request. Groups collect a base path, middleware and a body limit, and registering a route copies
 * them into its tree node, so later changes to the group do not reach it. A request is looked up
 * twice by the same search: first for its body limit when only the header is known, then to run
 * its chain. Requests without a route get a trailing-slash redirect or the fallback chain, which
 * is rebuilt whenever root middleware or the fallback handlers change.
 */
#include "web/http/router.h"

#include <cstdio>
#include <map>
#include <stdexcept>

#include <fmt/format.h>

#include "util/url.h"

namespace corvane::web::http {

namespace {

// Splits on each slash after dropping the first one. A trailing slash yields an empty last
// segment: "/a/b/" gives "a", "b" and "", and "/" gives a single "". That keeps "/a" and "/a/"
// distinct routes. The results are views, so the path must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t pos = 0;
  while (true) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(pos));
      break;
    }
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

const char* const kAnyMethods[] = {"GET", "POST", "PUT", "PATCH", "HEAD", "OPTIONS", "DELETE", "CONNECT", "TRACE"};

}  // namespace

// Puts exactly one slash at the joint when the relative part has at most one in front: "/api/" and
// "/user" give "/api/user". An empty relative part returns the base unchanged.
std::string JoinPaths(std::string_view base, std::string_view relative) {
  if (relative.empty()) return std::string(base.empty() ? "/" : base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (relative.front() != '/') out += '/';
  out += relative;
  return out;
}

// ---- RouterGroup ----

RouterGroup RouterGroup::GroupWith(std::string_view relative, std::vector<Handler> middleware) {
  auto st = std::make_shared<State>();
  st->router = st_->router;
  st->base = JoinPaths(st_->base, relative);
  // A copy, so middleware added to the parent later does not apply to this group.
  st->handlers = st_->handlers;
  for (auto& h : middleware) st->handlers.push_back(std::move(h));
  st->body_limit = st_->body_limit;
  return RouterGroup(std::move(st));
}

void RouterGroup::Use(Handler middleware) {
  st_->handlers.push_back(std::move(middleware));
  // True only when this group is the router's own root. The fallback chain holds a copy of the
  // root middleware and has to be rebuilt then.
  if (st_->router && static_cast<RouterGroup*>(st_->router)->st_ == st_) st_->router->RootUsed();
}

// Applies to routes registered afterwards; SetRouteBodyLimit changes one that already exists.
void RouterGroup::SetBodyLimit(std::size_t bytes) { st_->body_limit = bytes; }

void RouterGroup::Handle(std::string_view method, std::string_view relative, std::vector<Handler> handlers) {
  // Group middleware comes first, then the route's own handlers, in the order they will run.
  std::vector<Handler> chain = st_->handlers;
  for (auto& h : handlers) chain.push_back(std::move(h));
  st_->router->AddRoute(std::string(method), JoinPaths(st_->base, relative), std::move(chain), st_->body_limit);
}

void RouterGroup::AnyWith(std::string_view relative, std::vector<Handler> handlers) {
  // Passed by copy for each method, because Handle moves the handlers out of its argument.
  for (const char* m : kAnyMethods) Handle(m, relative, handlers);
}

const std::string& RouterGroup::BasePath() const { return st_->base; }
Router* RouterGroup::Owner() const { return st_->router; }

// ---- Router ----

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  std::unique_ptr<Node> catchall;
  std::string catchall_name;
  // Null while the node is only a step on the way to longer routes; set once a route ends here.
  std::shared_ptr<const HandlersChain> chain;
  std::string full_path;
  std::size_t body_limit = kDefaultBodyLimit;
};

struct Router::Match {
  std::vector<std::pair<std::string, std::string>> params;
};

Router::Router() {
  st_ = std::make_shared<State>();
  // Groups keep this plain pointer, so the router must outlive every group that still registers
  // routes.
  st_->router = this;
  st_->base.assign(1, '/');
  // Gives the fallback a chain from the start, so Dispatch never hands on a null one.
  RootUsed();
}

Router::~Router() = default;

Result<> Router::SetMode(std::string_view mode) {
  if (mode != "debug" && mode != "release" && mode != "test") {
    return Failf("gin mode unknown: {} (available mode: debug release test)", mode);
  }
  mode_ = std::string(mode);
  return {};
}

void Router::NoRouteWith(std::vector<Handler> handlers) {
  no_route_ = std::move(handlers);
  RootUsed();
}

void Router::RootUsed() {
  // Builds a new chain instead of changing the old one, so a request already holding the old chain
  // finishes with it.
  auto chain = std::make_shared<HandlersChain>(st_->handlers);
  for (const auto& h : no_route_) chain->push_back(h);
  no_route_chain_ = std::move(chain);
}

// Walks the segments from the method's root, creating nodes as needed, and stores the chain at the
// last one. Bad or conflicting patterns throw.
void Router::AddRoute(std::string method, std::string path, std::vector<Handler> handlers, std::size_t body_limit) {
  if (path.empty() || path.front() != '/') throw std::invalid_argument("path must begin with '/': " + path);
  Node* root = nullptr;
  for (auto& [m, n] : trees_) {
    if (m == method) root = n.get();
  }
  if (!root) {
    trees_.emplace_back(method, std::make_unique<Node>());
    root = trees_.back().second.get();
  }
  auto segs = Segments(path);
  Node* node = root;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (!s.empty() && s.front() == ':') {
      std::string name(s.substr(1));
      if (name.empty()) throw std::invalid_argument("empty parameter name in " + path);
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        // A node has one parameter child with one name, so "/user/:id" and "/user/:name/edit"
        // cannot both be registered for a method.
        throw std::invalid_argument("parameter :" + name + " conflicts with :" + node->param_name + " in " + path);
      }
      node = node->param.get();
    } else if (!s.empty() && s.front() == '*') {
      // A catch-all takes the whole rest of the path, so no segment after it could ever match.
      if (i + 1 != segs.size()) throw std::invalid_argument("catch-all must end the path: " + path);
      if (!node->catchall) {
        node->catchall = std::make_unique<Node>();
        node->catchall_name = std::string(s.substr(1));
      } else if (node->catchall_name != s.substr(1)) {
        throw std::invalid_argument("catch-all conflicts in " + path);
      }
      node = node->catchall.get();
    } else {
      auto it = node->statics.find(s);
      if (it == node->statics.end()) it = node->statics.emplace(std::string(s), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  if (node->chain) throw std::invalid_argument("route registered twice: " + method + " " + path);
  node->chain = std::make_shared<const HandlersChain>(std::move(handlers));
  node->full_path = path;
  node->body_limit = body_limit;
  routes_.push_back(method + " " + path);
  if (mode_ == "debug") {
    std::fprintf(stdout, "[WEB-debug] %-7s %-40s --> %zu handlers\n", method.c_str(), path.c_str(), node->chain->size());
    std::fflush(stdout);
  }
}

namespace {

// Tries a literal segment first, then the parameter, then the catch-all, and backs out of a branch
// that leads nowhere. With "/user/list" and "/user/:id/edit", the path "/user/list/edit" fails
// below "list" and then matches with id "list". On a null result params is as it was at the call.
template <typename NodeT>
const NodeT* MatchNode(const NodeT* node, const std::vector<std::string_view>& segs, size_t i,
                       std::vector<std::pair<std::string, std::string>>& params) {
  if (i == segs.size()) return node->chain ? node : nullptr;
  if (auto it = node->statics.find(segs[i]); it != node->statics.end()) {
    if (auto* r = MatchNode(it->second.get(), segs, i + 1, params)) return r;
  }
  // An empty segment never fills a parameter, so "/user/" does not match "/user/:id".
  if (node->param && !segs[i].empty()) {
    params.emplace_back(node->param_name, std::string(segs[i]));
    if (auto* r = MatchNode(node->param.get(), segs, i + 1, params)) return r;
    // Removes this level's value after a failed branch, so it cannot leak into the match found
    // next.
    params.pop_back();
  }
  if (node->catchall && node->catchall->chain) {
    std::string rest = "/";
    for (size_t k = i; k < segs.size(); ++k) {
      if (k > i) rest += '/';
      rest += segs[k];
    }
    params.emplace_back(node->catchall_name, std::move(rest));
    return node->catchall.get();
  }
  return nullptr;
}

}  // namespace

const Router::Node* Router::FindExact(std::string_view method, std::string_view path, Match& m) const {
  for (const auto& [meth, root] : trees_) {
    if (meth != method) continue;
    auto segs = Segments(path);
    return MatchNode(root.get(), segs, 0, m.params);
  }
  return nullptr;
}

const Router::Node* Router::Find(std::string_view method, std::string_view path, Match& m) const {
  // A route registered for HEAD itself wins over the GET route.
  if (const Node* n = FindExact(method, path, m)) return n;
  // HEAD is GET without the body: a GET route serves it with its whole chain, guards included,
  // instead of the fallback's start page.
  if (method == "HEAD") {
    m.params.clear();
    return FindExact("GET", path, m);
  }
  return nullptr;
}

std::size_t Router::BodyLimitFor(std::string_view method, std::string_view target) const {
  // Without a "?" the find returns npos and the whole target is taken.
  std::string path = PercentDecodeLenient(target.substr(0, target.find('?')), false);
  Match m;
  // Uses the same search as Dispatch, so the limit belongs to the route that will serve the path.
  // Paths without a route, redirects included, get the default.
  if (const Node* n = Find(method, path, m)) return n->body_limit;
  return kDefaultBodyLimit;
}

// Follows the pattern's own text rather than matching a path, so ":id" leads to the parameter node
// and not to a value.
Router::Node* Router::FindPattern(std::string_view method, std::string_view pattern) {
  for (auto& [meth, root] : trees_) {
    if (meth != method) continue;
    Node* node = root.get();
    for (std::string_view s : Segments(pattern)) {
      if (!s.empty() && s.front() == ':') {
        node = node->param.get();
      } else if (!s.empty() && s.front() == '*') {
        node = node->catchall.get();
      } else {
        auto it = node->statics.find(s);
        node = it == node->statics.end() ? nullptr : it->second.get();
      }
      if (!node) return nullptr;
    }
    // The walk ignores parameter names, so the full pattern is compared at the end: "/user/:name"
    // reaches the node of "/user/:id" but is not accepted.
    return node->chain && node->full_path == pattern ? node : nullptr;
  }
  return nullptr;
}

bool Router::SetRouteBodyLimit(std::string_view method, std::string_view pattern, std::size_t bytes) {
  // There is no step from HEAD to GET here; the method must be the registered one.
  Node* n = FindPattern(method, pattern);
  if (!n) return false;
  n->body_limit = bytes;
  return true;
}

void Router::Dispatch(Context& c) const {
  Match m;
  const std::string& path = c.Path();
  if (const Node* n = Find(c.Method(), path, m)) {
    c.Params() = std::move(m.params);
    c.SetChain(n->chain, n->full_path);
    c.Run();
    return;
  }
  // "/" is left out because removing its slash would leave an empty path.
  if (redirect_trailing_slash_ && path != "/" && c.Method() != "CONNECT") {
    std::string other = path;
    if (other.back() == '/') {
      other.pop_back();
    } else {
      other.push_back('/');
    }
    Match m2;
    // Only whether the other form has a route matters; its parameters are dropped. The redirect is
    // written without running a chain, so middleware does not see this request.
    if (Find(c.Method(), other, m2)) {
      std::string location = other;
      if (!c.RawQuery().empty()) {
        location += '?';
        location.append(c.RawQuery());
      }
      // 307 makes the client repeat the same method and body, which a 301 does not guarantee for
      // methods other than GET.
      c.Redirect(c.Method() == "GET" ? 301 : 307, location);
      return;
    }
  }
  c.SetChain(no_route_chain_, "");
  c.Run();
  // Root middleware runs for unknown paths too and may have answered already, such as a CORS
  // preflight; the plain 404 is only for a reply still unwritten.
  if (!c.Written()) c.String(404, "404 page not found");
}

}  // namespace corvane::web::http
