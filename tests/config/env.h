// The configuration tests' environment: a map of variables read through the
// same Lookup that the process environment is.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace config::testenv {

using EnvMap = std::map<std::string, std::string, std::less<>>;

inline Lookup From(const EnvMap& vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A secret of the least length the configuration takes.
inline const std::string k32(32, 'x');

}  // namespace config::testenv
