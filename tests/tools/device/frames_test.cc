#include "device/frames.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "iotauth/cache.h"
#include "slot/client.h"
#include "slotdev/identities.h"
#include "slotdev/service.h"
#include "support/fake_publisher.h"
#include "tools/slotdev/serve.h"
#include "upstream/gbk.h"
#include "upstream/metrics.h"
#include "upstream/processor.h"
#include "wire/codec.h"

namespace devicesim {
namespace {

namespace v1 = wire::tmx3v1;

const wire::IV kIV = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

// A device's frames through the server's own processor, with the
// development slot service behind it: every reply passes the device's checks.
TEST(DeviceFrames, RepliesOfTheServersProcessorPassTheChecks) {
  ASSERT_FALSE(upstream::InitGBK());
  char tmpl[] = "/tmp/devicesim-test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  auto ids = slotdev::GenerateIdentities(2);
  ASSERT_TRUE(ids.has_value());
  auto service = slotdev::Service::New({"", dir + "/reg.json", "token"}, *ids);
  ASSERT_TRUE(service.has_value());
  testsupport::ServedSlotService served(**service);
  slot::Client slotClient(served.BaseURL(), "token");
  iotauth::Cache cache;
  ASSERT_FALSE(cache.Replace(*ids));
  testsupport::FakePublisher publisher;
  auto metrics = upstream::NewMetrics();
  upstream::Processor processor(cache, slotClient, publisher, *metrics, kIV);

  const iotauth::Device& dev = ids->Devices[0];
  auto key = wire::DecodeKey(dev.KeyHex).value();
  ReplyChecker checker(dev.DeviceID, key, kIV);
  const std::string topic = wire::UpstreamTopic(dev.DeviceID);

  struct Step {
    uint32_t frame, seq;
    bool repeat;  // the server answers with its stored reply
  };
  // A new frame, its retry, the next frame, a skipped number, an identical
  // frame sent twice.
  const Step steps[] = {{1, 1, false}, {1, 2, true}, {2, 1, false}, {4, 1, false}, {4, 1, true}};
  for (const auto& s : steps) {
    SCOPED_TRACE("frame " + std::to_string(s.frame) + " seq " + std::to_string(s.seq));
    auto frame = RegistrationFrame(dev, s.frame, s.seq, key, kIV, 1'700'000'000'000);
    ASSERT_TRUE(frame.has_value());
    if (!s.repeat) checker.Sent(s.frame);
    publisher.Clear();
    ASSERT_FALSE(processor.Process(core::Context(), topic, *frame));
    auto sent = publisher.Delivered();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Topic, wire::DownstreamTopic(dev.DeviceID));
    ReplyOutcome r = checker.Check(sent[0].Payload);
    ASSERT_FALSE(r.Err) << r.Err.message();
    EXPECT_EQ(r.ReplyFrame, s.frame);
    EXPECT_EQ(r.Status, 0) << r.Message;
    EXPECT_EQ(r.Repeat, s.repeat);
  }
  EXPECT_EQ(checker.Awaiting(), 0u);

  // Registered three times (frames 1, 2 and 4), with the texts as the
  // server decoded them from GBK.
  auto saved = slotdev::ReadFile(dir + "/reg.json");
  ASSERT_TRUE(saved.has_value());
  auto reg = core::json::DecodeFirst(*saved, saved->size()).value()[dev.DeviceIDHex];
  EXPECT_EQ(reg["count"], 3);
  EXPECT_EQ(reg["registration"]["frame"], 4);
  EXPECT_EQ(reg["registration"]["product_string"], "TMX3 模拟器");
  EXPECT_EQ(reg["registration"]["uuid_hex"], dev.UUIDHex);

