// The catalog of areas of the earlier Korvane server product and the kind of
// component of this server that takes each over.
#pragma once

#include <array>
#include <string_view>

#include "core/json.h"

namespace catalog {

struct Item {
  std::string_view LegacyArea;
  std::string_view Target;
  std::string_view Status;
};

inline constexpr std::array<Item, 7> Items = {{
    {"Korvane/Implement receivers", "protocol handlers", "inventory"},
    {"Korvane/TimingHelper", "scheduled workers", "inventory"},
    {"Global.asax PMS synchronization", "PMS worker", "inventory"},
    {"Global.asax startup caches", "bootstrap worker", "inventory"},
    {"MQTT and IoT integrations", "integration adapters", "inventory"},
    {"TFTP and upgrade orchestration", "upgrade workers", "inventory"},
    {"room state and alarm processing", "domain services", "inventory"},
}};

// The catalog as a JSON array, fields in declared order.
core::json::Value ItemsJSON();

}  // namespace catalog
