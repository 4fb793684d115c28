// The route table (router.hpp): the exact routes in the order they were
// added, the first that matches wins, else the catch-all.
#include "lib/http/protocol/router.hpp"

#include "lib/http/protocol/path.hpp"

namespace http {

void Router::add(std::string pattern, Handler handler) {
  if (pattern == "/") {
    catch_all_ = std::move(handler);
  } else {
    const bool plain =
        !pattern.empty() && pattern.front() == '/' && pattern.find('%') == std::string::npos;
    exact_.push_back(Route{std::move(pattern), std::move(handler), plain});
  }
}

const Handler* Router::find(std::string_view path) const {
  for (const Route& route : exact_) {
    // The path as the client most often sends it, letter for letter, is
    // told at once; any other spelling is decoded.
    if ((route.plain && path == route.pattern) || path_matches(path, route.pattern)) {
      return &route.handler;
    }
  }
  return catch_all_ ? &catch_all_ : nullptr;
}

}  // namespace http
