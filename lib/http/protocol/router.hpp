// Routing: the request as handlers see it, and a table of exact paths with
// one catch-all. Paths match segment by segment after percent-decoding.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/clock/wall_time.hpp"
#include "lib/http/protocol/reply.hpp"

namespace http {

struct Request {
  std::string_view method;
  std::string_view target;  // as sent
  std::string_view path;    // raw path, escapes kept ("" for * and authority forms)
  std::string_view query;   // after '?', without it
  int version_major = 1;
  int version_minor = 1;
  // The wall clock as the route runs, read once for the request: the Date
  // header of the reply names the same second.
  clockfmt::WallTime time;
};

// A handler fills in the reply; it must not keep the request's views.
using Handler = std::function<void(const Request&, Reply&)>;

// Patterns are paths; "/" is the catch-all for every path no exact pattern
// matches. Routes are added before serving starts and only read afterwards.
class Router {
 public:
  void add(std::string pattern, Handler handler);
  // The handler for a canonical path; null when nothing matches.
  const Handler* find(std::string_view path) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
    bool plain;  // a path holding no escape: a request path of its very text matches
  };
  std::vector<Route> exact_;
  Handler catch_all_;
};

}  // namespace http
