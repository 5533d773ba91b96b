// The secret a caller presents in "Authorization", for the broker hooks and
// the external API.
#pragma once

#include <string_view>

#include "core/text.h"
#include "httpserver/http.h"

namespace web {

// The first "Authorization" value without one leading "Bearer " (exactly that
// spelling) and trimmed at both ends; "" when the header is absent. The token
// alone is thus accepted as well as "Bearer <token>".
inline std::string_view presentedToken(const httpserver::Request& req) {
  std::string_view v = req.Header("Authorization");
  if (v.starts_with("Bearer ")) v.remove_prefix(7);
  return core::TrimSpace(v);
}

}  // namespace web
