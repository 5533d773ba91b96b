// Shared pieces of the web handler tests: a cache holding a few devices and
// hand-built requests served through a real router.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "httpserver/http.h"
#include "iotauth/cache.h"

namespace webtest {

// Three devices: two enabled, one disabled.
inline constexpr uint32_t kDeviceA = 0x0000ABCD;
inline constexpr uint32_t kDeviceB = 0x00005678;
inline constexpr uint32_t kDisabled = 0x00001234;
// Known to nobody.
inline constexpr uint32_t kUnknown = 0x00009999;

inline std::string username(uint32_t id) { return "tmx3-" + core::Hex08(id); }
inline std::string secret(uint32_t id) { return core::Hex08(id) + "5EC12E75EC12E75EC12E7" + "000"; }

inline iotauth::Device device(uint32_t id, bool enabled) {
  iotauth::Device d;
  d.IdentityID = "identity-" + core::Hex08(id);
  d.DeviceID = id;
  d.DeviceIDHex = core::Hex08(id);
  d.IotType = 1;
  d.IotTypeHex = "0001";
  d.Username = username(id);
  d.SecretHex = secret(id);
  d.KeyHex = "00112233445566778899AABBCCDDEEFF";
  d.Lifecycle = enabled ? "active" : "revoked";
  d.UUIDHex = "00112233445566778899AABBCCDDEEFF";
  d.CredentialVersion = 1;
  d.Enabled = enabled;
  return d;
}

inline void fillCache(iotauth::Cache& cache) {
  iotauth::Snapshot snap;
  snap.Versions = {{"devices", 7}};
  snap.Devices = {device(kDeviceA, true), device(kDeviceB, true), device(kDisabled, false)};
  ASSERT_TRUE(cache.Replace(std::move(snap)).ok());
}

using Headers = std::vector<std::pair<std::string, std::string>>;

inline httpserver::Request request(std::string_view method, std::string_view target, const Headers& headers = {},
                                   std::string body = "") {
  httpserver::Request req(method, target);
  for (const auto& [name, value] : headers) req.AddHeader(name, value);
  req.SetBody(std::move(body));
  return req;
}

inline httpserver::Response serve(const httpserver::Router& router, const httpserver::Request& req) {
  httpserver::Response res;
  router.Serve(req, res);
  return res;
}

// Every JSON answer of the web layer carries these headers and ends with a line break.
inline void expectJSONAnswer(const httpserver::Response& res) {
  EXPECT_EQ(res.HeaderValues("Content-Type"), std::vector<std::string_view>{"application/json; charset=utf-8"});
  EXPECT_EQ(res.HeaderValues("Cache-Control"), std::vector<std::string_view>{"no-store"});
  EXPECT_TRUE(res.Body().ends_with("\n")) << res.Body();
}

}  // namespace webtest
