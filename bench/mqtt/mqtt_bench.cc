// QoS 0 publications from 1, 3 and 15 threads sharing one connection, against
// the same mosquitto in the same run:
//   paho       paho.mqtt.cpp, each publication waited for until the client
//              reports it written (what the server's publisher waits for);
//   publisher  the server's MQTTPublisher (libmosquitto underneath for a
//              plain TCP broker), which returns once the message is written;
//   mosquitto  libmosquitto with its own network thread, mosquitto_publish
//              returning once the library has taken the message;
//   mosq+sent  libmosquitto, each publication waited for until its
//              on_publish report (written to the connection).
// Publications per second for each, each against paho at that thread count,
// and the publisher against mosq+sent (the same wait on a bare client).
//
//   mqtt_bench [publications per row=20000]
#include <mosquitto.h>
#include <mqtt/async_client.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "support/accounts.h"
#include "support/mosquitto.h"
#include "support/running_publisher.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using testsupport::kServerPassword;
using testsupport::kServerUser;
const std::string kPayload(120, 'x');  // about a RegisterResp frame

// Runs `total` calls of `publish(i)` spread over `threads` threads; returns
// calls per second.
double rate(int threads, int total, const std::function<bool(int)>& publish) {
  std::atomic<int> failed{0};
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = t; i < total; i += threads) {
        if (!publish(i)) ++failed;
      }
    });
  }
  for (auto& th : pool) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed > 0) std::fprintf(stderr, "%d publications failed\n", failed.load());
  return total / secs;
}

std::string topicOf(int i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "iot/0001/%08X/downstream", 0x00100000u + static_cast<unsigned>(i % 1000));
  return buf;
}

// libmosquitto on one connection with its own network thread; optionally
// waits for each publication's on_publish report.
class Mosq {
 public:
  Mosq(int port, const char* id) {
    m_ = mosquitto_new(id, true, this);
    mosquitto_int_option(m_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_username_pw_set(m_, kServerUser, kServerPassword);
    mosquitto_publish_callback_set(m_, [](mosquitto*, void* self, int mid) { static_cast<Mosq*>(self)->sent(mid); });
    mosquitto_connect_callback_set(m_, [](mosquitto*, void* self, int rc) {
      auto* me = static_cast<Mosq*>(self);
      std::lock_guard l(me->mu_);
      me->connected_ = rc == 0;
      me->cv_.notify_all();
    });
    ok_ = mosquitto_connect(m_, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
          mosquitto_loop_start(m_) == MOSQ_ERR_SUCCESS;
    std::unique_lock l(mu_);
    ok_ = ok_ && cv_.wait_for(l, 10s, [&] { return connected_; });
  }
  ~Mosq() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
  }
  bool ok() const { return ok_; }

  bool Publish(const std::string& topic, bool waitSent) {
    if (!waitSent) {
      return mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(kPayload.size()), kPayload.data(), 0,
                               false) == MOSQ_ERR_SUCCESS;
    }
    // The report may come before mosquitto_publish returns: the message id is
    // registered under the lock that the report also takes.
    std::unique_lock l(mu_);
    int mid = 0;
    int rc = mosquitto_publish(m_, &mid, topic.c_str(), static_cast<int>(kPayload.size()), kPayload.data(), 0, false);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    return cv_.wait_for(l, 10s, [&] {
      if (done_.erase(mid) > 0) return true;
      return false;
    });
  }

 private:
  void sent(int mid) {
    std::lock_guard l(mu_);
    done_[mid] = true;
    cv_.notify_all();
  }
  mosquitto* m_ = nullptr;
  bool ok_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;
  std::unordered_map<int, bool> done_;
};

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::atoi(argv[1]) : 20000;
  auto broker = testsupport::Mosquitto::Start({{kServerUser, kServerPassword}});
  if (!broker) {
    std::fprintf(stderr, "mosquitto: %s\n", broker.error().message().c_str());
    return 1;
  }
  mosquitto_lib_init();
  const int port = (*broker)->Port();

  mqtt::async_client paho((*broker)->URL(), "bench-paho", nullptr);
  auto opts =
      mqtt::connect_options_builder().user_name(kServerUser).password(kServerPassword).clean_session(true).finalize();
  paho.connect(opts)->wait();
  auto pahoPublish = [&](int i) {
    try {
      paho.publish(mqtt::make_message(topicOf(i), kPayload.data(), kPayload.size(), 0, false))->wait();
      return true;
    } catch (...) {
      return false;
    }
  };

  testsupport::RunningPublisher publisher((*broker)->URL(), kServerUser, kServerPassword);
  auto publisherPublish = [&](int i) { return publisher->Publish(core::Context(), topicOf(i), kPayload).ok(); };

  Mosq mosq(port, "bench-mosquitto");
  if (!mosq.ok()) {
    std::fprintf(stderr, "libmosquitto could not connect\n");
    return 1;
  }
  auto mosqPublish = [&](int i) { return mosq.Publish(topicOf(i), false); };
  auto mosqSentPublish = [&](int i) { return mosq.Publish(topicOf(i), true); };

  // Warm-up, so no row pays for the first connection's buffers.
  rate(1, 500, pahoPublish);
  rate(1, 500, publisherPublish);
  rate(1, 500, mosqSentPublish);

  std::printf("%d QoS 0 publications of %zu bytes per row, one connection each\n", total, kPayload.size());
  std::printf("%-8s %12s %12s %12s %12s %10s %10s %10s %10s\n", "threads", "paho/s", "publisher/s", "mosquitto/s",
              "mosq+sent/s", "pub/paho", "mosq/paho", "sent/paho", "pub/sent");
  for (int threads : {1, 3, 15}) {
    // Interleaved twice, so a burst of load on the machine hits every column.
    std::map<std::string, double> best;
    for (int round = 0; round < 2; ++round) {
      best["paho"] = std::max(best["paho"], rate(threads, total, pahoPublish));
      best["publisher"] = std::max(best["publisher"], rate(threads, total, publisherPublish));
      best["mosq"] = std::max(best["mosq"], rate(threads, total, mosqPublish));
      best["sent"] = std::max(best["sent"], rate(threads, total, mosqSentPublish));
    }
    std::printf("%-8d %12.0f %12.0f %12.0f %12.0f %10.2f %10.2f %10.2f %10.2f\n", threads, best["paho"],
                best["publisher"], best["mosq"], best["sent"], best["publisher"] / best["paho"],
                best["mosq"] / best["paho"], best["sent"] / best["paho"], best["publisher"] / best["sent"]);
    std::fflush(stdout);
  }
  publisher.Stop();
  try {
    paho.disconnect()->wait_for(2s);
  } catch (...) {
  }
  mosquitto_lib_cleanup();
  return 0;
}
