// The slot service's answers: the snapshot, the version map and error
// bodies, and an accepted snapshot loaded into a fresh cache and looked up.
//
// Input: [mode][body]; mode % 3: 0 snapshot, 1 versions, 2 error body.
#include <cstdint>
#include <string>

#include "fuzz_world.h"
#include "iotauth/cache.h"
#include "slot/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string_view body = in.Rest();

  switch (mode % 3) {
    case 0: {
      auto snap = slot::DecodeSnapshotResponse(body);
      if (!snap) break;
      std::vector<iotauth::Device> devices = snap->Devices;
      iotauth::Cache cache;
      if (cache.Replace(std::move(*snap))) break;
      for (const auto& d : devices) {
        (void)cache.Device(d.DeviceID);
        (void)cache.Username(d.Username);
        (void)cache.Authenticate(d.Username, d.SecretHex, d.Username);
      }
      (void)iotauth::StatusJSON(cache.Status());
      break;
    }
    case 1: (void)slot::DecodeVersionsResponse(body); break;
    case 2: (void)slot::DecodeErrorMessage(body); break;
  }
  return 0;
}
