/*
 * Checks the in-memory statistics: counters, per-device states and the capped list of bad packets,
 * along with their JSON forms. Values go in through the counters, the handles from device() and
 * RecordBadPacket, and come back as detached copies from Snapshot, Devices and BadPackets. The
 * last test runs four writers against one reader.
 */
#include "upstream/metrics.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

namespace upstream {
namespace {

TEST(Metrics, FreshIsEmpty) {
  auto m = NewMetrics();
  EXPECT_EQ(core::json::EncodeCompact(MetricsSnapshotJSON(m->Snapshot())),
            R"({"kafka_received":0,"processed":0,"ack_published":0,"api_published":0,"invalid":0,)"
            R"("transient_errors":0,"register_ok":0,"register_error":0,"devices":0})");
  EXPECT_TRUE(m->Devices().empty());
  EXPECT_TRUE(m->BadPackets().empty());
}

TEST(Metrics, SnapshotReadsEveryCounter) {
  Metrics m;
  // Listed in the order of the checks below. Counter i receives i + 1, so two swapped fields would
  // show up as wrong numbers.
  Counter* counters[] = {&m.kafkaReceived, &m.processed, &m.ackPublished, &m.apiPublished,
                         &m.invalid,       &m.transient, &m.registerOK,   &m.registerError};
  for (size_t i = 0; i < std::size(counters); ++i) counters[i]->Add(i + 1);
  // Adds one to the 4 that apiPublished got in the loop, hence 5 below.
  m.RecordAPIPublished();
  m.device(1);
  m.device(2);
  // Asking for device 1 again finds its existing state, so the count stays at 2.
  m.device(1);
  auto s = m.Snapshot();
  EXPECT_EQ(s.KafkaReceived, 1u);
  EXPECT_EQ(s.Processed, 2u);
  EXPECT_EQ(s.ACKPublished, 3u);
  EXPECT_EQ(s.APIPublished, 5u);
  EXPECT_EQ(s.Invalid, 5u);
  EXPECT_EQ(s.Transient, 6u);
  EXPECT_EQ(s.RegisterOK, 7u);
  EXPECT_EQ(s.RegisterError, 8u);
  EXPECT_EQ(s.Devices, 2);
  EXPECT_EQ(m.Devices().size(), 2u);
}

TEST(Metrics, BadPacketsKeepTheLast200InOrder) {
  Metrics m;
  // One record more than the limit: offset 1 drops out and offsets 2 to 201 remain, so index i
  // holds i + 2.
  for (int i = 1; i <= 201; ++i) {
    m.RecordBadPacket(BadPacket{core::Time::FromUnixNano(i), "tmx3.upstream", 0, i, "r", ""});
  }
  auto list = m.BadPackets();
  ASSERT_EQ(list.size(), 200u);
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i].Offset, static_cast<int64_t>(i + 2));

  // A copy is detached from the list.
  list.clear();
  EXPECT_EQ(m.BadPackets().size(), 200u);
}

TEST(Metrics, BadPacketPayloadIsBounded) {
  // 300 bytes would make 600 hex digits; the cap of 512 digits covers 256 bytes.
  std::string value(300, '\xAB');
  std::string hex = BadPacketPayload(value);
  EXPECT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 4), "ABAB");
  EXPECT_EQ(BadPacketPayload("\x01\xff"), "01FF");

  Metrics m;
  // RecordBadPacket applies the cap itself, so an oversized payload from a caller cannot swell the
  // list.
  m.RecordBadPacket(BadPacket{core::Time::Now(), "t", 1, 2, "r", std::string(2000, 'F')});
  EXPECT_EQ(m.BadPackets().front().Payload.size(), 512u);
}

TEST(Metrics, BadPacketJSON) {
  BadPacket p{
      core::Time::FromUnixNano(1'700'000'000'500'000'000), "tmx3.upstream", 3, 42, "decode Envelope: x", "0A0B"};
  EXPECT_EQ(core::json::EncodeCompact(BadPacketJSON(p)),
            R"({"at":"2023-11-14T22:13:20.5Z","topic":"tmx3.upstream","partition":3,"offset":42,)"
            R"("reason":"decode Envelope: x","payload_hex":"0A0B"})");
}

