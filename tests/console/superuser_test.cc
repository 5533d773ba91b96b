/*
 * Exercises the creation of the configured superuser against a real store on disk: it is created
 * once, left alone on later starts, skipped when nothing is configured, and any refusal by the
 * store reaches the caller. The tests open a bootstrapped store first and then pass it in with the
 * config.
 */
#include "console/superuser.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

class Superuser : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("logical-superuser-" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<recordstore::Store> open() {
    recordstore::Options opts;
    opts.dataDir = dir_.string();
    auto store = std::make_unique<recordstore::Store>(opts);
    // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
    // returns a value.
    EXPECT_TRUE(store->Bootstrap().ok());
    return store;
  }

  fs::path dir_;
};

TEST_F(Superuser, CreatedOnceAndPasswordKept) {
  config::AdminConfig cfg;
  cfg.Email = "ops@example.com";
  cfg.Password = "first-password-1";
  {
    // The inner scope destroys this store before the second one opens the same directory, so the
    // second run can find the account only through what was saved on disk.
    auto store = open();
    ASSERT_TRUE(console::EnsureBootstrapSuperuser(*store, cfg).ok());
    store->ResetBootstrapState();
  }
  cfg.Password = "second-password-2";
  auto store = open();
  ASSERT_TRUE(console::EnsureBootstrapSuperuser(*store, cfg).ok());
  auto record = store->FindAuthRecordByEmail("_superusers", "ops@example.com");
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(store->ValidatePassword(*record, "first-password-1"));
  EXPECT_FALSE(store->ValidatePassword(*record, "second-password-2"));
}

TEST_F(Superuser, NothingConfiguredNothingCreated) {
  auto store = open();
  EXPECT_TRUE(console::EnsureBootstrapSuperuser(*store, config::AdminConfig{}).ok());
  EXPECT_FALSE(store->FindAuthRecordByEmail("_superusers", "").has_value());
}

TEST_F(Superuser, StoreRefusalIsReturned) {
  auto store = open();
  config::AdminConfig cfg;
  cfg.Email = "not an address";
  cfg.Password = "long-enough-password";
  auto err = console::EnsureBootstrapSuperuser(*store, cfg);
  EXPECT_FALSE(err.ok());
  // Finding "email" in the message ties the refusal to the address rather than to some other
  // failure.
  EXPECT_NE(err.message().find("email"), std::string::npos) << err.message();
}

}  // namespace
