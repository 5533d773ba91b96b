// Counts heap bytes while switched on, for peak-memory figures of one call.
#pragma once

#include <cstdint>

namespace benchalloc {

// Starts counting from zero.
void Start();
// Stops counting; returns the highest number of extra live bytes seen.
int64_t Stop();

}  // namespace benchalloc
