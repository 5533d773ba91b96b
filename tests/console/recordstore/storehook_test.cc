/*
 * Runs a store's app migrations through the registered hook and checks both when they run and what
 * comes back when something fails. Each test registers the hook first, then calls Bootstrap, which
 * is what sets the migrations off. An error converts to true when it carries a failure, so
 * ASSERT_FALSE around a call demands success.
 */
#include "console/recordstore/storehook.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class HookTest : public ::testing::Test {
 protected:
  HookTest() {
    std::string tmpl = (fs::temp_directory_path() / "migrations-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs the mutable buffer of a named string.
    dir = ::mkdtemp(tmpl.data());
  }
  ~HookTest() override {
    std::error_code ec;
    // The error_code overload reports failure through ec, where the other one could throw out of a
    // destructor.
    fs::remove_all(dir, ec);
  }
  fs::path dir;
};

TEST_F(HookTest, AppliesPendingMigrationsAfterBootstrap) {
  recordstore::Store store({.dataDir = (dir / "rb_data").string()});
  storehook::Register(store);
  bool sawOpenStore = false;
  ASSERT_FALSE(store.AddAppMigration("1_probe", [&](recordstore::Store& s) {
    // Sampled inside the migration, because checks made after Bootstrap returns could not tell
    // whether the store was already open when the migration ran.
    sawOpenStore = s.IsBootstrapped() && s.FindCollectionByNameOrId("_superusers").has_value();
    return core::Error();
  }));
  ASSERT_FALSE(store.Bootstrap());
  EXPECT_TRUE(sawOpenStore);
  EXPECT_TRUE(store.IsBootstrapped());
}

TEST_F(HookTest, WrapsMigrationFailure) {
  const auto boom = core::Error::New("boom");
  recordstore::Store store({.dataDir = (dir / "rb_data").string()});
  storehook::Register(store);
  ASSERT_FALSE(store.AddAppMigration("1_broken", [&](recordstore::Store&) { return boom; }));
  auto err = store.Bootstrap();
  EXPECT_EQ(err.message(), "run Logical Recordbase migrations: apply migration \"1_broken\": boom");
  EXPECT_TRUE(err.Is(boom));
  EXPECT_FALSE(store.IsBootstrapped());
}

TEST_F(HookTest, PassesEarlierFailureOnUnchanged) {
  // The store's own bootstrap fails: its data directory is a regular file.
  std::ofstream(dir / "rb_data") << "not a directory";
  // A store without the hook supplies the reference message, so the test need not spell out the
  // store's own wording.
  recordstore::Store bare({.dataDir = (dir / "rb_data").string()});
  const auto want = bare.Bootstrap();
  ASSERT_TRUE(want);

  recordstore::Store store({.dataDir = (dir / "rb_data").string()});
  storehook::Register(store);
  bool ran = false;
  ASSERT_FALSE(store.AddAppMigration("1_never", [&](recordstore::Store&) {
    ran = true;
    return core::Error();
  }));
  EXPECT_EQ(store.Bootstrap().message(), want.message());
  EXPECT_FALSE(ran);

  // A later handler's failure comes back as the very same error.
  const auto refused = core::Error::New("refused by a later handler");
  // Needs a fresh path, since rb_data is a regular file by now and would fail before the later
  // handler is reached.
  recordstore::Store chained({.dataDir = (dir / "other").string()});
  storehook::Register(chained);
  chained.OnBootstrap([&](recordstore::BootstrapEvent&) { return refused; });
  auto err = chained.Bootstrap();
  EXPECT_EQ(err.message(), refused.message());
  EXPECT_TRUE(err.Is(refused));
}

}  // namespace
