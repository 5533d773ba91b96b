// The console's files, built into the program from src/console/static at build
// time (the page is never read from disk while the server runs).
#pragma once

#include <string_view>

namespace console {

// The bytes of an embedded file by its name, e.g. "static/index.html"; an
// empty view for a name that is not embedded.
std::string_view adminAsset(std::string_view name);

}  // namespace console
