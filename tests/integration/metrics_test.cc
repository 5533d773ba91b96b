// The operators' scrape of the real binary: "GET /metrics" behind the
// external API's token, in a form promtool accepts, with every family present
// and counters that never go down between scrapes.
#include <gtest/gtest.h>
#include <mqtt/async_client.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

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
using Endpoint = testsupport::FakeSlotService::Endpoint;

namespace {

// start() passes no topic to the server, so the mock cluster has to carry the name the server
// consumes on its own.
constexpr char kTopic[] = "qen.mqtt.tmx3.upstream.v1";
constexpr int kPartitions = 4;
// start() also hands this value over as EMQX_HTTP_AUTH_TOKEN, so the hook call in the data path
// test presents the same token as the scrape.
const std::string kToken(40, 't');

// The samples of a scrape: "name{labels}" -> value.
std::map<std::string, double> samples(const std::string& body) {
  std::map<std::string, double> out;
  std::istringstream in(body);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // The last space splits name from value, because label values may hold spaces themselves:
    // `a{v="x y"} 1` gives the key `a{v="x y"}` and 1. This relies on samples without a trailing
    // timestamp, which would be taken for the value. Text that is no scrape, such as a JSON
    // refusal, makes std::stod throw.
    size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
  return out;
}

// What `promtool check metrics` says of a scrape; "" when it passes.
std::string promtoolFindings(const std::string& body, const fs::path& dir) {
  const fs::path in = dir / "scrape.txt", out = dir / "promtool.txt";
  // The temporary stream is destroyed at the end of the statement, so the scrape is flushed and
  // closed before the shell opens it.
  std::ofstream(in) << body;
  const std::string cmd = "promtool check metrics < " + in.string() + " > " + out.string() + " 2>&1";
  int rc = std::system(cmd.c_str());
  std::ifstream r(out);
  std::string findings((std::istreambuf_iterator<char>(r)), std::istreambuf_iterator<char>());
  // Both conditions count: promtool may print remarks and still exit with 0, and a shell that
  // can't run it exits with another status.
  if (rc == 0 && findings.empty()) return "";
  return "promtool exit " + std::to_string(rc) + ": " + findings;
}

// Each case gets its own directory, slot service and server. A case calls start() itself, with the
// settings it is about, and may call it again to restart the server on the same record store.
class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("logical-metrics-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    iotauth::Snapshot snap;
    snap.Versions = {{"devices", 1}};
    // The only device the slot service knows. The data path test sends its registrations as this
    // device and expects a cache of exactly one.
    snap.Devices.push_back(DeviceOf(0x0000ABCD));
    slot_.SetDefault(Endpoint::Snapshot, {200, testsupport::FakeSlotService::SnapshotBody(snap)});
    // Built from the snapshot's own version map, so the two endpoints agree; a change to one must
    // reach the other.
    slot_.SetDefault(Endpoint::Versions, {200, testsupport::FakeSlotService::VersionsBody(snap.Versions)});
  }
  void TearDown() override {
    // The server goes first, since it calls the slot service and keeps its records under dir_.
    server_.reset();
    slot_.Stop();
    fs::remove_all(dir_);
  }

