// What the fuzz targets share: a cache of a few devices, fixed keys and
// tokens, a broker API that answers without a network, a console record
// store in a temporary directory, and the input splitting helpers.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "console/recordstore/store.h"
#include "console/superuser.h"
#include "core/text.h"
#include "iotauth/cache.h"
#include "ops/emqx/client.h"
#include "support/fake_publisher.h"
#include "support/fake_registrar.h"
#include "support/fake_status.h"
#include "support/frames.h"
#include "support/web_devices.h"
#include "upstream/metrics.h"
#include "upstream/processor.h"
#include "wire/codec.h"

namespace fuzzing {

// The devices of support/web_devices.h, and one whose key text is lower
// case and so can never be decoded.
using testsupport::kDeviceA;
using testsupport::kDeviceB;
using testsupport::kDisabled;
using testsupport::kUnknown;
inline constexpr uint32_t kLowerKey = 0x00000C0C;
inline constexpr uint32_t kDevices[] = {kDeviceA, kDeviceB, kDisabled, kLowerKey, kUnknown};

using testsupport::kDeviceKeyHex;
using testsupport::kIV;

inline const std::string kHookToken = "emqx-hook-token-0123456789abcdefghij";
inline const std::string kAPIToken = "external-api-token-0123456789abcdefghij";
inline const std::string kSessionSecret = "console-session-secret-0123456789abcdef";
inline const std::string kAdminEmail = "admin@example.com";
inline const std::string kAdminPassword = "admin-password-1";
inline const std::string kServerUser = "tmx3-server";
inline const std::string kServerClient = "tmx3-server-01";
inline const std::string kServerPassword = "server-password-0123456789abcdefghij";

inline wire::Key Key() { return wire::DecodeKey(kDeviceKeyHex).value(); }

// The payload as a device sends it: an envelope whose encrypted_request is a
// plain command sealed under the device key. The fuzzer's bytes are the
// envelope when they parse as one with an encrypted_request (which is then
// taken as the plain command), else the command itself in a first frame of
// `deviceID`.
inline std::string Seal(std::string_view bytes, uint32_t deviceID) {
  wire::tmx3v1::Envelope env;
  std::string plain;
  if (env.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())) && env.has_encrypted_request()) {
    plain = env.encrypted_request();
  } else {
    env = testsupport::RequestFrame{.deviceID = deviceID}.Header();
    plain = std::string(bytes);
  }
  const wire::Key key = Key();
  auto enc = wire::EncryptContent(std::span<const uint8_t>(key.data(), key.size()), plain, kIV);
  if (!enc) std::abort();
  env.set_encrypted_request(*enc);
  return env.SerializeAsString();
}

using testsupport::Base64;
using testsupport::CacheDevice;
using testsupport::DeviceSecret;
using testsupport::DeviceUsername;

// A cache loaded once with the devices above; aborts when the snapshot is refused.
inline iotauth::Cache& LoadedCache() {
  static iotauth::Cache* cache = [] {
    auto* c = new iotauth::Cache;
    iotauth::Snapshot snap;
    snap.Versions = {{"devices", 7}};
    snap.Devices = {CacheDevice(kDeviceA, true), CacheDevice(kDeviceB, true), CacheDevice(kDisabled, false),
                    CacheDevice(kLowerKey, true, "00112233445566778899aabbccddeeff")};
    if (auto err = c->Replace(std::move(snap))) {
      std::fprintf(stderr, "cache refused the devices: %s\n", err.message().c_str());
      std::abort();
    }
    return c;
  }();
  return *cache;
}

inline config::MQTTConfig ServerAccount() {
  config::MQTTConfig m;
  m.Username = kServerUser;
  m.ClientID = kServerClient;
  m.Password = kServerPassword;
  return m;
}

inline config::AdminConfig AdminConfig() {
  config::AdminConfig c;
  c.Email = kAdminEmail;
  c.Password = kAdminPassword;
  c.SessionSecret = kSessionSecret;
  c.SessionTTL = std::chrono::hours(8);
  return c;
}

// The broker's management API without a network: a client whose identifier
// ends in "!" fails, one ending in "0" is offline, every other one online.
class FakeBroker final : public emqx::Client {
 public:
  bool Configured() const override { return true; }
  core::Result<emqx::Presence> Online(const core::Context&, std::string_view clientID) const override {
    if (clientID.ends_with("!")) return core::Fail(core::Error::New("EMQX HTTP 500"));
    emqx::Presence p;
    p.Info.ClientID = std::string(clientID);
    if (!clientID.ends_with("0")) {
      p.Online = true;
      p.Info.Connected = true;
      p.Info.Username = std::string(clientID);
      p.Info.IP = "127.0.0.1";
    }
    return p;
  }
};

// The processor over the loaded cache, its peers without a network, and the
// broker's management API: what the console and the external API are built on.
struct Runtime {
  FakeBroker broker;
  testsupport::FakeRegistrar registrar;
  testsupport::FakePublisher publisher;
  std::unique_ptr<upstream::Metrics> metrics = upstream::NewMetrics();
  std::unique_ptr<upstream::Processor> processor =
      upstream::NewProcessor(LoadedCache(), registrar, publisher, *metrics, kIV);
};

// A record store in a fresh temporary directory, removed at exit. With
// `bootstrap`, opened and holding the console superuser (one password hash,
// paid once); without, it touches no disk and every lookup fails.
// The workers' status as the console and the API read it: both disabled.
inline const worker::StatusSource& Workers() {
  static const testsupport::FakeStatus workers;
  return workers;
}

inline recordstore::Store& ConsoleStore(bool bootstrap) {
  static std::filesystem::path dir;
  static recordstore::Store* store = [bootstrap] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "logical-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    auto* s = new recordstore::Store(recordstore::Options{.dataDir = (dir / "rb").string()});
    if (bootstrap) {
      if (auto err = s->Bootstrap()) {
        std::fprintf(stderr, "record store: %s\n", err.message().c_str());
        std::abort();
      }
      if (auto err = console::EnsureBootstrapSuperuser(*s, AdminConfig())) {
        std::fprintf(stderr, "superuser: %s\n", err.message().c_str());
        std::abort();
      }
    }
    return s;
  }();
  return *store;
}

// Reads the input front to back: single bytes, and pieces ended by a byte.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte, 0 once the input is used up.
  uint8_t Byte() {
    if (rest_.empty()) return 0;
    uint8_t b = static_cast<uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Everything up to the next `sep` (dropped), or the rest.
  std::string_view Until(char sep) {
    size_t at = rest_.find(sep);
    std::string_view piece = rest_.substr(0, at);
    rest_ = at == std::string_view::npos ? std::string_view() : rest_.substr(at + 1);
    return piece;
  }
  // The next `n` bytes at most.
  std::string_view Take(size_t n) {
    std::string_view piece = rest_.substr(0, n);
    rest_.remove_prefix(piece.size());
    return piece;
  }
  std::string_view Rest() {
    std::string_view r = rest_;
    rest_ = {};
    return r;
  }
  bool Empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Checks an invariant of the code under test; a failure aborts, which
// libFuzzer reports as a crash with the input kept.
inline void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace fuzzing
