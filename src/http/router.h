#pragma once
// The router: routes by method and raw path, route groups with their own guard (or middlewares),
// the front's global steps (front.h) and the framework's default answers (404, 405, errors a
// handler returned without answering). Routes are added at start-up; after Seal() the router is
// read-only and Serve() may run from any number of connections at once.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.h"
#include "http/front.h"

namespace md::http {

// Composes `mws` around `h`; the first middleware is the outermost.
HandlerFunc Compose(const std::vector<Middleware>& mws, HandlerFunc h);

// Errors that carry the framework's own answers.
Error ErrNotFound();          // 404 {"message":"Not Found"}
Error ErrMethodNotAllowed();  // 405 {"message":"Method Not Allowed"}

// The answer to an error returned without a response: an error with an HTTP status gives that
// status and the error's text as "message"; any other error gives 500 "Internal Server Error".
// HEAD requests get the status alone.
Task<Status> DefaultErrorAnswer(Exchange& ex, const Error& err);

class Router;

// A set of routes under a common prefix that share a guard or middlewares. A group that has either
// also catches every unmatched path under its prefix: it runs them and answers 404.
class Group {
 public:
  // A subgroup: prefix appended, this group's guard, and its middlewares followed by `mws`.
  Group NewGroup(std::string_view prefix, std::vector<Middleware> mws = {});
  // A subgroup with a guard, in a group that has none.
  Group NewGroup(std::string_view prefix, std::shared_ptr<const Guard> guard);
  void Add(std::string method, std::string_view path, HandlerFunc h);
  // A GET route, which answers HEAD as well (the writer of a HEAD sends no body).
  void GET(std::string_view path, HandlerFunc h) {
    Add("HEAD", path, h);
    Add("GET", path, std::move(h));
  }
  const std::string& Prefix() const { return prefix_; }

 private:
  friend class Router;
  Group(Router& router, std::string prefix, std::vector<Middleware> mws,
        std::shared_ptr<const Guard> guard);
  Router* router_;
  std::string prefix_;
  std::vector<Middleware> mws_;
  std::shared_ptr<const Guard> guard_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The global steps, run for every request (matched or not); set before Seal().
  FrontSteps& Front();
  // A middleware composed by hand, run inside the global steps for every request; they run in the
  // order added.
  void Use(Middleware mw);
  // A route; "*" as the method matches every method. Parameters are written ":name" and match
  // exactly one segment of the raw path; a literal segment wins over a parameter.
  void Add(std::string method, std::string_view path, HandlerFunc h,
           std::vector<Middleware> mws = {}, std::shared_ptr<const Guard> guard = nullptr);
  // A GET route, which answers HEAD as well (the writer of a HEAD sends no body).
  void GET(std::string_view path, HandlerFunc h) {
    Add("HEAD", path, h);
    Add("GET", path, std::move(h));
  }
  void Any(std::string_view path, HandlerFunc h) { Add("*", path, std::move(h)); }
  Group NewGroup(std::string_view prefix, std::vector<Middleware> mws = {});
  Group NewGroup(std::string_view prefix, std::shared_ptr<const Guard> guard);

  // Builds every route's chain; call once after the last route and middleware.
  void Seal();
  // Routes the exchange (path parameters and route path set on it) and runs its chain.
  Task<Status> Serve(Exchange& ex) const;

 private:
  friend class Group;
  Group NewGroup(std::string_view prefix, std::vector<Middleware> mws,
                 std::shared_ptr<const Guard> guard);
  void AddCatchAll(std::string prefix, std::vector<Middleware> mws,
                   std::shared_ptr<const Guard> guard);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace md::http
