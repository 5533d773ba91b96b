// The device codec: envelopes and their encrypted commands, topics, key
// texts and the content cipher. The first byte picks the entry point.
#include <google/protobuf/stubs/logging.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_world.h"
#include "wire/codec.h"

namespace {

using namespace fuzzing;
namespace v1 = wire::tmx3v1;

std::span<const uint8_t> keySpan(const wire::Key& k) { return {k.data(), k.size()}; }

void checkDecoded(const wire::DecodedRequest& d) {
  Require(d.Err.ok() == d.Request.has_value(), "a request is decoded exactly when there is no error");
  Require(!d.Request || d.Envelope, "a decoded request comes with its envelope");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // invalid UTF-8 in string fields is logged, not news
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string_view rest = in.Rest();
  const wire::Key key = Key();

  switch (mode % 6) {
    case 0:  // a payload as it arrives from the broker
      checkDecoded(wire::DecodeRequest(rest, keySpan(key), kIV));
      break;
    case 1:  // a payload sealed with the right key, so the command is reached
      checkDecoded(wire::DecodeRequest(Seal(rest, kDeviceA), keySpan(key), kIV));
      break;
    case 2: {  // topics
      auto t = wire::ParseTopic(rest);
      if (t) {
        char head[32];
        std::snprintf(head, sizeof head, "iot/%04X/%08X/", t->IotType, t->DeviceID);
        Require(std::string(head) + t->Direction == rest, "a parsed topic is written back as it came");
        Require(t->DeviceID != 0 && t->DeviceID != 0xFFFFFFFF, "reserved DeviceIDs are refused");
      }
      break;
    }
    case 3: {  // key texts
      auto k = wire::DecodeKey(rest);
      if (k) {
        std::string hex;
        for (uint8_t b : *k) {
          char two[3];
          std::snprintf(two, sizeof two, "%02X", b);
          hex += two;
        }
        Require(hex == rest, "a decoded key is written back as it came");
      }
      break;
    }
    case 4: {  // encrypted content under the device key
      auto plain = wire::DecryptContent(keySpan(key), rest, kIV);
      if (plain) {
        auto again = wire::EncryptContent(keySpan(key), *plain, kIV);
        Require(again.has_value(), "decrypted content encrypts again");
        auto back = wire::DecryptContent(keySpan(key), *again, kIV);
        Require(back.has_value() && *back == *plain, "content survives a round trip");
      }
      break;
    }
    case 5: {  // Base64, and a key of the wrong size
      auto bytes = wire::DecodeBase64(rest);
      (void)bytes;
      const std::string_view k = rest.substr(0, 17);
      auto plain = wire::DecryptContent(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(k.data()), k.size()),
                                        rest.substr(k.size()), kIV);
      Require(k.size() == 16 || !plain, "only a 16-byte key decrypts");
      break;
    }
  }
  return 0;
}
