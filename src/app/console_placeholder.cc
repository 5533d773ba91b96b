/*
 * Answers "GET /" with a fixed HTML page and hands the router's registration result back to the
 * caller.
 */
#include "app/app.h"

namespace app {

core::Error registerConsolePlaceholder(httpserver::Router& router) {
  return router.Handle("GET /", [](const httpserver::Request&, httpserver::Response& res) {
    res.SetHeader("Content-Type", "text/html; charset=utf-8");
    // Without no-store, a browser could keep showing a cached copy after the content changes.
    res.SetHeader("Cache-Control", "no-store");
    res.Body() =
        "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>TMX3 Logical</title></head>"
        "<body><p>TMX3 Logical</p></body></html>\n";
  });
}

}  // namespace app
