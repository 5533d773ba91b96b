/*
 * Copies the constant table into a JSON array, one object per row in table order, on every call.
 */
#include "ops/catalog/catalog.h"

namespace catalog {

core::json::Value ItemsJSON() {
  auto out = core::json::Value::array();
  for (const auto& item : Items) {
    core::json::Value v = core::json::Value::object();
    v["legacyArea"] = item.LegacyArea;
    v["target"] = item.Target;
    v["status"] = item.Status;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace catalog
