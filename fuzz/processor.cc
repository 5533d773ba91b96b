// The upstream processor over a short run of frames to a cache of a few
// devices, with the slot service and the broker faked.
//
// Input: records of [flags][length, 2 bytes little-endian][bytes].
//   flags & 7: 0-4 the upstream topic of kDevices[n], 5 a downstream topic,
//              6 a topic of the fuzzer's (the bytes up to "\n"), 7 a hand-made
//              test reply (device, reply frame, status, then the message);
//   0x08: the bytes are sealed under the device key first (see Seal);
//   0x10: the registration fails; 0x20: the publication fails;
//   0x40: the context is cancelled.
#include "upstream/processor.h"

#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <string>

#include "core/context.h"
#include "fuzz_world.h"
#include "support/fake_publisher.h"
#include "support/fake_registrar.h"
#include "upstream/errors.h"
#include "upstream/metrics.h"

namespace {

using namespace fuzzing;

uint32_t le32(std::string_view b) {
  uint32_t v = 0;
  for (size_t i = 0; i < b.size() && i < 4; ++i) v |= uint32_t(uint8_t(b[i])) << (8 * i);
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);
  LoadedCache();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  iotauth::Cache& cache = LoadedCache();
  testsupport::FakeRegistrar registrar;
  testsupport::FakePublisher publisher;
  auto metrics = upstream::NewMetrics();
  upstream::Processor processor(cache, registrar, publisher, *metrics, kIV);
  auto [cancelled, cancel] = core::WithCancel(core::Context());
  cancel();

  Input in(data, size);
  for (int n = 0; n < 8 && !in.Empty(); ++n) {
    const uint8_t flags = in.Byte();
    const size_t lo = in.Byte();
    const size_t len = lo | size_t{in.Byte()} << 8;
    std::string_view bytes = in.Take(len);

    const uint32_t device = kDevices[(flags & 7) < 5 ? (flags & 7) : 0];
    std::string topic = wire::UpstreamTopic(device);
    if ((flags & 7) == 5) topic = wire::DownstreamTopic(device);
    if ((flags & 7) == 6) {
      const size_t nl = bytes.find('\n');
      topic = std::string(bytes.substr(0, nl));
      bytes = nl == std::string_view::npos ? std::string_view() : bytes.substr(nl + 1);
    }
    if (flags & 0x10) registrar.Queue(core::Error::New("slot service unavailable"));
    if (flags & 0x20) publisher.Queue(core::Error::New("mqtt: not connected"));
    const core::Context ctx = (flags & 0x40) ? cancelled : core::Context();

    core::Error err;
    if ((flags & 7) == 7) {
      auto from = [&](size_t at, size_t n) { return at < bytes.size() ? bytes.substr(at, n) : std::string_view(); };
      const uint32_t target = kDevices[(bytes.empty() ? 0 : uint8_t(bytes[0])) % 5];
      const uint32_t replyFrame = le32(from(1, 4));
      const int32_t status = bytes.size() > 5 ? uint8_t(bytes[5]) : 0;
      err = processor.PublishTestACK(ctx, target, replyFrame, status, from(6, std::string_view::npos));
    } else {
      const std::string payload = (flags & 0x08) ? Seal(bytes, device) : std::string(bytes);
      err = processor.Process(ctx, topic, payload);
    }
    Require(!upstream::IsInternalFault(err), "no exception escapes the processor");
  }
  // The state a console would show must stay readable.
  (void)metrics->Snapshot();
  (void)metrics->Devices();
  (void)metrics->BadPackets();
  return 0;
}
