// Where downstream frames go: the MQTT publisher, or its disabled stand-in.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace upstream {

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Publishes `payload` to `topic`; the context cancels a publication in flight.
  virtual core::Error Publish(const core::Context& ctx, std::string_view topic, std::string_view payload) = 0;
};

}  // namespace upstream
