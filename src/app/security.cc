/*
 * Wraps a handler so that the fixed security headers are set before the wrapped handler runs.
 */
#include "app/app.h"

namespace app {

httpserver::Handler securityHeaders(httpserver::Handler next) {
  return [next = std::move(next)](const httpserver::Request& req, httpserver::Response& res) {
    for (const auto& [name, value] : httpserver::kSecurityHeaders) res.SetHeader(name, value);
    next(req, res);
  };
}

}  // namespace app