  // Takes the map by value and then sets the common entries, so these win over whatever the caller
  // put under the same keys. A fresh port is picked before addr() is first read.
  void start(std::map<std::string, std::string> env) {
    port_ = testsupport::FreePort();
    env["HTTP_ADDR"] = addr();
    env["RB_DATA_DIR"] = (dir_ / "rb").string();
    env["SLOT_BASE_URL"] = slot_.BaseURL();
    env["SLOT_IOT_SERVICE_TOKEN"] = "slot-token";
    env["EMQX_HTTP_AUTH_TOKEN"] = kToken;
    // The assignment builds the new process before it destroys the old one. A case that restarts
    // must therefore signal the old server and wait for its exit first, or two would run on one
    // record store.
    server_ = std::make_unique<testsupport::ChildProcess>(LOGICAL_BINARY, env);
    // Only liveness is awaited here, as some cases run without Kafka or MQTT. A case that needs
    // the whole path waits for "/readyz" itself.
    ASSERT_TRUE(Eventually([&] { return testsupport::Get(addr(), "/healthz").status == 200; }, 30s))
        << server_->Stderr();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  testsupport::HttpResponse scrape(const std::string& auth = "Bearer " + kToken) {
    return testsupport::Get(addr(), "/metrics", {{"Authorization", auth}});
  }

  testsupport::FakeSlotService slot_;
  std::unique_ptr<testsupport::ChildProcess> server_;
  fs::path dir_;
  // Changes with each start(), so an address kept from before a restart is stale; call addr()
  // again.
  int port_ = 0;
};

TEST_F(Metrics, GuardedLikeTheExternalAPIAndOnlyWhenItIsEnabled) {
  start({{"LOGICAL_API_ENABLED", "true"}, {"LOGICAL_API_TOKEN", kToken}});
  // No credentials, a token one character short (39 of 40), and the right token under a lowercase
  // scheme: the scheme is compared by case as well.
  for (const std::string& auth : {std::string(), "Bearer " + std::string(39, 't'), "bearer " + kToken}) {
    auto r = scrape(auth);
    EXPECT_EQ(r.status, 401) << auth;
    EXPECT_EQ(r.body, "{\"error\":\"invalid API token\"}\n") << auth;
  }
  auto r = scrape();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(promtoolFindings(r.body, dir_), "");
  // Disabled parts still show their families, as zeros.
  auto s = samples(r.body);
  EXPECT_EQ(s["tmx3_logical_kafka_connected"], 0);
  EXPECT_EQ(s["tmx3_logical_mqtt_connected"], 0);
  // __VERSION__ is the compiler's own version text, so the test and the binary must be built by
  // the same compiler. A missing sample would read as 0 and fail here.
  EXPECT_EQ(s["tmx3_logical_build_info{version=\"1.0.0\",compiler=\"" __VERSION__ "\"}"], 1);
  EXPECT_GT(s["tmx3_logical_process_resident_memory_bytes"], 0);
  EXPECT_GT(s["tmx3_logical_process_open_fds"], 0);
  // One for each header refused in the loop above; another entry there changes this number.
  EXPECT_EQ(s["tmx3_logical_http_requests_total{method=\"GET\",route=\"/metrics\",code=\"401\"}"], 3);

  // Without the external API the path stays the console page's, as before.
  server_->Signal(SIGTERM);
  ASSERT_TRUE(server_->Wait(30s).has_value());
  start({});
  auto page = scrape();
  // The path is compared with one that surely has no route, so the test needs to know nothing of
  // what the page holds.
  auto unknown = testsupport::Get(addr(), "/no-such-page");
  EXPECT_EQ(page.status, unknown.status);
  EXPECT_EQ(page.header("Content-Type"), unknown.header("Content-Type"));
  EXPECT_EQ(page.body, unknown.body);
}

// Without the external API: the scrape's own listener, open without
// METRICS_TOKEN and guarded with it, and METRICS_TOKEN admitting the scrape
// on the main listener. The standard process families come with it.
TEST_F(Metrics, WithoutTheExternalAPIOnItsOwnListenerOrBehindItsOwnToken) {
  // Chosen here and not in start(), because the second run below binds the same address again.
  const std::string metricsAddr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  start({{"METRICS_ADDR", metricsAddr}});
  // "/healthz" answers on the main listener and says nothing of this one, so the log line is what
  // tells that it accepts connections.
  ASSERT_TRUE(server_->WaitForOutput("INFO TMX3 Logical metrics listening address=" + metricsAddr, 10s))
      << server_->Stderr();
  auto r = testsupport::Get(metricsAddr, "/metrics");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(promtoolFindings(r.body, dir_), "");
  auto s = samples(r.body);
  EXPECT_GT(s["process_open_fds"], 0);
  EXPECT_GT(s["process_max_fds"], s["process_open_fds"]);
  EXPECT_GT(s["process_resident_memory_bytes"], 0);
  EXPECT_GE(s["process_virtual_memory_bytes"], s["process_resident_memory_bytes"]);
  // Checked for presence only: a process this young may have used too little CPU time to show more
  // than 0.
  EXPECT_TRUE(s.contains("process_cpu_seconds_total")) << r.body;
  EXPECT_EQ(s["process_start_time_seconds"], s["tmx3_logical_process_start_time_seconds"]);
  // Within two minutes of the test's own clock, which a start time in milliseconds or counted from
  // boot would miss by far.
  EXPECT_NEAR(s["process_start_time_seconds"], static_cast<double>(time(nullptr)), 120);
  EXPECT_EQ(s["tmx3_logical_record_latency_seconds_count"], 0);
  // Only the scrape there; the main listener is as without it.
  EXPECT_EQ(testsupport::Get(metricsAddr, "/healthz").status, 404);
  EXPECT_EQ(testsupport::Get(addr(), "/metrics").body, testsupport::Get(addr(), "/no-such-page").body);

  server_->Signal(SIGTERM);
  // Wait() must yield exactly 0: no exit in time fails as well as another status. The exit also
  // frees metricsAddr for the next start.
  ASSERT_EQ(server_->Wait(30s), 0) << server_->Stderr();
  const std::string metricsToken(36, 'm');
  start({{"METRICS_ADDR", metricsAddr}, {"METRICS_TOKEN", metricsToken}});
  for (const std::string& a : {addr(), metricsAddr}) {
    // The second one is valid for the hooks, as start() configures it, yet must not open the
    // scrape; the third lacks one character.
    for (const std::string& auth : {std::string(), "Bearer " + kToken, "Bearer " + metricsToken.substr(1)}) {
      auto refused = testsupport::Get(a, "/metrics", {{"Authorization", auth}});
      EXPECT_EQ(refused.status, 401) << a << " " << auth;
      EXPECT_EQ(refused.body, "{\"error\":\"invalid metrics token\"}\n") << a;
    }
    EXPECT_EQ(testsupport::Get(a, "/metrics", {{"Authorization", "Bearer " + metricsToken}}).status, 200) << a;
  }

  // With the external API on, both tokens open the main listener's scrape.
  server_->Signal(SIGTERM);
  ASSERT_EQ(server_->Wait(30s), 0) << server_->Stderr();
  start({{"LOGICAL_API_ENABLED", "true"}, {"LOGICAL_API_TOKEN", kToken}, {"METRICS_TOKEN", metricsToken}});
  EXPECT_EQ(scrape().status, 200);
  EXPECT_EQ(scrape("Bearer " + metricsToken).status, 200);
  // With both tokens configured, a refusal on the main listener carries the external API's
  // wording, not that of the metrics token.
  EXPECT_EQ(scrape("Bearer " + std::string(40, 'x')).body, "{\"error\":\"invalid API token\"}\n");
}

// A real Prometheus scrapes the scrape's own listener and, with
// METRICS_TOKEN, the main listener; the token is rotated on the server (file
// and SIGHUP), then in Prometheus's credentials file, which it reads at every
// scrape without a reload of its own.
TEST_F(Metrics, RealPrometheusScrapesWithoutTheAPIAcrossATokenRotation) {
  // The stream closes before the call returns, so the file is complete when SIGHUP is sent. The
  // newline isn't part of the token, and both readers have to drop it.
  auto writeFile = [](const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::trunc) << content << "\n";
  };
  const std::string first(40, 'f'), second(40, 's');
  // Two files, so the rotation can be done in steps: between them the server already wants the
  // second token while Prometheus still sends the first.
  const fs::path serverToken = dir_ / "metrics-token", promToken = dir_ / "prometheus-token";
  writeFile(serverToken, first);
  writeFile(promToken, first);
  const std::string metricsAddr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  start({{"METRICS_ADDR", metricsAddr}, {"METRICS_TOKEN_FILE", serverToken.string()}});

