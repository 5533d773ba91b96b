// The one writer of JSON answers for the broker hooks, the external API and
// the console.
#pragma once

#include <string_view>

#include "core/json.h"
#include "http/server/http.h"

namespace httpserver {

// Sets "Content-Type" to "application/json; charset=utf-8" and
// "Cache-Control" to "no-store" (replacing earlier values) and the status,
// and writes the value's JSON text (core::json::Encode: escaped, one trailing
// line break) as the body.
void WriteJSON(httpserver::Response& res, int status, const core::json::Value& value);

// The same for a body already produced by core::json::Encode, for answers
// that are encoded once ahead of time.
void WriteEncodedJSON(httpserver::Response& res, int status, std::string_view encoded);

// {"error": text}, the body of every error answer of the external API and
// the console.
void WriteError(httpserver::Response& res, int status, std::string_view text);

}  // namespace httpserver
