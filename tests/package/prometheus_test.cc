// The shipped monitoring files against a real Prometheus (Debian's), started
// on loopback with the shipped scrape job and rules, scraping the live server
// beside mosquitto, librdkafka's mock cluster and the fake slot service:
// every metric the rules and the dashboard name is in the scrape, every rule
// and dashboard query evaluates, and an alert fires once Kafka is stopped.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "core/json.h"
#include "integration/e2e.h"
#include "support/fake_slot_service.h"
#include "support/http_test_client.h"
#include "support/kafka_mock.h"
#include "support/mosquitto.h"
#include "support/process.h"

using namespace std::chrono_literals;
using namespace e2e;
namespace fs = std::filesystem;

namespace {

const fs::path kMonitoring = LOGICAL_SOURCE_DIR "/packaging/monitoring";
const std::string kToken(40, 'p');

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string percentEncode(std::string_view s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Replaces the one occurrence of `from` in `text`; fails the test when the
// shipped file no longer has it.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << "not in the shipped file: " << from;
  ASSERT_EQ(text.find(from, at + 1), std::string::npos) << "twice in the shipped file: " << from;
  text.replace(at, from.size(), to);
}

// Every metric name an expression text uses.
std::set<std::string> metricNames(const std::string& text) {
  std::set<std::string> out;
  std::regex name("\\b(tmx3_logical_[a-z0-9_]+|up)\\b");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

// The dashboard's queries with Grafana's variables filled in.
std::vector<std::string> dashboardQueries() {
  auto dash = core::json::Value::parse(readFile(kMonitoring / "dashboard.json"));
  std::vector<std::string> out;
  for (const auto& panel : dash["panels"]) {
    if (!panel.contains("targets")) continue;
    for (const auto& t : panel["targets"]) {
      std::string q = t["expr"];
      q = std::regex_replace(q, std::regex("\\$instance"), ".*");
      q = std::regex_replace(q, std::regex("\\$__rate_interval"), "1m");
      out.push_back(q);
    }
  }
  return out;
}

class Monitoring : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = caseDir("logical-prometheus");
    fs::create_directories(dir_);
    auto broker = startBroker();
    ASSERT_TRUE(broker.has_value()) << broker.error().message();
    broker_ = std::move(*broker);
    kafka_ = std::make_unique<testsupport::KafkaMockCluster>("qen.mqtt.tmx3.upstream.v1", 2);
    iotauth::Snapshot snap;
    snap.Versions = {{"devices", 1}};
    snap.Devices.push_back(DeviceOf(0x0000ABCD));
    slot_.ServeSnapshot(snap);

    port_ = testsupport::FreePort();
    auto env = serverEnv(addr(), dir_ / "rb", slot_.BaseURL(), broker_->URL());
    env.insert({{"KAFKA_ENABLED", "true"},
                {"KAFKA_BROKERS", kafka_->Bootstrap()},
                {"KAFKA_CONSUMER_COUNT", "1"},
                {"LOGICAL_API_ENABLED", "true"},
                {"LOGICAL_API_TOKEN", kToken},
                {"EMQX_HTTP_AUTH_TOKEN", kToken}});
    server_ = std::make_unique<testsupport::ChildProcess>(LOGICAL_BINARY, env);
    ASSERT_TRUE(Eventually([&] { return testsupport::Get(addr(), "/readyz").status == 200; }, 60s))
        << server_->Stderr();
  }
  void TearDown() override {
    prometheus_.reset();
    server_.reset();
    slot_.Stop();
    fs::remove_all(dir_);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // Prometheus with the shipped scrape job, pointed at this server, scraping
  // and evaluating every second, loading `rules`.
  void startPrometheus(const fs::path& rules) {
    std::string config = readFile(kMonitoring / "scrape.yml");
    replaceOnce(config, "scrape_interval: 15s", "scrape_interval: 1s");
    replaceOnce(config, "scrape_timeout: 10s", "scrape_timeout: 1s");
    replaceOnce(config, "credentials_file: /etc/prometheus/tmx3-logical-token",
                "credentials_file: " + (dir_ / "token").string());
    replaceOnce(config, "targets: ['logical-a:8080', 'logical-b:8080']", "targets: ['" + addr() + "']");
    replaceOnce(config, "/usr/share/tmx3-logical/monitoring/alerts.yml", rules.string());
    config = "global:\n  evaluation_interval: 1s\n" + config;
    std::ofstream(dir_ / "prometheus.yml") << config;
    std::ofstream(dir_ / "token") << kToken;

    promAddr_ = "127.0.0.1:" + std::to_string(testsupport::FreePort());
    const fs::path start = dir_ / "prometheus.sh";
    std::ofstream(start) << "#!/bin/sh\nexec prometheus --config.file=" << (dir_ / "prometheus.yml").string()
                         << " --storage.tsdb.path=" << (dir_ / "tsdb").string() << " --web.listen-address=" << promAddr_
                         << " --log.level=warn\n";
    fs::permissions(start, fs::perms::owner_all);
    prometheus_ = std::make_unique<testsupport::ChildProcess>(
        start.string(), std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
    ASSERT_TRUE(Eventually([&] { return testsupport::Get(promAddr_, "/-/ready").status == 200; }, 30s))
        << prometheus_->Stderr();
  }

  // The "data" of a Prometheus API answer; null on any failure.
  core::json::Value api(const std::string& target) {
    auto r = testsupport::Get(promAddr_, target);
    if (r.status != 200) return nullptr;
    auto v = core::json::Value::parse(r.body, nullptr, false);
    if (v.is_discarded() || v.value("status", "") != "success") return nullptr;
    return v["data"];
  }
  core::json::Value query(const std::string& q) { return api("/api/v1/query?query=" + percentEncode(q)); }
  std::set<std::string> scrapedNames() {
    std::set<std::string> out;
    auto names = api("/api/v1/label/__name__/values");
    if (names.is_array()) {
      for (const auto& n : names) out.insert(n.get<std::string>());
    }
    return out;
  }
  // The state of an alert for this server ("pending", "firing"), "" when inactive.
  std::string alertState(const std::string& name) {
    auto data = api("/api/v1/alerts");
    if (!data.is_object()) return "";
    for (const auto& a : data["alerts"]) {
      if (a["labels"].value("alertname", "") == name && a["labels"].value("instance", "") == addr()) {
        return a.value("state", "");
      }
    }
    return "";
  }

  std::unique_ptr<testsupport::Mosquitto> broker_;
  std::unique_ptr<testsupport::KafkaMockCluster> kafka_;
  testsupport::FakeSlotService slot_;
  std::unique_ptr<testsupport::ChildProcess> server_, prometheus_;
  fs::path dir_;
  int port_ = 0;
  std::string promAddr_;
};

TEST_F(Monitoring, EveryMetricOfTheRulesAndTheDashboardIsScrapedAndEveryQueryEvaluates) {
  startPrometheus(kMonitoring / "alerts.yml");
  std::set<std::string> wanted = metricNames(readFile(kMonitoring / "alerts.yml"));
  for (const auto& q : dashboardQueries()) wanted.merge(metricNames(q));
  ASSERT_TRUE(wanted.contains("tmx3_logical_kafka_consumer_lag")) << "names not found in the rules";

  // Some families appear only once their part has done something: the lag
  // once a partition is assigned, the ages after the first success.
  std::set<std::string> missing;
  Eventually(
      [&] {
        const auto got = scrapedNames();
        missing.clear();
        for (const auto& n : wanted) {
          if (!got.contains(n)) missing.insert(n);
        }
        return missing.empty();
      },
      90s);
  EXPECT_TRUE(missing.empty()) << "not in the scrape: " << ::testing::PrintToString(missing);

  // The shipped job name is the one the rules and the dashboard select.
  core::json::Value up;
  EXPECT_TRUE(Eventually(
      [&] {
        up = query("up{job=\"tmx3-logical\"}");
        return up.is_object() && up["result"].size() == 1 && up["result"][0]["value"][1] == "1";
      },
      30s))
      << up.dump();

  for (const auto& q : dashboardQueries()) EXPECT_TRUE(query(q).is_object()) << "does not evaluate: " << q;

  // Every rule evaluated without error, none firing while all is well (one
  // slow scrape on a loaded machine may leave one pending).
  core::json::Value groups;
  ASSERT_TRUE(Eventually(
      [&] {
        groups = api("/api/v1/rules");
        return groups.is_object() && !groups["groups"].empty() &&
               !groups["groups"][0]["rules"][0].value("lastEvaluation", "").starts_with("0001");
      },
      30s));
  size_t rules = 0;
  for (const auto& g : groups["groups"]) {
    for (const auto& r : g["rules"]) {
      ++rules;
      EXPECT_EQ(r.value("health", ""), "ok") << r.dump();
      EXPECT_NE(r.value("state", ""), "firing") << r.dump();
    }
  }
  EXPECT_EQ(rules, 12u) << groups.dump();
}

// The shipped rules with every `for:` cut to 0s (a copy for this test only):
// stopping the server's Kafka makes TMX3KafkaUnreachable fire in Prometheus.
TEST_F(Monitoring, KafkaStoppedFiresTheKafkaAlert) {
  std::string rules = readFile(kMonitoring / "alerts.yml");
  rules = std::regex_replace(rules, std::regex("\n( +)for: [0-9]+m\n"), "\n$1for: 0s\n");
  ASSERT_EQ(rules.find("for: 2m"), std::string::npos);
  std::ofstream(dir_ / "alerts.yml") << rules;
  startPrometheus(dir_ / "alerts.yml");

  ASSERT_TRUE(Eventually(
      [&] {
        auto v = query("tmx3_logical_kafka_connected");
        return v.is_object() && v["result"].size() == 1 && v["result"][0]["value"][1] == "1";
      },
      60s));
  EXPECT_EQ(alertState("TMX3KafkaUnreachable"), "");

  ASSERT_FALSE(kafka_->SetBrokerDown(1, true));
  EXPECT_TRUE(Eventually([&] { return alertState("TMX3KafkaUnreachable") == "firing"; }, 90s)) << server_->Stderr();
}

}  // namespace
