// The server's bootstrap hook on the record store: once the store itself has
// bootstrapped, the application's pending migrations are applied.
#pragma once

#include "console/recordstore/store.h"

namespace storehook {

// Attaches the hook. Call once, right after creating the store.
void Register(recordstore::Store& store);

}  // namespace storehook
