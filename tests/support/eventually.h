// Waiting for a condition that another thread or process brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls `cond` every `every` until it holds; false when `limit` passed
// first. The condition is asked once more at the end, so a slow machine that
// overslept the limit still sees the outcome.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                       std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(every);
  }
  return cond();
}

}  // namespace testsupport
