#include "http/router.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <map>
#include <stdexcept>

#include <boost/container/small_vector.hpp>

#include "util/json_writer.h"

namespace md::http {

namespace {

// A request path rarely has more segments than this: splitting it needs no allocation.
using Segments = boost::container::small_vector<std::string_view, 12>;

// The returned views point into `path`, so its characters must outlive them. Empty segments are
// kept: "/" gives one empty segment and "/a/" gives "a" and "", which makes "/a" and "/a/"
// different routes. A path without a leading slash gives none.
Segments SplitSegments(std::string_view path) {
  Segments out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string JoinPath(std::string_view prefix, std::string_view path) {
  if (prefix.empty() && path.empty()) return std::string(1, '/');
  std::string out;
  out.reserve(prefix.size() + path.size());
  out.append(prefix);
  out.append(path);
  return out;
}

}  // namespace

HandlerFunc Compose(const std::vector<Middleware>& mws, HandlerFunc h) {
  // Wrapping starts from the last: for [A, B] the loop makes B(h), then A(B(h)), so A runs first.
  for (auto it = mws.rbegin(); it != mws.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Error ErrNotFound() {
  return Error::Http(404, "Not Found");
}

Error ErrMethodNotAllowed() {
  return Error::Http(405, "Method Not Allowed");
}

Task<Status> DefaultErrorAnswer(Exchange& ex, const Error& err) {
  int status = 500;
  std::string message = "Internal Server Error";
  // An internal error keeps the 500 and the generic message even if it carries a status, so its
  // text isn't put in the answer.
  if (!err.IsInternal()) {
    if (auto http_status = err.HttpStatus()) {
      status = *http_status;
      message = err.Text();
    }
  }
  if (ex.Req().method == "HEAD") co_return co_await ex.NoContent(status);
  std::string body = "{\"message\":";
  AppendJsonString(body, message, JsonEscaping::kHtmlSafe);
  body += "}";
  co_return co_await ex.JSON(status, body);
}

namespace {

struct Endpoint {
  int id = -1;
  std::string pattern;
  std::vector<std::string> param_names;  // one per parameter segment, in order
  HandlerFunc handler;                   // the route's handler inside its own middlewares
  HandlerFunc chain;                     // inside the global middlewares, built by Seal()
  std::shared_ptr<const Guard> guard;
};

// One step of the tree. Parameters at the same position share the single `param` child whatever
// their names, which is why the names are kept in the endpoint. The transparent comparator lets a
// string_view method be looked up without building a string.
struct Node {
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> literals;
  std::unique_ptr<Node> param;
  std::map<std::string, Endpoint, std::less<>> endpoints;  // method ("*" = any) -> endpoint
};

struct CatchAll {
  int id = -1;
  std::string prefix;
  std::string route_path;  // prefix + "/*"
  HandlerFunc handler;
  HandlerFunc chain;
  std::shared_ptr<const Guard> guard;
};

HandlerFunc NotFoundHandler() {
  return [](Exchange&) -> Task<Status> { co_return ErrNotFound(); };
}

}  // namespace

struct Router::Impl {
  Node root;
  std::vector<CatchAll> catch_alls;
  FrontSteps front;
  std::vector<Middleware> global;
  HandlerFunc not_found;
  HandlerFunc not_allowed;
  bool sealed = false;
  int routes = 0;  // ids given so far

  // Depth-first in priority order (literal, then parameter). Returns the endpoint for `method`
  // and fills `values`; sets `other_method` when the path exists for another method only.
  const Endpoint* Find(const Node& node, const Segments& segs, std::size_t i,
                       std::string_view method, Segments& values, bool& other_method) const {
    if (i == segs.size()) {
      if (node.endpoints.empty()) return nullptr;
      if (auto it = node.endpoints.find(method); it != node.endpoints.end()) return &it->second;
      if (auto it = node.endpoints.find("*"); it != node.endpoints.end()) return &it->second;
      other_method = true;
      return nullptr;
    }
    for (const auto& [lit, child] : node.literals) {
      if (lit != segs[i]) continue;
      if (const Endpoint* e = Find(*child, segs, i + 1, method, values, other_method)) return e;
      // Add() keeps literals unique within a node, so no other can match; the search goes on with
      // the parameter. With routes "/a/b" and "/:x/c", the path "/a/c" fails below "a" and then
      // matches with x = "a".
      break;
    }
    if (node.param) {
      values.push_back(segs[i]);
      if (const Endpoint* e = Find(*node.param, segs, i + 1, method, values, other_method)) {
        return e;
      }
      // A failed branch must take its value back, or later values would pair with the wrong names.
      values.pop_back();
    }
    return nullptr;
  }

  const CatchAll* FindCatchAll(std::string_view path) const {
    const CatchAll* best = nullptr;
    for (const auto& c : catch_alls) {
      // The prefix has to end at a segment boundary: "/api" covers "/api" and "/api/x" but not
      // "/apix".
      const bool under =
          path == c.prefix || (path.size() > c.prefix.size() && path.starts_with(c.prefix) &&
                               (c.prefix.ends_with('/') || path[c.prefix.size()] == '/'));
      if (under && (best == nullptr || c.prefix.size() > best->prefix.size())) best = &c;
    }
    return best;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;

FrontSteps& Router::Front() {
  assert(!impl_->sealed);
  return impl_->front;
}

void Router::Use(Middleware mw) {
  assert(!impl_->sealed);
  // Seal() copies this list into the chains, so a middleware added afterwards would have no
  // effect.
  impl_->global.push_back(std::move(mw));
}

void Router::Add(std::string method, std::string_view path, HandlerFunc h,
                 std::vector<Middleware> mws, std::shared_ptr<const Guard> guard) {
  assert(!impl_->sealed);
  Node* node = &impl_->root;
  std::vector<std::string> names;
  for (std::string_view seg : SplitSegments(path)) {
    if (!seg.empty() && seg.front() == ':') {
      names.emplace_back(seg.substr(1));
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
      continue;
    }
    Node* next = nullptr;
    for (auto& [lit, child] : node->literals) {
      if (lit == seg) next = child.get();
    }
    if (next == nullptr) {
      node->literals.emplace_back(std::string(seg), std::make_unique<Node>());
      next = node->literals.back().second.get();
    }
    node = next;
  }
  if (names.size() > Exchange::kMaxParams) throw std::logic_error("router: too many parameters");
  Endpoint& e = node->endpoints[method];
  if (e.id < 0) e.id = impl_->routes++;
  e.pattern = std::string(path);
  e.param_names = std::move(names);
  e.handler = Compose(mws, std::move(h));
  e.guard = std::move(guard);
}

void Router::AddCatchAll(std::string prefix, std::vector<Middleware> mws,
                         std::shared_ptr<const Guard> guard) {
  for (auto& c : impl_->catch_alls) {
    if (c.prefix == prefix) {
      c.handler = Compose(mws, NotFoundHandler());
      c.guard = std::move(guard);
      return;
    }
  }
  std::string route_path = prefix;
  route_path.append("/*");
  impl_->catch_alls.push_back({impl_->routes++,
                               std::move(prefix),
                               std::move(route_path),
                               Compose(mws, NotFoundHandler()),
                               {},
                               std::move(guard)});
}

Group Router::NewGroup(std::string_view prefix, std::vector<Middleware> mws) {
  return NewGroup(prefix, std::move(mws), nullptr);
}

Group Router::NewGroup(std::string_view prefix, std::shared_ptr<const Guard> guard) {
  return NewGroup(prefix, {}, std::move(guard));
}

Group Router::NewGroup(std::string_view prefix, std::vector<Middleware> mws,
                       std::shared_ptr<const Guard> guard) {
  if (!mws.empty() || guard) AddCatchAll(std::string(prefix), mws, guard);
  return Group(*this, std::string(prefix), std::move(mws), std::move(guard));
}

void Router::Seal() {
  if (impl_->sealed) return;
  const std::vector<Middleware>& global = impl_->global;
  std::vector<Node*> stack{&impl_->root};
  while (!stack.empty()) {
    Node* n = stack.back();
    stack.pop_back();
    for (auto& [m, e] : n->endpoints) e.chain = Compose(global, e.handler);
    for (auto& [lit, child] : n->literals) stack.push_back(child.get());
    if (n->param) stack.push_back(n->param.get());
  }
  for (auto& c : impl_->catch_alls) c.chain = Compose(global, c.handler);
  impl_->not_found = Compose(global, NotFoundHandler());
  impl_->not_allowed =
      Compose(global, [](Exchange&) -> Task<Status> { co_return ErrMethodNotAllowed(); });
  impl_->sealed = true;
}

Task<Status> Router::Serve(Exchange& ex) const {
  if (!impl_->sealed) throw std::logic_error("router: Serve before Seal");
  const std::string_view path = ex.Req().Path();
  const auto segs = SplitSegments(path);
  Segments values;
  bool other_method = false;
  RouteRun run;
  if (const Endpoint* e =
          segs.empty() ? nullptr
                       : impl_->Find(impl_->root, segs, 0, ex.Req().method, values, other_method)) {
    std::array<Exchange::ParamView, Exchange::kMaxParams> params;
    const std::size_t n = std::min(values.size(), e->param_names.size());
    for (std::size_t i = 0; i < n; ++i) params[i] = {e->param_names[i], values[i]};
    ex.SetParams(params.data(), n);
    ex.SetRoutePath(e->pattern);
    ex.SetRouteId(e->id);
    run = {e->guard.get(), &e->chain};
  } else if (const CatchAll* c = impl_->FindCatchAll(path)) {
    ex.SetRoutePath(c->route_path);
    ex.SetRouteId(c->id);
    run = {c->guard.get(), &c->chain};
  } else {
    run.handler = other_method ? &impl_->not_allowed : &impl_->not_found;
  }
  return RunFront(impl_->front, ex, run);
}

Group::Group(Router& router, std::string prefix, std::vector<Middleware> mws,
             std::shared_ptr<const Guard> guard)
    : router_(&router),
      prefix_(std::move(prefix)),
      mws_(std::move(mws)),
      guard_(std::move(guard)) {}

Group Group::NewGroup(std::string_view prefix, std::vector<Middleware> mws) {
  std::vector<Middleware> all = mws_;
  all.insert(all.end(), std::make_move_iterator(mws.begin()), std::make_move_iterator(mws.end()));
  return router_->NewGroup(prefix_ + std::string(prefix), std::move(all), guard_);
}

Group Group::NewGroup(std::string_view prefix, std::shared_ptr<const Guard> guard) {
  assert(!guard_);
  return router_->NewGroup(prefix_ + std::string(prefix), mws_, std::move(guard));
}

void Group::Add(std::string method, std::string_view path, HandlerFunc h) {
  router_->Add(std::move(method), JoinPath(prefix_, path), std::move(h), mws_, guard_);
}

}  // namespace md::http
