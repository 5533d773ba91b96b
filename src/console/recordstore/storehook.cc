#include "console/recordstore/storehook.h"

namespace storehook {

void Register(recordstore::Store& store) {
  store.OnBootstrap([](recordstore::BootstrapEvent& e) -> core::Error {
    // A failure of the rest of the bootstrap is the caller's to report as is.
    if (auto err = e.Next()) return err;
    return core::Error::Wrap("run Logical Recordbase migrations", e.App().RunAppMigrations());
  });
}

}  // namespace storehook
