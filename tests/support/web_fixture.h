// Shared pieces of the web handler tests: a cache holding the devices of
// support/web_devices.h and hand-built requests served through a real router.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "http/server/http.h"
#include "iotauth/cache.h"
#include "support/web_devices.h"

namespace webtest {

using testsupport::CacheDevice;
using testsupport::DeviceSecret;
using testsupport::DeviceUsername;
using testsupport::kDeviceA;
using testsupport::kDeviceB;
using testsupport::kDisabled;
using testsupport::kUnknown;

inline void fillCache(iotauth::Cache& cache) {
  iotauth::Snapshot snap;
  snap.Versions = {{"devices", 7}};
  snap.Devices = {CacheDevice(kDeviceA, true), CacheDevice(kDeviceB, true), CacheDevice(kDisabled, false)};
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