  // Encrypted with a wrong key, a frame is refused for good and not answered.
  wire::Key wrong = key;
  wrong[0] ^= 0xFF;
  publisher.Clear();
  auto bad = RegistrationFrame(dev, 5, 1, wrong, kIV, 1'700'000'000'000);
  ASSERT_TRUE(bad.has_value());
  EXPECT_TRUE(processor.Process(core::Context(), topic, *bad).Find<upstream::PermanentError>() != nullptr);
  EXPECT_TRUE(publisher.Delivered().empty());
  std::filesystem::remove_all(dir);
}

// A reply as the server would build it, or spoiled in one way.
struct ReplySpec {
  uint32_t device = 0x00D00001;
  uint32_t frame = 1, seq = 1, replyFrame = 1;
  bool otherKey = false;
  bool asRequest = false;  // carries encrypted_request instead
};

std::string reply(const ReplySpec& s, const wire::Key& key) {
  wire::Key k = key;
  if (s.otherKey) k[3] ^= 0x5A;
  v1::Envelope env;
  env.set_protocol(1);
  env.set_device_id(s.device);
  env.set_frame(s.frame);
  env.set_seq(s.seq);
  v1::Response resp;
  resp.mutable_register_resp()->set_reply_frame(s.replyFrame);
  if (s.asRequest) {
    env.set_encrypted_request(wire::EncryptContent(k, resp.SerializeAsString(), kIV).value());
    return env.SerializeAsString();
  }
  return wire::EncodeResponse(env, resp, k, kIV).value();
}

// After the device sent frames 1 and 2 and got the reply to frame 1
// (downstream frame 1, seq 1), each spoiled reply is reported and changes
// nothing: the correct next reply still passes afterwards.
TEST(DeviceFrames, WrongRepliesAreReportedAsErrors) {
  const wire::Key key = wire::DecodeKey("00112233445566778899AABBCCDDEEFF").value();
  struct Case {
    const char* name;
    ReplySpec spec;
    const char* error;
    std::string raw = {};
  };
  const Case cases[] = {
      {"another key", {.frame = 2, .replyFrame = 2, .otherKey = true}, "decrypt reply: "},
      {"skips a downstream frame", {.frame = 3, .replyFrame = 2}, "reply numbering: previous frame=1 seq=1"},
      {"new frame at seq 2", {.frame = 2, .seq = 2, .replyFrame = 2}, "reply numbering"},
      {"repeat skips a seq", {.frame = 1, .seq = 3, .replyFrame = 1}, "reply numbering"},
      {"old downstream frame", {.frame = 1, .seq = 1, .replyFrame = 1}, "reply numbering"},
      {"repeat answers another frame", {.frame = 1, .seq = 2, .replyFrame = 2}, "the reply it repeats answered 1"},
      {"for another device", {.device = 0x00D00002, .frame = 2, .replyFrame = 2}, "identity"},
      {"carries a request", {.frame = 2, .replyFrame = 2, .asRequest = true}, "does not contain encrypted_response"},
      {"not an envelope", {}, "decode reply Envelope", std::string("\x0a\xff\x01", 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyChecker checker(0x00D00001, key, kIV);
    checker.Sent(1);
    checker.Sent(2);
    ASSERT_FALSE(checker.Check(reply({}, key)).Err);
    ReplyOutcome bad = checker.Check(c.raw.empty() ? reply(c.spec, key) : c.raw);
    ASSERT_TRUE(bad.Err);
    EXPECT_NE(bad.Err.message().find(c.error), std::string::npos) << bad.Err.message();
    ReplyOutcome good = checker.Check(reply({.frame = 2, .replyFrame = 2}, key));
    EXPECT_FALSE(good.Err) << good.Err.message();
  }
}

// A correctly numbered new reply to a frame the device is not waiting for
// (the console's test reply, a reply to a frame the device gave up on) is
// unsolicited: no error, nothing settled, and the numbering goes on from it.
TEST(DeviceFrames, RepliesToNoAwaitedFrameAreUnsolicited) {
  const wire::Key key = wire::DecodeKey("00112233445566778899AABBCCDDEEFF").value();
  struct Case {
    const char* name;
    ReplySpec spec;
  } cases[] = {
      {"answers a frame never sent", {.frame = 2, .replyFrame = 9}},
      {"answers frame 1 again", {.frame = 2, .replyFrame = 1}},
      {"answers a frame given up on", {.frame = 2, .replyFrame = 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyChecker checker(0x00D00001, key, kIV);
    checker.Sent(1);
    checker.Sent(2);
    checker.Sent(3);
    checker.GiveUp(3);
    ASSERT_FALSE(checker.Check(reply({}, key)).Err);
    ReplyOutcome extra = checker.Check(reply(c.spec, key));
    EXPECT_FALSE(extra.Err) << extra.Err.message();
    EXPECT_TRUE(extra.Unsolicited);
    EXPECT_TRUE(checker.IsAwaiting(2));
    ReplyOutcome next = checker.Check(reply({.frame = 3, .replyFrame = 2}, key));
    EXPECT_FALSE(next.Err) << next.Err.message();
    EXPECT_FALSE(next.Unsolicited);
    EXPECT_EQ(checker.Awaiting(), 0u);
  }
}

}  // namespace
}  // namespace devicesim
