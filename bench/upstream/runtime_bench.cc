// Throughput of the upstream processor against the codec alone. Every frame
// the processor handles pays for decode + decrypt + encrypt + encode; the
// ratios printed at the end tell how much of the processor's cost that is
// (1.0 would mean the processor adds nothing), on one thread and on all
// cores with one device per thread. The registrar and publisher are in memory.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "iotauth/cache.h"
#include "slot/client.h"
#include "support/frames.h"
#include "upstream/metrics.h"
#include "upstream/processor.h"
#include "upstream/publisher.h"
#include "wire/codec.h"

namespace {

namespace v1 = wire::tmx3v1;

constexpr char kKeyHex[] = "2B7E151628AED2A6ABF7158809CF4F3C";
const wire::IV kIV{0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
constexpr uint32_t kFirstDevice = 0x00100001;
const int kMaxThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
// New frames per device, cycled: 1, then X .. 0xFFFFFFFF, then 1 again. Each
// step is a valid new frame, so every message is a fresh registration.
constexpr uint32_t kRing = 64;

class NullRegistrar final : public slot::Registrar {
 public:
  core::Error Register(const core::Context&, const slot::RegisterInput& in) override {
    benchmark::DoNotOptimize(in.ModelNo.data());
    return {};
  }
};

// Shares nothing between threads, as a real MQTT client's per-call work doesn't.
class NullPublisher final : public upstream::Publisher {
 public:
  core::Error Publish(const core::Context&, std::string_view topic, std::string_view payload) override {
    benchmark::DoNotOptimize(topic.data());
    benchmark::DoNotOptimize(payload.data());
    return {};
  }
};

std::string payload(uint32_t deviceID, uint32_t frame) {
  return testsupport::RequestFrame{.deviceID = deviceID, .frame = frame, .timestamp = 1700000000123}.Sealed(
      testsupport::RegisterRequest(testsupport::RoomControllerRegister()), *wire::DecodeKey(kKeyHex), kIV);
}

// Everything the benchmarks share, built once before any of them runs.
struct World {
  World() {
    iotauth::Snapshot snap;
    for (int t = 0; t < 2 * kMaxThreads; ++t) {
      iotauth::Device d;
      d.DeviceID = kFirstDevice + static_cast<uint32_t>(t);
      d.IotType = 1;
      d.IotTypeHex = "0001";
      d.Username = "bench-" + std::to_string(t);
      d.SecretHex = "00112233445566778899AABBCCDDEEFF";
      d.KeyHex = kKeyHex;
      d.Enabled = true;
      snap.Devices.push_back(d);
    }
    (void)cache.Replace(std::move(snap));
    proc = upstream::NewProcessor(cache, registrar, publisher, *metrics, kIV);
    for (int t = 0; t < kMaxThreads; ++t) {
      uint32_t id = kFirstDevice + static_cast<uint32_t>(t);
      std::vector<std::string> ring;
      ring.push_back(payload(id, 1));
      for (uint32_t f = 0xFFFFFFFFu - kRing + 2; f != 0; ++f) ring.push_back(payload(id, f));
      rings.push_back(std::move(ring));
      cursors.push_back(std::make_unique<size_t>(0));
      // The repeat benchmark's devices get their one frame answered up front.
      uint32_t repeatID = id + static_cast<uint32_t>(kMaxThreads);
      repeats.push_back(payload(repeatID, 1));
      (void)proc->Process(ctx, wire::UpstreamTopic(repeatID), repeats.back());
    }
  }

  core::Context ctx;
  iotauth::Cache cache;
  NullRegistrar registrar;
  NullPublisher publisher;
  std::unique_ptr<upstream::Metrics> metrics = upstream::NewMetrics();
  std::unique_ptr<upstream::Processor> proc;
  std::vector<std::vector<std::string>> rings;   // per thread: new frames
  std::vector<std::unique_ptr<size_t>> cursors;  // per thread: next ring entry
  std::vector<std::string> repeats;              // per thread: an answered frame
};

World& world() {
  static World w;
  return w;
}

void BM_Codec(benchmark::State& state) {
  World& w = world();
  const std::string& in = w.rings[static_cast<size_t>(state.thread_index())][1];
  const auto key = *wire::DecodeKey(kKeyHex);
  for (auto _ : state) {
    auto got = wire::DecodeRequest(in, key, kIV);
    v1::Response resp;
    auto* rr = resp.mutable_register_resp();
    rr->set_reply_frame(got.Envelope->frame());
    v1::Envelope out;
    out.set_protocol(1);
    out.set_device_id(got.Envelope->device_id());
    out.set_frame(got.Envelope->frame());
    out.set_seq(1);
    out.set_timestamp(1700000000456);
    auto bytes = wire::EncodeResponse(out, resp, key, kIV);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ProcessRegistration(benchmark::State& state) {
  World& w = world();
  const auto t = static_cast<size_t>(state.thread_index());
  const uint32_t id = kFirstDevice + static_cast<uint32_t>(t);
  const std::string topic = wire::UpstreamTopic(id);
  const auto& ring = w.rings[t];
  size_t& cursor = *w.cursors[t];
  size_t failures = 0;
  for (auto _ : state) {
    failures += !w.proc->Process(w.ctx, topic, ring[cursor]).ok();
    cursor = (cursor + 1) % ring.size();
  }
  state.SetItemsProcessed(state.iterations());
  if (failures != 0) state.SkipWithError("Process failed");
}

void BM_ProcessRepeatedFrame(benchmark::State& state) {
  World& w = world();
  const auto t = static_cast<size_t>(state.thread_index());
  const std::string topic = wire::UpstreamTopic(kFirstDevice + static_cast<uint32_t>(t + kMaxThreads));
  const std::string& msg = w.repeats[t];
  size_t failures = 0;
  for (auto _ : state) failures += !w.proc->Process(w.ctx, topic, msg).ok();
  state.SetItemsProcessed(state.iterations());
  if (failures != 0) state.SkipWithError("Process failed");
}

BENCHMARK(BM_Codec)->UseRealTime();
BENCHMARK(BM_Codec)->Threads(kMaxThreads)->UseRealTime();
BENCHMARK(BM_ProcessRegistration)->UseRealTime();
BENCHMARK(BM_ProcessRegistration)->Threads(kMaxThreads)->UseRealTime();
BENCHMARK(BM_ProcessRepeatedFrame)->UseRealTime();
BENCHMARK(BM_ProcessRepeatedFrame)->Threads(kMaxThreads)->UseRealTime();

// Console output plus messages per second of every run, for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With --benchmark_repetitions the median stands for the run.
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end() && !r.error_occurred) rates_[r.run_name.str()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintSummary() const {
    const std::string all = "/real_time/threads:" + std::to_string(kMaxThreads);
    std::printf("\n%-44s %14s %10s\n", "run", "messages/s", "vs codec");
    for (const char* suffix : {"/real_time", ""}) {
      std::string tail = *suffix ? std::string(suffix) : all;
      double codec = rate("BM_Codec" + tail);
      for (const char* name : {"BM_Codec", "BM_ProcessRegistration", "BM_ProcessRepeatedFrame"}) {
        double r = rate(name + tail);
        std::printf("%-44s %14.0f %10.2f\n", (name + tail).c_str(), r, codec > 0 ? r / codec : 0.0);
      }
    }
    double one = rate("BM_ProcessRegistration/real_time");
    double many = rate("BM_ProcessRegistration" + all);
    if (one > 0) std::printf("registration scaling on %d threads: %.2fx\n", kMaxThreads, many / one);
  }

 private:
  double rate(const std::string& name) const {
    auto it = rates_.find(name);
    return it == rates_.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  world();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}
