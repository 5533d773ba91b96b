#include "app/app.h"

namespace app {

httpserver::Handler securityHeaders(httpserver::Handler next) {
  return [next = std::move(next)](const httpserver::Request& req, httpserver::Response& res) {
    res.SetHeader("X-Content-Type-Options", "nosniff");
    res.SetHeader("X-Frame-Options", "DENY");
    res.SetHeader("Referrer-Policy", "no-referrer");
    res.SetHeader("Content-Security-Policy",
                  "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
                  "connect-src 'self'");
    next(req, res);
  };
}

}  // namespace app
