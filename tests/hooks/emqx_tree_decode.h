// The broker hooks' JSON reader as it was before bodies were read in one
// pass: the whole body parsed into a tree, then its members walked. Kept as
// the reference that the one-pass reader is tested and measured against.
#pragma once

#include <iterator>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/text.h"
#include "hooks/emqx_auth.h"

namespace webtest {

inline core::Result<hooks::emqxRequest> treeDecode(std::string_view body) {
  static constexpr std::string_view kNames[] = {"username", "password", "clientid", "action", "topic", "qos", "retain"};
  auto decoded = core::json::DecodeFirst(body, hooks::kMaxHookBodyBytes);
  if (!decoded) return core::Fail(decoded.error());
  core::json::Value& doc = *decoded;
  hooks::emqxRequest out;
  if (doc.is_null()) return out;
  if (!doc.is_object()) return core::Fail(core::json::TypeError(doc, "emqxRequest", "object"));
  std::string* text[] = {&out.Username, &out.Password, &out.ClientID, &out.Action, &out.Topic};
  for (auto& [key, value] : doc.items()) {
    size_t f = 0;
    while (f < std::size(kNames) && !core::EqualFoldASCII(key, kNames[f])) ++f;
    if (f == std::size(kNames)) continue;
    if (f == 5) {
      out.QoS = std::move(value);
    } else if (f == 6) {
      out.Retain = std::move(value);
    } else if (!value.is_null()) {
      if (!value.is_string()) {
        return core::Fail(core::json::TypeError(value, "field " + core::Quote(kNames[f]), "string"));
      }
      *text[f] = std::move(value.get_ref<std::string&>());
    }
  }
  return out;
}

}  // namespace webtest