TEST(Metrics, DeviceStateJSONOmissions) {
  Metrics m;
  {
    auto d = m.device(10);
    d->CorruptCount = 1;
    d->LastError = "device is not authorized";
    // The stored reply exists for resending and must stay out of the JSON; the exact text below
    // would reveal a leak.
    d->lastReplyFrame = 9;
    d->lastReplyStatus = 1;
    d->lastReplyMessage = "secret reply";
  }
  auto list = m.Devices();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(core::json::EncodeCompact(DeviceStateJSON(list[0])),
            R"({"device_id":10,"device_id_hex":"0000000A","last_upstream_at":"0001-01-01T00:00:00Z",)"
            R"("last_upstream_frame":0,"last_upstream_seq":0,"last_downstream_frame":0,"last_downstream_seq":0,)"
            R"("packet_loss_count":0,"duplicate_count":0,"corrupt_count":1,"processed_count":0,)"
            R"("last_error":"device is not authorized"})");

  DeviceState d;
  d.DeviceID = 0xFFFFFFFE;
  d.DeviceIDHex = formatDeviceID(d.DeviceID);
  d.LastStatus = "OK";
  // Unix time 0 is a real instant and prints as 1970, whereas the unset time above prints as year
  // 1.
  d.LastUpstreamAt = core::Time::FromUnixNano(0);
  auto v = DeviceStateJSON(d);
  EXPECT_FALSE(v.contains("last_error"));
  EXPECT_EQ(v["last_status"], "OK");
  EXPECT_EQ(v["device_id_hex"], "FFFFFFFE");
  EXPECT_EQ(v["last_upstream_at"], "1970-01-01T00:00:00Z");
  // Eleven fields are always present and last_status is the twelfth; the empty last_error is left
  // out.
  EXPECT_EQ(v.size(), 12u);

  // Changing a copy changes nothing inside.
  list[0].CorruptCount = 99;
  EXPECT_EQ(m.Devices()[0].CorruptCount, 1u);
}

TEST(Metrics, FormatDeviceID) {
  EXPECT_EQ(formatDeviceID(10), "0000000A");
  EXPECT_EQ(formatDeviceID(4294967294u), "FFFFFFFE");
  EXPECT_EQ(formatDeviceID(0x00AB12CD), "00AB12CD");
}

TEST(Metrics, ReadersAndWritersTogether) {
  // Readers see consistent copies while writers create and change devices.
  Metrics m;
  std::vector<std::thread> threads;
  for (uint32_t w = 0; w < 4; ++w) {
    threads.emplace_back([&m, w] {
      for (uint32_t i = 0; i < 500; ++i) {
        {
          // i % 50 gives each writer 50 ids, and the step of 1000 keeps the four groups apart, so
          // 200 devices result.
          auto d = m.device(w * 1000 + i % 50 + 1);
          ++d->ProcessedCount;
          d->LastStatus = "OK";
        }
        m.processed.Add();
        // Fifty records per writer make 200 in all, which exactly fills the list.
        if (i % 10 == 0) m.RecordBadPacket(BadPacket{core::Time::Now(), "t", 0, i, "r", ""});
      }
    });
  }
  threads.emplace_back([&m] {
    for (int i = 0; i < 200; ++i) {
      auto s = m.Snapshot();
      auto devices = m.Devices();
      EXPECT_LE(s.Devices, 200);
      // Fails if a reader could see a device before its hex id is filled in.
      for (const auto& d : devices) EXPECT_EQ(d.DeviceIDHex, formatDeviceID(d.DeviceID));
      EXPECT_LE(m.BadPackets().size(), 200u);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(m.Snapshot().Processed, 2000u);
  EXPECT_EQ(m.Snapshot().Devices, 200);
  EXPECT_EQ(m.BadPackets().size(), 200u);
}

}  // namespace
}  // namespace upstream
