// Liveness, readiness and the migration catalog.
#pragma once

#include <functional>

#include "core/error.h"
#include "core/json.h"
#include "http/server/http.h"

namespace health {

// The readiness rule; without one, readiness always answers "not_ready".
using ReadyFunc = std::function<bool()>;

// Adds "GET /healthz", "GET /readyz" and "GET /internal/migration/items".
core::Error Register(httpserver::Router& router, ReadyFunc ready);

// The probes' own JSON writer: no caching header, one line break after the value.
void WriteJSON(httpserver::Response& res, int status, const core::json::Value& value);

}  // namespace health
