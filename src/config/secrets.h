// The secret settings: every token, password and key of the configuration,
// read at start and read again while running (on SIGHUP), so that secrets
// kept in files can be rotated without a restart.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"
#include "core/error.h"

namespace config {

// Reads every secret, in a fixed order, into `c` through Env::secret; the
// first unreadable file ends reading with "NAME_FILE: <the system's message>".
core::Error ReadSecrets(const Env& e, Config& c);

// What reading the secrets again found.
struct SecretReload {
  Config config;  // the running configuration with every secret as read now
  // The variables (their _FILE names when read from a file) whose value
  // changed, those taking effect now and those waiting for a restart.
  std::vector<std::string> changedLive;
  std::vector<std::string> changedAtRestart;
};

// Reads every secret again, as at start, and checks the running
// configuration with them as a whole (Config::validate). Fails with the
// first unreadable file or broken rule, whose text names the variable and
// never a value; the caller then keeps the values in force.
core::Result<SecretReload> ReloadSecrets(const Config& running, const Lookup& lookup);

}  // namespace config