  const std::string promAddr = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  // Two jobs with one target each, one per listener, so sum(up) is 2 only while both are scraped
  // successfully. The short interval keeps the waits below short.
  std::ofstream(dir_ / "prometheus.yml") << "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                                         << "scrape_configs:\n"
                                         << "  - job_name: own\n    authorization:\n      credentials_file: "
                                         << promToken.string() << "\n    static_configs:\n      - targets: ['"
                                         << metricsAddr << "']\n"
                                         << "  - job_name: main\n    authorization:\n      credentials_file: "
                                         << promToken.string() << "\n    static_configs:\n      - targets: ['" << addr()
                                         << "']\n";
  // The script supplies the command line arguments, and exec puts Prometheus in the shell's place,
  // so signals and the exit status are its own.
  const fs::path launcher = dir_ / "prometheus.sh";
  std::ofstream(launcher) << "#!/bin/sh\nexec /usr/bin/prometheus --config.file=" << (dir_ / "prometheus.yml").string()
                          << " --storage.tsdb.path=" << (dir_ / "tsdb").string() << " --web.listen-address=" << promAddr
                          << "\n";
  fs::permissions(launcher, fs::perms::owner_all);
  // Local to the test body, so it is gone before TearDown removes the directory that holds its
  // database.
  testsupport::ChildProcess prometheus(launcher.string(), {{"HOME", dir_.string()}});
  // The value of a one-sample instant query, or -1.
  auto query = [&](const std::string& q) {
    std::string target = "/api/v1/query?query=";
    // Percent-encodes all but letters, digits and underscores: `sum(up)` becomes `sum%28up%29`.
    // The casts keep bytes above 127 from turning negative, and hex has room for three characters
    // and the terminator.
    for (char c : q) {
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
        target += c;
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
        target += hex;
      }
    }
    auto r = testsupport::Get(promAddr, target);
    // Parses without exceptions: while Prometheus isn't up yet, the body is no JSON and the query
    // gives -1, so a polling caller simply tries again.
    auto v = core::json::Value::parse(r.body, nullptr, false);
    if (v.is_discarded() || v["data"]["result"].size() != 1) return -1.0;
    // A sample is a pair of timestamp and value, with the value as a string, as in
    // [1700000000.5,"2"].
    return std::stod(v["data"]["result"][0]["value"][1].get<std::string>());
  };
  ASSERT_TRUE(Eventually([&] { return query("sum(up)") == 2; }, 60s)) << prometheus.Stderr() << server_->Stderr();
  EXPECT_GT(query("process_open_fds{job=\"own\"}"), 0);
  EXPECT_GT(query("process_max_fds{job=\"main\"}"), 0);
  EXPECT_GE(query("process_cpu_seconds_total{job=\"own\"}"), 0);

  // The main listener counts the scrapes it answered and refused.
  auto answered = [&](const std::string& code) {
    // Presents the second token, so call it only after the server has reloaded: a refusal's JSON
    // body would make samples() throw.
    auto s = samples(testsupport::Get(metricsAddr, "/metrics", {{"Authorization", "Bearer " + second}}).body);
    return s["tmx3_logical_http_requests_total{method=\"GET\",route=\"/metrics\",code=\"" + code + "\"}"];
  };
  writeFile(serverToken, second);
  server_->Signal(SIGHUP);
  ASSERT_TRUE(server_->WaitForOutput("INFO secrets reloaded changed=METRICS_TOKEN_FILE", 20s)) << server_->Stderr();
  // Prometheus still presents the first token: refused from now on.
  ASSERT_TRUE(Eventually([&] { return answered("401") >= 2; }, 30s));
  // Only now does Prometheus learn the new token; doing this earlier would leave no refused
  // scrapes to count.
  writeFile(promToken, second);
  // The count already holds scrapes answered under the first token, so only its growth shows that
  // the second one is accepted.
  const double before = answered("200");
  ASSERT_TRUE(Eventually([&] { return answered("200") >= before + 2; }, 30s));
  EXPECT_TRUE(Eventually([&] { return query("sum(up)") == 2; }, 30s)) << prometheus.Stderr();
}

