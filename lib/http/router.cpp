/*
 * Scans exact routes in the order added, then falls back to the catch-all.
 */
#include "lib/http/router.hpp"

#include "lib/http/path.hpp"

namespace http {

void Router::add(std::string pattern, Handler handler) {
  if (pattern == "/") {
    // A second "/" replaces the first.
    catch_all_ = std::move(handler);
  } else {
    exact_.push_back(Route{std::move(pattern), std::move(handler)});
  }
}

const Handler* Router::find(std::string_view path) const {
  for (const Route& route : exact_) {
    // The pointer is into exact_, so a later add() can invalidate it.
    if (path_matches(path, route.pattern)) return &route.handler;
  }
  return catch_all_ ? &catch_all_ : nullptr;
}

}  // namespace http
