/*
 * Fills a Response with JSON: a shared helper sets headers and status, then the body is encoded or
 * copied in.
 */
#include "http/server/json_writer.h"

namespace httpserver {

namespace {

void setJSONHeaders(httpserver::Response& res, int status) {
  res.SetHeader("Content-Type", "application/json; charset=utf-8");
  res.SetHeader("Cache-Control", "no-store");
  res.SetStatus(status);
}

}  // namespace

void WriteJSON(httpserver::Response& res, int status, const core::json::Value& value) {
  setJSONHeaders(res, status);
  res.Body() = core::json::Encode(value);
}

void WriteEncodedJSON(httpserver::Response& res, int status, std::string_view encoded) {
  setJSONHeaders(res, status);
  // Copies the text, so one pre-encoded answer can serve many responses and need not outlive this
  // call.
  res.Body().assign(encoded);
}

void WriteError(httpserver::Response& res, int status, std::string_view text) {
  WriteJSON(res, status, core::json::Map({{"error", std::string(text)}}));
}

}  // namespace httpserver
