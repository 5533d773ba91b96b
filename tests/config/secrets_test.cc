// The secrets as read at start and read again while running: the successors
// of the callers' tokens, the scrape's token and the log format at start, and
// a second reading that either yields a whole valid configuration, telling
// which secrets changed, or fails naming the variable.
#include "config/secrets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "config/env.h"
namespace config {
namespace {

namespace fs = std::filesystem;
using testenv::EnvMap;
using testenv::From;
using testenv::k32;

// Each row gives an environment and the exact message expected of LoadFrom; an empty message means
// the row must load. A row sets just the variables it is about, so its message can come from no
// other setting of the row.
TEST(SecretsAtStart, SuccessorsScrapeTokenAndLogFormat) {
  struct Case {
    const char* what;
    EnvMap env;
    std::string error;  // empty: loads
  };
  // The bound is inclusive: k32 has exactly 32 bytes and passes, while the row with 31 bytes
  // fails. A successor is checked even when the API it belongs to is off, and it cannot replace a
  // missing current token.
  const Case cases[] = {
      {"successors and scrape token of 32 bytes",
       {{"EMQX_HTTP_AUTH_TOKEN", k32},
        {"EMQX_HTTP_AUTH_TOKEN_NEXT", k32},
        {"LOGICAL_API_ENABLED", "true"},
        {"LOGICAL_API_TOKEN", k32},
        {"LOGICAL_API_TOKEN_NEXT", k32},
        {"METRICS_TOKEN", k32}},
       ""},
      {"hook successor too short",
       {{"EMQX_HTTP_AUTH_TOKEN_NEXT", "short"}},
       "EMQX_HTTP_AUTH_TOKEN_NEXT must be at least 32 characters"},
      {"API successor too short, API off",
       {{"LOGICAL_API_TOKEN_NEXT", std::string(31, 'x')}},
       "LOGICAL_API_TOKEN_NEXT must be at least 32 characters"},
      {"a successor does not stand in for the API token",
       {{"LOGICAL_API_ENABLED", "true"}, {"LOGICAL_API_TOKEN_NEXT", k32}},
       "LOGICAL_API_ENABLED requires LOGICAL_API_TOKEN of at least 32 characters"},
      {"scrape token too short", {{"METRICS_TOKEN", "short"}}, "METRICS_TOKEN must be at least 32 characters"},
      {"log format json, any case, trimmed", {{"LOG_FORMAT", " JSON "}}, ""},
      {"log format unknown", {{"LOG_FORMAT", "xml"}}, "unsupported LOG_FORMAT \"xml\""},
  };
  for (const auto& c : cases) {
    auto cfg = LoadFrom(From(c.env));
    if (c.error.empty()) {
      EXPECT_TRUE(cfg.has_value()) << c.what << ": " << cfg.error().message();
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.what;
      EXPECT_EQ(cfg.error().message(), c.error) << c.what;
    }
  }
  // Every value gets its own last letter, so a value that landed in the wrong field would fail the
  // comparison; with plain k32 everywhere a swap would pass unseen.
  auto cfg = LoadFrom(From({{"EMQX_HTTP_AUTH_TOKEN_NEXT", k32 + "n"},
                            {"LOGICAL_API_TOKEN_NEXT", k32 + "a"},
                            {"METRICS_TOKEN", k32 + "m"},
                            {"METRICS_ADDR", "127.0.0.1:9100"},
                            {"LOG_FORMAT", "json"}}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->EMQX.HTTPAuthTokenNext, k32 + "n");
  EXPECT_EQ(cfg->ExternalAPI.TokenNext, k32 + "a");
  EXPECT_EQ(cfg->Metrics.Token, k32 + "m");
  EXPECT_EQ(cfg->Metrics.Addr, "127.0.0.1:9100");
  EXPECT_EQ(cfg->LogFormat, core::LogFormat::JSON);
  EXPECT_EQ(LoadFrom(From({}))->LogFormat, core::LogFormat::Text);
}

// Gives each test a directory named after the process id, so that test processes running at the
// same time do not overwrite each other's secret files.
class SecretsReloaded : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("logical-secrets-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Replaces the file and returns its path, which is what a _FILE variable holds. The stream is a
  // temporary, closed at the end of its statement, so the content is on disk before the path is
  // handed out. The added newline must not become part of the secret, since the tests expect
  // values without it.
  std::string write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::trunc) << content << "\n";
    return (dir_ / name).string();
  }
  fs::path dir_;
};

TEST_F(SecretsReloaded, TellsWhatChangedAndWhatWaitsForARestart) {
  // The map holds paths and not contents. It stays the same throughout the test, and rewriting a
  // file is what changes the next reading.
  const EnvMap env = {{"EMQX_HTTP_AUTH_TOKEN_FILE", write("hook", k32 + "1")},
                      {"LOGICAL_API_TOKEN", k32 + "a"},  // a plain value: the same on every reading
                      {"LOGICAL_API_ENABLED", "true"},
                      {"MQTT_PASSWORD_FILE", write("mqtt", "old-password")}};
  auto running = LoadFrom(From(env));
  ASSERT_TRUE(running.has_value()) << running.error().message();

  auto same = ReloadSecrets(*running, From(env));
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_TRUE(same->changedLive.empty());
  EXPECT_TRUE(same->changedAtRestart.empty());

  write("hook", k32 + "2");
  write("mqtt", "new-password");
  // Compared with the running configuration again, not with the earlier reading, so both rewritten
  // files count as changed.
  auto changed = ReloadSecrets(*running, From(env));
  ASSERT_TRUE(changed.has_value()) << changed.error().message();
  EXPECT_EQ(changed->config.EMQX.HTTPAuthToken, k32 + "2");
  EXPECT_EQ(changed->config.MQTT.Password, "new-password");
  EXPECT_EQ(changed->config.ExternalAPI.Token, k32 + "a");
  EXPECT_EQ(changed->config.HTTPAddr, running->HTTPAddr);  // everything else as running
  // A changed secret is reported under the variable that was set, here with its _FILE ending.
  EXPECT_EQ(changed->changedLive, std::vector<std::string>{"EMQX_HTTP_AUTH_TOKEN_FILE"});
  EXPECT_EQ(changed->changedAtRestart, std::vector<std::string>{"MQTT_PASSWORD_FILE"});
}

TEST_F(SecretsReloaded, RefusedByTheRulesOfTheStartOrAnUnreadableFile) {
  const EnvMap env = {{"EMQX_HTTP_AUTH_TOKEN_FILE", write("hook", k32)},
                      {"LOGICAL_API_TOKEN_FILE", write("api", k32)},
                      {"LOGICAL_API_ENABLED", "true"}};
  auto running = LoadFrom(From(env));
  ASSERT_TRUE(running.has_value()) << running.error().message();

  write("hook", "short");
  auto shortToken = ReloadSecrets(*running, From(env));
  ASSERT_FALSE(shortToken.has_value());
  EXPECT_EQ(shortToken.error().message(), "EMQX_HTTP_AUTH_TOKEN must be at least 32 characters");

  // The hook file is made valid again first; otherwise its error could hide the one expected from
  // the API's file.
  write("hook", k32);
  write("api", "");  // an empty token would close the enabled API
  auto empty = ReloadSecrets(*running, From(env));
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "LOGICAL_API_ENABLED requires LOGICAL_API_TOKEN of at least 32 characters");

  // A file that is gone differs from an empty one: the error names the _FILE variable, and just
  // that prefix is compared, leaving the reason after it open.
  fs::remove(dir_ / "api");
  auto gone = ReloadSecrets(*running, From(env));
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().message().starts_with("LOGICAL_API_TOKEN_FILE: ")) << gone.error().message();
}

}  // namespace
}  // namespace config
