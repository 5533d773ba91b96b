// The per-frame cost of the codec. Every upstream frame is decoded, decrypted,
// answered, encrypted and encoded; the ratios printed at the end compare that
// path against protobuf work alone (the floor) and against a straightforward
// cipher step that looks the cipher up and copies buffers on every call.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <string>

#include "support/frames.h"
#include "wire/codec.h"

namespace {

namespace v1 = wire::tmx3v1;
const wire::Key kKey{0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
const wire::IV kIV{};

v1::Request sampleRequest() { return testsupport::RegisterRequest(testsupport::RoomControllerRegister()); }

v1::Response sampleResponse() {
  v1::Response resp;
  resp.mutable_register_resp()->set_reply_frame(7);
  return resp;
}

std::string upstreamPayload() {
  return testsupport::RequestFrame{.deviceID = 0x00AB12CD, .frame = 7, .timestamp = 1700000000123}.Sealed(
      sampleRequest(), kKey, kIV);
}

// Floor: the same protobuf work with the content in the clear.
void BM_ProtobufOnly(benchmark::State& state) {
  const std::string payload =
      testsupport::RequestFrame{.deviceID = 0x00AB12CD, .frame = 7}.Clear(sampleRequest().SerializeAsString());
  const v1::Response resp = sampleResponse();
  for (auto _ : state) {
    v1::Envelope env;
    v1::Request req;
    benchmark::DoNotOptimize(env.ParseFromString(payload) && req.ParseFromString(env.encrypted_request()));
    env.set_encrypted_response(resp.SerializeAsString());
    benchmark::DoNotOptimize(env.SerializeAsString());
  }
}

void BM_UpstreamFrame(benchmark::State& state) {
  const std::string payload = upstreamPayload();
  const v1::Response resp = sampleResponse();
  for (auto _ : state) {
    auto got = wire::DecodeRequest(payload, kKey, kIV);
    auto out = wire::EncodeResponse(*got.Envelope, resp, kKey, kIV);
    benchmark::DoNotOptimize(out);
  }
}

// A straightforward content cipher: implicit cipher fetch per call, Base64
// into a separate buffer, then encryption into a third.
std::string naiveEncrypt(const wire::Key& key, const std::string& plain) {
  std::string text((plain.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  text.resize(n);
  std::string out(text.size(), '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), kIV.data());
  int len = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

void BM_NaiveEncryptContent(benchmark::State& state) {
  const std::string plain = sampleRequest().SerializeAsString();
  for (auto _ : state) benchmark::DoNotOptimize(naiveEncrypt(kKey, plain));
}

void BM_EncryptContent(benchmark::State& state) {
  const std::string plain = sampleRequest().SerializeAsString();
  for (auto _ : state) benchmark::DoNotOptimize(wire::EncryptContent(kKey, plain, kIV));
}

void BM_DecryptContent(benchmark::State& state) {
  const std::string enc = *wire::EncryptContent(kKey, sampleRequest().SerializeAsString(), kIV);
  for (auto _ : state) benchmark::DoNotOptimize(wire::DecryptContent(kKey, enc, kIV));
}

void BM_ParseTopic(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(wire::ParseTopic("iot/0001/00AB12CD/upstream"));
}

BENCHMARK(BM_ProtobufOnly);
BENCHMARK(BM_UpstreamFrame);
BENCHMARK(BM_UpstreamFrame)->Threads(8)->UseRealTime();
BENCHMARK(BM_NaiveEncryptContent);
BENCHMARK(BM_EncryptContent);
BENCHMARK(BM_DecryptContent);
BENCHMARK(BM_ParseTopic);

// Console output plus the per-iteration CPU time of every run, for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times_[r.benchmark_name()] = r.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatio(const std::string& name, const std::string& base) const {
    auto a = times_.find(name), b = times_.find(base);
    if (a == times_.end() || b == times_.end() || b->second == 0) return;
    std::printf("ratio %-28s / %-28s = %.2f\n", name.c_str(), base.c_str(), a->second / b->second);
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_UpstreamFrame", "BM_ProtobufOnly");
  reporter.PrintRatio("BM_EncryptContent", "BM_NaiveEncryptContent");
  benchmark::Shutdown();
  return 0;
}