// The whole data path: records handled and committed, the lag of every
// partition, the slot and hook calls and the routes, counted as they happen.
TEST_F(Metrics, LiveScrapeOfTheDataPath) {
  auto broker = testsupport::Mosquitto::Start({{kServerUser, kServerPassword}, {kObserverUser, kObserverPassword}});
  ASSERT_TRUE(broker.has_value()) << broker.error().message();
  testsupport::KafkaMockCluster kafka(kTopic, kPartitions);
  // Subscribed before any record is produced, so the reply can't go by unseen.
  Observer observer((*broker)->URL());
  // The fixed IV is the one the observer decrypts with. Room for a single idempotency key serves
  // the refusal at the end of the test.
  start({{"LOGICAL_API_ENABLED", "true"},
         {"LOGICAL_API_TOKEN", kToken},
         {"KAFKA_ENABLED", "true"},
         {"KAFKA_BROKERS", kafka.Bootstrap()},
         {"KAFKA_CONSUMER_COUNT", "1"},
         {"MQTT_ENABLED", "true"},
         {"MQTT_BROKER_URL", (*broker)->URL()},
         {"MQTT_USERNAME", kServerUser},
         {"MQTT_PASSWORD", kServerPassword},
         {"TMX3_FIXED_IV", kIVHex},
         {"LOGICAL_API_IDEMPOTENCY_MAX_KEYS", "1"}});
  ASSERT_TRUE(Eventually([&] { return testsupport::Get(addr(), "/readyz").status == 200; }, 40s)) << server_->Stderr();

  ASSERT_TRUE(kafka.Produce("0000ABCD", RegistrationFrame(0x0000ABCD, 1, 1)).has_value());
  // The same device number in lowercase makes a bad key: it is counted as a permanent failure and
  // gets no reply, so the observer waits for one message only.
  ASSERT_TRUE(kafka.Produce("0000abcd", "bad key", 1).has_value());
  ASSERT_TRUE(observer.Next(90s).has_value()) << server_->Stderr();
  const std::string hookBody = "username=tmx3-0000ABCD&password=wrong&clientid=tmx3-0000ABCD";
  auto hook = testsupport::Do(
      addr(), "POST", "/api/emqx/authn",
      {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/x-www-form-urlencoded"}}, hookBody);
  // A denied login is still an answered request: the status is 200, and the denial shows in the
  // hook counter below.
  ASSERT_EQ(hook.status, 200);

  // Statistics come every 5 s: wait until both records are committed and the
  // lag of every partition shows.
  std::map<std::string, double> first;
  // Filled by the polling below and kept, so the checks after it look at the very scrape that
  // settled.
  std::string body;
  bool settled = Eventually(
      [&] {
        body = scrape().body;
        first = samples(body);
        for (int p = 0; p < kPartitions; ++p) {
          // Asked with contains(), since operator[] would insert a 0 and make a partition without
          // statistics look caught up.
          if (!first.contains("tmx3_logical_kafka_consumer_lag{partition=\"" + std::to_string(p) + "\"}")) return false;
        }
        return first["tmx3_logical_kafka_commits_total"] >= 2 &&
               first["tmx3_logical_kafka_consumer_lag{partition=\"1\"}"] == 0;
      },
      60s);
  ASSERT_TRUE(settled) << body;
  EXPECT_EQ(promtoolFindings(body, dir_), "");
  EXPECT_EQ(first["tmx3_logical_kafka_connected"], 1);
  EXPECT_EQ(first["tmx3_logical_mqtt_connected"], 1);
  EXPECT_GE(first["tmx3_logical_kafka_records_total{outcome=\"ok\"}"], 1);
  EXPECT_GE(first["tmx3_logical_kafka_records_total{outcome=\"permanent\"}"], 1);
  EXPECT_EQ(first["tmx3_logical_invalid_total"], 0);  // a bad key never reaches the processor
  EXPECT_GE(first["tmx3_logical_processed_total"], 1);
  EXPECT_EQ(first["tmx3_logical_cache_devices"], 1);
  EXPECT_GE(first["tmx3_logical_cache_age_seconds"], 0);
  EXPECT_GE(first["tmx3_logical_kafka_last_success_age_seconds"], 0);
  EXPECT_GE(first["tmx3_logical_mqtt_last_success_age_seconds"], 0);
  // Exactly one: the record with the bad key never led to a call.
  EXPECT_EQ(first["tmx3_logical_slot_requests_total{call=\"register\",outcome=\"ok\"}"], 1);
  EXPECT_EQ(first["tmx3_logical_slot_request_duration_seconds_count{call=\"register\"}"], 1);
  EXPECT_EQ(first["tmx3_logical_hook_requests_total{hook=\"authn\",result=\"deny\"}"], 1);
  // The answered record, from its Kafka timestamp to its reply; the bad key
  // got no reply and is not counted.
  EXPECT_EQ(first["tmx3_logical_record_latency_seconds_count"],
            first["tmx3_logical_kafka_records_total{outcome=\"ok\"}"]);
  EXPECT_GT(first["tmx3_logical_record_latency_seconds_sum"], 0);
  // Bounds the unit as well: a latency of 0.2 s recorded in milliseconds would read 200.
  EXPECT_LT(first["tmx3_logical_record_latency_seconds_sum"], 90);
  // The "+Inf" bucket takes in every observation, so it equals the number of hook calls.
  EXPECT_EQ(first["tmx3_logical_hook_duration_seconds_bucket{hook=\"authn\",le=\"+Inf\"}"], 1);
  EXPECT_EQ(first["tmx3_logical_http_requests_total{method=\"POST\",route=\"/api/emqx/authn\",code=\"200\"}"], 1);
  EXPECT_GE(first["tmx3_logical_http_requests_total{method=\"GET\",route=\"/readyz\",code=\"200\"}"], 1);

  // More traffic; no counter goes down.
  ASSERT_TRUE(kafka.Produce("0000ABCD", RegistrationFrame(0x0000ABCD, 2, 1)).has_value());
  ASSERT_TRUE(observer.Next(90s).has_value()) << server_->Stderr();
  auto second = samples(scrape().body);
  for (const auto& [name, value] : first) {
    // Cuts the labels off, so `x_total{code="200"}` is judged as `x_total`; a name without labels
    // stays whole. Gauges such as lag and ages may fall and are passed over.
    const std::string base = name.substr(0, name.find('{'));
    bool counts =
        base.ends_with("_total") || base.ends_with("_bucket") || base.ends_with("_count") || base.ends_with("_sum");
    if (counts) {
      // A series that vanished reads as 0 here, so it fails too if it had counted anything.
      EXPECT_GE(second[name], value) << name;
    }
  }
  EXPECT_GT(second["tmx3_logical_kafka_records_total{outcome=\"ok\"}"],
            first["tmx3_logical_kafka_records_total{outcome=\"ok\"}"]);
  EXPECT_EQ(second["tmx3_logical_api_idempotency_refused_total"], 0);

  // With room for one idempotency key, a second publication is refused and counted.
  const std::string apiBody = R"({"payload_base64":")" + Base64(callerFrame(0x0000ABCD)) + R"("})";
  // The body is the same both times and only the key differs. The first key takes the single
  // place, which leaves none for the second.
  for (auto [key, status] : {std::pair{"order-000001", 202}, std::pair{"order-000002", 503}}) {
    auto r = testsupport::Do(addr(), "POST", "/api/v1/devices/0000ABCD/downstream",
                             {{"Authorization", "Bearer " + kToken}, {"Idempotency-Key", key}}, apiBody);
    EXPECT_EQ(r.status, status) << r.body;
  }
  auto third = samples(scrape().body);
  EXPECT_EQ(third["tmx3_logical_api_idempotency_refused_total"], 1);
  EXPECT_EQ(third["tmx3_logical_api_published_total"], 1);
  // The route label is the pattern, not the path requested, so the number of series doesn't grow
  // with the devices addressed.
  EXPECT_EQ(third["tmx3_logical_http_requests_total{method=\"POST\",route=\"/api/v1/devices/{device_id}/"
                  "downstream\",code=\"503\"}"],
            1);
}

}  // namespace
