// Counts the heap allocations that the calling thread makes while switched on.
#pragma once

#include <cstddef>

namespace benchcalls {

// Starts counting from zero.
void Start();
// Stops counting; returns the allocations made since Start.
size_t Stop();

}  // namespace benchcalls
