// tmx3-mockkafka: an embedded Kafka for running the whole system on one
// machine: librdkafka's mock cluster on loopback, speaking the Kafka protocol.
//
//   tmx3-mockkafka [--topic NAME] [--partitions N] [--address-file FILE]
//
// Creates the topic (default "qen.mqtt.tmx3.upstream.v1", 3 partitions),
// prints the bootstrap address ("127.0.0.1:port") as one line on standard
// output (and into the address file), then serves until SIGINT or SIGTERM.
// Everything is kept in memory and gone when it stops.
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "core/cli.h"
#include "core/log.h"

namespace {

void quietLog(const rd_kafka_t*, int, const char*, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  std::string topic = "qen.mqtt.tmx3.upstream.v1";
  std::string addressFile;
  int partitions = 3;
  core::CommandLine cli(argc, argv,
                        "tmx3-mockkafka: an embedded Kafka for running the whole system on one machine\n"
                        "(librdkafka's mock cluster on loopback). Prints the bootstrap address as one line\n"
                        "on standard output, then serves until SIGINT or SIGTERM; everything is kept in\n"
                        "memory.");
  auto& app = cli.App();
  app.add_option("--topic", topic, "topic to create (default " + topic + ")")->type_name("NAME");
  app.add_option("--partitions", partitions, "partitions of the topic, 1 to 1000 (default 3)")
      ->type_name("N")
      ->check(CLI::Range(1, 1000).description(""));
  app.add_option("--address-file", addressFile, "also write the bootstrap address into FILE")->type_name("FILE");
  if (auto status = cli.Parse()) return *status;

  // Blocked before librdkafka starts its threads, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set_log_cb(conf, quietLog);
  rd_kafka_t* owner = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (owner == nullptr) {
    core::LogError("start mock Kafka cluster", {{"error", err}});
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(owner, 1);
  if (cluster == nullptr) {
    core::LogError("start mock Kafka cluster", {{"error", "cannot create the cluster"}});
    rd_kafka_destroy(owner);
    return 1;
  }
  int status = 0;
  if (rd_kafka_resp_err_t e = rd_kafka_mock_topic_create(cluster, topic.c_str(), partitions, 1); e) {
    core::LogError("create topic", {{"error", rd_kafka_err2str(e)}});
    status = 1;
  } else {
    std::string bootstrap = rd_kafka_mock_cluster_bootstraps(cluster);
    std::printf("%s\n", bootstrap.c_str());
    std::fflush(stdout);
    if (!addressFile.empty()) {
      std::ofstream out(addressFile, std::ios::trunc);
      out << bootstrap << "\n";
      if (!out.flush()) {
        core::LogError("write address file", {{"error", addressFile}});
        status = 1;
      }
    }
    if (status == 0) {
      core::LogInfo("mock Kafka cluster serving",
                    {{"address", bootstrap}, {"topic", topic}, {"partitions", partitions}});
      int sig = 0;
      sigwait(&stop, &sig);
    }
  }
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(owner);
  return status;
}
