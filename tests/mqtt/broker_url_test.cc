/*
 * Checks that broker addresses from the configuration are rewritten to one accepted spelling or
 * refused with an error, and that the TLS schemes are told apart from the plain ones.
 */
#include "mqtt/broker_url.h"

#include <gtest/gtest.h>

#include <string>

namespace mqttpub {
namespace {

TEST(BrokerURL, Normalize) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"broker.local:1883", "tcp://broker.local:1883"},
      {":1883", "tcp://127.0.0.1:1883"},
      {"tcp://10.0.0.5:1883", "tcp://10.0.0.5:1883"},
      {"mqtt://h:1883", "mqtt://h:1883"},
      {"ssl://h:8883", "ssl://h:8883"},
      {"tls://h:8883", "ssl://h:8883"},
      {"tcps://h:8883", "ssl://h:8883"},
      {"mqtt+ssl://h:8883", "ssl://h:8883"},
      {"mqtts://h:8883", "mqtts://h:8883"},
      {"TLS://H:8883", "ssl://H:8883"},
      {"ws://h:8083/mqtt", "ws://h:8083/mqtt"},
      {"wss://h:8084/mqtt", "wss://h:8084/mqtt"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeBrokerURL(c.in);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // An empty scheme before "://" is an error, unlike an address with no "://" at all.
  for (std::string bad : {"http://h:80", "://h:1883", "mqtt+ws://h"}) {
    EXPECT_FALSE(NormalizeBrokerURL(bad).has_value()) << bad;
  }
  EXPECT_EQ(NormalizeBrokerURL("http://h").error().message(), "unsupported MQTT broker URL scheme \"http\"");

  for (std::string tls : {"ssl://h", "mqtts://h", "wss://h"}) EXPECT_TRUE(IsTLSBrokerURL(tls)) << tls;
  for (std::string plain : {"tcp://h", "mqtt://h", "ws://h"}) EXPECT_FALSE(IsTLSBrokerURL(plain)) << plain;
}

}  // namespace
}  // namespace mqttpub
