// The console's bootstrap superuser.
#pragma once

#include "config/config.h"
#include "console/recordstore/store.h"
#include "core/error.h"

namespace console {

// Creates the configured superuser in "_superusers" unless an account with
// that e-mail address exists (an existing account keeps its password). With no
// e-mail configured it does nothing. Returns the record store's error unchanged.
core::Error EnsureBootstrapSuperuser(recordstore::Store& store, const config::AdminConfig& cfg);

}  // namespace console
