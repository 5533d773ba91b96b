/*
 * Drives the message processor from sealed envelope to published reply, using a real
 * authentication cache and real metrics with a fake registrar and publisher. Messages are built
 * from the inside out, and decodeReply unwinds the answers, so checks see what a device would
 * read. The tests keep three outcomes apart: a permanent error, a retryable error, and a refusal
 * that is sent to the device as a normal reply. State carries over between messages in one
 * processor, so their order within a test matters; table tests build a new processor and metrics
 * for each row.
 */
#include "upstream/processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "support/fake_publisher.h"
#include "support/fake_registrar.h"
#include "support/frames.h"
#include "upstream/frames.h"
#include "wire/codec.h"

namespace upstream {
namespace {

namespace v1 = wire::tmx3v1;
using testsupport::FakePublisher;
using testsupport::FakeRegistrar;

constexpr uint32_t kDev = 0x00AB12CD;
constexpr uint32_t kDisabled = 0x00000BAD;
// Enabled in the cache, but with its key stored in lower-case hex, which key decoding refuses.
constexpr uint32_t kLowerKey = 0x00000C0C;
// Absent from the cache, so authorization has nothing to find.
constexpr uint32_t kUnknown = 0x00000777;
constexpr char kKeyHex[] = "000102030405060708090A0B0C0D0E0F";
// A well-formed key that no cached device uses, for sealing messages the server cannot open.
constexpr char kOtherKeyHex[] = "F0E0D0C0B0A090807060504030201000";
// The helpers and the processors must share this value, or neither side could read what the other
// encrypted.
const wire::IV kIV = {0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};

// Builds a cache entry whose numeric and hex ids agree. The key text is stored unchecked, which
// lets SetUp install a malformed one.
iotauth::Device device(uint32_t id, std::string keyHex, bool enabled = true) {
  iotauth::Device d;
  d.DeviceID = id;
  d.DeviceIDHex = formatDeviceID(id);
  d.IotType = 1;
  d.IotTypeHex = "0001";
  d.Username = "dev-" + formatDeviceID(id);
  d.SecretHex = "00112233445566778899AABBCCDDEEFF";
  d.KeyHex = std::move(keyHex);
  d.Enabled = enabled;
  return d;
}

// For well-formed text only: the result is taken without looking at the error.
wire::Key key(const char* hex) { return wire::DecodeKey(hex).value(); }

// The test devices' registration with vendor, product and platform wider
// than the 16 bits a registration keeps.
v1::Register goodRegister() {
  v1::Register r = testsupport::RegistrationRequest().register_();
  // Only the low 16 bits survive registration: 0x12345 becomes 0x2345, 0x10002 becomes 0x0002 and
  // 0x30003 becomes 0x0003, the values FirstRegistrationAccepted expects.
  r.set_vendor_id(0x12345);
  r.set_product_id(0x10002);
  r.set_platform(0x30003);
  return r;
}

// Envelope settings a test can override by name, as in {.frame = 5, .seq = 2}; the defaults
// describe a valid first message from kDev. deviceID affects the envelope only. The topic is
// chosen separately by the caller, which makes it possible to send an envelope that contradicts
// its topic.
struct Up {
  uint32_t protocol = 1;
  uint32_t deviceID = kDev;
  uint32_t frame = 1;
  uint32_t seq = 1;
  const char* keyHex = kKeyHex;
};

// Seals any bytes as the request content, so a test can also send something that decrypts properly
// but holds no registration.
std::string upstreamPlain(const std::string& plain, Up u = {}) {
  testsupport::RequestFrame f{
      .deviceID = u.deviceID, .frame = u.frame, .seq = u.seq, .protocol = u.protocol, .timestamp = 1'700'000'000'000};
  return f.Sealed(plain, key(u.keyHex), kIV);
}

// Wraps the registration in a request and leaves the sealing to upstreamPlain, so u changes the
// envelope without touching the registration.
std::string registration(v1::Register r, Up u = {}) {
  return upstreamPlain(testsupport::RegisterRequest(std::move(r)).SerializeAsString(), u);
}

struct Reply {
  v1::Envelope env;
  v1::RegisterResp resp;
};

// Parses the envelope, decrypts its content with kIV and parses the response inside. The checks
// are EXPECTs, so a bad payload fails the test but still returns a partly filled Reply; value_or
// keeps a failed decryption from reading a missing value. keyHex has to be the key of the device
// the reply was meant for.
Reply decodeReply(const std::string& payload, const char* keyHex = kKeyHex) {
  Reply r;
  EXPECT_TRUE(r.env.ParseFromString(payload));
  EXPECT_EQ(r.env.content_case(), v1::Envelope::kEncryptedResponse);
  auto plain = wire::DecryptContent(key(keyHex), r.env.encrypted_response(), kIV);
  EXPECT_TRUE(plain.has_value());
  v1::Response resp;
  EXPECT_TRUE(resp.ParseFromString(plain.value_or("")));
  EXPECT_TRUE(resp.has_register_resp());
  r.resp = resp.register_resp();
  return r;
}

// Gives each test its own cache, fakes, metrics and processor. The cache holds one usable device,
// one disabled device and one whose key text cannot be decoded.
class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    iotauth::Snapshot snap;
    snap.Devices = {device(kDev, kKeyHex), device(kDisabled, kKeyHex, false),
                    device(kLowerKey, "000102030405060708090a0b0c0d0e0f")};
    ASSERT_TRUE(cache.Replace(std::move(snap)).ok());
  }

  // The topic comes from id alone, whatever device the payload names.
  core::Error process(const std::string& payload, uint32_t id = kDev) {
    return proc->Process(ctx, wire::UpstreamTopic(id), payload);
  }
  // Returns a copy as of this call, so a test must call it again after each message. If the device
  // has no state, it records a failure and returns an empty state instead of stopping the test.
  DeviceState state(uint32_t id = kDev) {
    for (auto& d : metrics->Devices()) {
      if (d.DeviceID == id) return d;
    }
    ADD_FAILURE() << "no state for " << formatDeviceID(id);
    return {};
  }
  bool hasState(uint32_t id) {
    for (auto& d : metrics->Devices()) {
      if (d.DeviceID == id) return true;
    }
    return false;
  }
  // Requires exactly one delivery since the publisher was created or last cleared. The early
  // return avoids indexing an empty list, because EXPECT_EQ does not stop the function. It suits
  // kDev only, since both the topic and the key are fixed.
  Reply onlyReply() {
    auto sent = publisher.Delivered();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return {};
    EXPECT_EQ(sent[0].Topic, wire::DownstreamTopic(kDev));
    return decodeReply(sent[0].Payload);
  }

  core::Context ctx;
  iotauth::Cache cache;
  FakeRegistrar registrar;
  FakePublisher publisher;
  std::unique_ptr<Metrics> metrics = NewMetrics();
  // Declared last because it is built from the members above, and so it is also destroyed before
  // them. The cache is still empty here; SetUp fills that same object before the first message.
  std::unique_ptr<Processor> proc = NewProcessor(cache, registrar, publisher, *metrics, kIV);
};

TEST_F(ProcessorTest, FirstRegistrationAccepted) {
  ASSERT_TRUE(process(registration(goodRegister())).ok());

  auto calls = registrar.Calls();
  ASSERT_EQ(calls.size(), 1u);
  const slot::RegisterInput& in = calls[0];
  EXPECT_EQ(in.DeviceID, kDev);
  EXPECT_EQ(in.IotType, 1);
  EXPECT_EQ(in.ModelNo, "TMX3-R1");
  EXPECT_EQ(in.VendorID, 0x2345);
  EXPECT_EQ(in.ProductID, 0x0002);
  EXPECT_EQ(in.Version, 7u);
  EXPECT_EQ(in.ProductString, "中文");
  EXPECT_EQ(in.Platform, 0x0003);
  EXPECT_EQ(in.UUIDHex, "01ABFF");
  EXPECT_EQ(in.FirmwareVer, "1.2.3");
  EXPECT_EQ(in.LauncherVer, "4.5");
  EXPECT_EQ(in.ConfigVer, 9u);
  EXPECT_EQ(in.Protocol, 1u);
  EXPECT_EQ(in.Frame, 1u);

  Reply r = onlyReply();
  EXPECT_EQ(r.env.protocol(), 1u);
  EXPECT_EQ(r.env.device_id(), kDev);
  EXPECT_EQ(r.env.frame(), 1u);
  EXPECT_EQ(r.env.seq(), 1u);
  EXPECT_EQ(r.env.ttl(), 0u);
  auto nowMs = static_cast<uint64_t>(core::Time::Now().UnixNano() / 1'000'000);
  // The reply carries the server's clock in milliseconds, not the request's fixed timestamp. One
  // minute of tolerance absorbs a slow test run.
  EXPECT_NEAR(static_cast<double>(r.env.timestamp()), static_cast<double>(nowMs), 60'000);
  EXPECT_EQ(r.resp.reply_frame(), 1u);
  EXPECT_EQ(r.resp.status(), v1::OK);
  EXPECT_EQ(r.resp.message(), "");

  auto s = metrics->Snapshot();
  EXPECT_EQ(s.KafkaReceived, 1u);
  EXPECT_EQ(s.RegisterOK, 1u);
  EXPECT_EQ(s.ACKPublished, 1u);
  EXPECT_EQ(s.Processed, 1u);
  EXPECT_EQ(s.Invalid + s.Transient + s.RegisterError, 0u);
  DeviceState st = state();
  EXPECT_EQ(st.LastStatus, "OK");
  EXPECT_EQ(st.ProcessedCount, 1u);
  EXPECT_EQ(st.LastUpstreamFrame, 1u);
  EXPECT_FALSE(st.LastUpstreamAt.IsZero());
}

TEST_F(ProcessorTest, RepeatedFrameSendsStoredReply) {
  std::string msg = registration(goodRegister());
  ASSERT_TRUE(process(msg).ok());
  ASSERT_TRUE(process(msg).ok());                                       // the very same envelope again
  ASSERT_TRUE(process(registration(goodRegister(), {.seq = 2})).ok());  // the device's own retry

  // Only the first message reaches the registrar; both repeats are answered from the stored reply.
  EXPECT_EQ(registrar.CallCount(), 1u);
  auto sent = publisher.Delivered();
  ASSERT_EQ(sent.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    Reply r = decodeReply(sent[i].Payload);
    EXPECT_EQ(r.env.frame(), 1u);
    // A resend stays on downstream frame 1 but takes the next seq, giving 1, 2, 3. The stored
    // answer is therefore numbered and sealed anew rather than sent as the same bytes.
    EXPECT_EQ(r.env.seq(), i + 1);
    EXPECT_EQ(r.resp.reply_frame(), 1u);
    EXPECT_EQ(r.resp.status(), v1::OK);
  }
  DeviceState st = state();
  // acceptUpstreamSequence adds one for each repeat, and answering from the stored reply adds the
  // other. Where no reply is on record, as in SlotFailureIsRetriedWithoutReply, a repeat adds only
  // one.
  EXPECT_EQ(st.DuplicateCount, 4u);  // 2 per repeated frame
  EXPECT_EQ(st.ProcessedCount, 3u);
  EXPECT_EQ(metrics->Snapshot().Processed, 3u);

  // The next frame registers again and opens a new downstream frame.
  ASSERT_TRUE(process(registration(goodRegister(), {.frame = 2})).ok());
  EXPECT_EQ(registrar.CallCount(), 2u);
  Reply r = decodeReply(publisher.Delivered().back().Payload);
  EXPECT_EQ(r.env.frame(), 2u);
  EXPECT_EQ(r.env.seq(), 1u);
  EXPECT_EQ(r.resp.reply_frame(), 2u);
}

TEST_F(ProcessorTest, CacheNeverLoadedIsRetried) {
  // This cache never gets a Replace, so it cannot tell whether the device is authorized. The error
  // has to stay retryable, and no device state may be created, since the failure says nothing
  // about the device.
  iotauth::Cache empty;
  auto m = NewMetrics();
  auto p = NewProcessor(empty, registrar, publisher, *m, kIV);
  core::Error err = p->Process(ctx, wire::UpstreamTopic(kDev), registration(goodRegister()));
  EXPECT_EQ(err.message(), "authentication cache is not loaded");
  EXPECT_FALSE(IsPermanentError(err));
  EXPECT_EQ(m->Snapshot().Transient, 1u);
  EXPECT_EQ(m->Snapshot().Invalid, 0u);
  EXPECT_TRUE(m->Devices().empty());
}

struct PermanentCase {
  std::string name;
  std::string topic;
  std::string payload;
  std::string error;  // full text, or prefix when `prefix`
  bool prefix = false;
  // The device whose CorruptCount and LastError take the failure. It is the one named by the
  // topic, even if the envelope names another; a topic that cannot be parsed charges nobody.
  uint32_t charged = 0;  // 0: no device state expected
};

TEST_F(ProcessorTest, PermanentFailures) {
  v1::Envelope withResponse = testsupport::RequestFrame{.deviceID = kDev}.Envelope("");
  // Both are alternatives of the envelope's content, so setting the response drops the request.
  withResponse.set_encrypted_response("xyz");  // in place of the request

  const std::string good = registration(goodRegister());
  // The unknown-device row carries kDev's envelope and still gets the authorization error, which
  // shows that authorization is judged before the envelope's identity. With another device's key,
  // decryption yields garbage that is first noticed at the Base64 step, hence that row's text. The
  // last row passes the identity check, as 5 and 2 are both nonzero, and fails only on the
  // sequence rules.
  const std::vector<PermanentCase> cases = {
      {"lower-case topic", "iot/0001/00ab12cd/upstream", good,
       "reject topic: topic identifiers must use fixed-width uppercase hexadecimal"},
      {"foreign topic layout", "iot/0001/00AB12CD/sideways", good, "reject topic: invalid MQTT topic", true},
      {"other device class", "iot/0002/00AB12CD/upstream", good, "reject topic: ", true, kDev},
      {"downstream topic", wire::DownstreamTopic(kDev), good, "reject topic: ", true, kDev},
      {"unknown device", wire::UpstreamTopic(kUnknown), good, "device is not authorized", false, kUnknown},
      {"disabled device", wire::UpstreamTopic(kDisabled), registration(goodRegister(), {.deviceID = kDisabled}),
       "device is not authorized", false, kDisabled},
      {"bad key text", wire::UpstreamTopic(kLowerKey), registration(goodRegister(), {.deviceID = kLowerKey}),
       "key must be 32 uppercase hexadecimal characters", false, kLowerKey},
      {"not an envelope", wire::UpstreamTopic(kDev), "\xFF\xFF\xFF", "decode Envelope: ", true, kDev},
      {"response instead of request", wire::UpstreamTopic(kDev), withResponse.SerializeAsString(),
       "Envelope does not contain encrypted_request", false, kDev},
      {"another device's key", wire::UpstreamTopic(kDev), registration(goodRegister(), {.keyHex = kOtherKeyHex}),
       "decode encrypted content Base64: ", true, kDev},
      {"envelope names another device", wire::UpstreamTopic(kDev),
       registration(goodRegister(), {.deviceID = kDisabled}), "Envelope identity, protocol, frame or seq is invalid",
       false, kDev},
      {"protocol 2", wire::UpstreamTopic(kDev), registration(goodRegister(), {.protocol = 2}),
       "Envelope identity, protocol, frame or seq is invalid", false, kDev},
      {"frame 0", wire::UpstreamTopic(kDev), registration(goodRegister(), {.frame = 0}),
       "Envelope identity, protocol, frame or seq is invalid", false, kDev},
      {"seq 0", wire::UpstreamTopic(kDev), registration(goodRegister(), {.seq = 0}),
       "Envelope identity, protocol, frame or seq is invalid", false, kDev},
      // A Request holding only an unknown field: it decodes, but has no command.
      {"no command", wire::UpstreamTopic(kDev), upstreamPlain("\x10\x01"), "unsupported request command", false, kDev},
      {"frame rules refuse", wire::UpstreamTopic(kDev), registration(goodRegister(), {.frame = 5, .seq = 2}),
       "new frame must start with seq=1: frame=5 seq=2", false, kDev},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New metrics and a new processor for each row make the counts start at zero. The registrar
    // and publisher are shared, so the two checks after the loop cover all rows at once.
    auto m = NewMetrics();
    auto p = NewProcessor(cache, registrar, publisher, *m, kIV);
    core::Error err = p->Process(ctx, c.topic, c.payload);
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(IsPermanentError(err));
    if (c.prefix) {
      EXPECT_EQ(err.message().substr(0, c.error.size()), c.error) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
    auto s = m->Snapshot();
    EXPECT_EQ(s.KafkaReceived, 1u);
    EXPECT_EQ(s.Invalid, 1u);
    EXPECT_EQ(s.Transient + s.Processed + s.ACKPublished, 0u);
    auto devices = m->Devices();
    if (c.charged == 0) {
      EXPECT_TRUE(devices.empty());
      continue;
    }
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].DeviceID, c.charged);
    EXPECT_EQ(devices[0].CorruptCount, 1u);
    EXPECT_EQ(devices[0].LastError, err.message());
    // A rejected message must not move the arrival time or the frame numbers; otherwise a bad
    // packet would change which later frames are accepted.
    EXPECT_TRUE(devices[0].LastUpstreamAt.IsZero());
    EXPECT_EQ(devices[0].LastUpstreamFrame, 0u);
    EXPECT_TRUE(devices[0].LastStatus.empty());
  }
  EXPECT_EQ(registrar.CallCount(), 0u);
  EXPECT_TRUE(publisher.Messages().empty());
}

struct ErrParamCase {
  std::string name;
  v1::Register reg;
  std::string message;
};

// Unlike the permanent failures above, these messages are sound up to the registration's own
// values. The device gets an ERR_PARAM reply, Process returns success, and the message counts as
// processed rather than invalid.
TEST_F(ProcessorTest, RefusedRegistrationsGetErrParamReply) {
  // Applies a single change to a good registration, so each row has just one fault.
  auto withReg = [](auto change) {
    v1::Register r = goodRegister();
    change(r);
    return r;
  };
  const std::vector<ErrParamCase> cases = {
      {"iot_type 2", withReg([](v1::Register& r) { r.set_iot_type(2); }), "IotType must be 0001"},
      {"model_no too long", withReg([](v1::Register& r) { r.set_model_no(std::string(33, 'M')); }),
       "ModelNo: must be 1..32 bytes"},
      {"model_no empty", withReg([](v1::Register& r) { r.clear_model_no(); }), "ModelNo: must be 1..32 bytes"},
      {"product_string empty", withReg([](v1::Register& r) { r.clear_product_string(); }),
       "ProductString: must be 1..32 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The publisher outlives the row, and onlyReply accepts exactly one delivery.
    publisher.Clear();
    auto m = NewMetrics();
    auto p = NewProcessor(cache, registrar, publisher, *m, kIV);
    // Frame 3 tells the two numberings apart: reply_frame repeats the upstream frame 3, while the
    // envelope of the answer opens the device's downstream count at frame 1, seq 1.
    ASSERT_TRUE(p->Process(ctx, wire::UpstreamTopic(kDev), registration(c.reg, {.frame = 3})).ok());
    Reply r = onlyReply();
    EXPECT_EQ(r.resp.status(), v1::ERR_PARAM);
    EXPECT_EQ(r.resp.message(), c.message);
    EXPECT_EQ(r.resp.reply_frame(), 3u);
    EXPECT_EQ(r.env.frame(), 1u);
    EXPECT_EQ(r.env.seq(), 1u);
    auto s = m->Snapshot();
    EXPECT_EQ(s.Processed, 1u);
    EXPECT_EQ(s.ACKPublished, 1u);
    // The register counters record the registrar's outcomes, and it is not called for any of these
    // rows.
    EXPECT_EQ(s.RegisterOK + s.RegisterError + s.Invalid, 0u);
    auto devices = m->Devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].LastStatus, "ERR_PARAM");
    EXPECT_EQ(devices[0].ProcessedCount, 1u);
    // A foreign device class is answered before the frame rules run.
    EXPECT_EQ(devices[0].LastUpstreamFrame, c.name == "iot_type 2" ? 0u : 3u);
  }
  EXPECT_EQ(registrar.CallCount(), 0u);
}

TEST_F(ProcessorTest, ModelNumberIsDecodedAndTrimmed) {
  v1::Register r = goodRegister();
  // The outer spaces are removed, D6D0 and CEC4 decode from GBK to the two Chinese characters, and
  // the ASCII tail stays as it is.
  r.set_model_no("  \xD6\xD0\xCE\xC4-X1 ");
  ASSERT_TRUE(process(registration(r)).ok());
  ASSERT_EQ(registrar.CallCount(), 1u);
  EXPECT_EQ(registrar.Calls()[0].ModelNo, "中文-X1");
}

TEST_F(ProcessorTest, SlotRefusalForGood) {
  // 409 is a final answer, so it becomes a reply and Process succeeds. Compare 429 and 503 below,
  // which are returned as errors to retry.
  registrar.Queue(slot::MakeHTTPError(409, "exists"));
  ASSERT_TRUE(process(registration(goodRegister())).ok());
  Reply r = onlyReply();
  EXPECT_EQ(r.resp.status(), v1::ERR_PARAM);
  EXPECT_EQ(r.resp.message(), "slot HTTP 409: exists");
  auto s = metrics->Snapshot();
  EXPECT_EQ(s.RegisterError, 1u);
  EXPECT_EQ(s.RegisterOK, 0u);
  EXPECT_EQ(s.Processed, 1u);
  EXPECT_EQ(state().LastStatus, "ERR_PARAM");

  // The refusal is the stored reply: a repeat is not registered again.
  ASSERT_TRUE(process(registration(goodRegister(), {.seq = 2})).ok());
  EXPECT_EQ(registrar.CallCount(), 1u);
  Reply again = decodeReply(publisher.Delivered().back().Payload);
  EXPECT_EQ(again.resp.message(), "slot HTTP 409: exists");
  EXPECT_EQ(again.env.seq(), 2u);
}

TEST_F(ProcessorTest, SlotErrorTextIsCutForTheDevice) {
  struct Case {
    std::string slotMessage;
    size_t wantBytes;
  };
  // "slot HTTP 422: " is 15 bytes.
  const std::vector<Case> cases = {
      {std::string(185, 'x'), 160},
      {std::string(144, 'x') + "中中", 159},  // 中 spans bytes 160..162
      {std::string(143, 'x') + "中中", 158},  // 中 spans bytes 159..161
  };
  // The frame advances with each row, because a second message with frame 1 would be answered from
  // the stored reply and never meet the queued error.
  uint32_t frame = 1;
  for (const auto& c : cases) {
    registrar.Queue(slot::MakeHTTPError(422, c.slotMessage));
    ASSERT_TRUE(process(registration(goodRegister(), {.frame = frame++})).ok());
    Reply r = decodeReply(publisher.Delivered().back().Payload);
    EXPECT_EQ(r.resp.message().size(), c.wantBytes);
    // The first row has 15 + 185 = 200 bytes and is cut to 160. In the second, 15 + 144 = 159
    // bytes precede a character that would end at 162, so 159 remain; one x fewer leaves 158.
    EXPECT_EQ(r.resp.message(), ("slot HTTP 422: " + c.slotMessage).substr(0, c.wantBytes));
  }
}

TEST_F(ProcessorTest, SlotFailureIsRetriedWithoutReply) {
  // Each call to the registrar takes one queued error in order; the third call below finds none
  // left and succeeds.
  for (int status : {429, 503}) registrar.Queue(slot::MakeHTTPError(status, "busy"));
  std::string msg = registration(goodRegister());
  for (int status : {429, 503}) {
    core::Error err = process(msg);
    EXPECT_EQ(err.message(), "slot HTTP " + std::to_string(status) + ": busy");
    EXPECT_FALSE(IsPermanentError(err));
    // The HTTP error must stay reachable in the chain, so that callers can inspect it by type and
    // not by its text.
    ASSERT_NE(err.Find<slot::HTTPError>(), nullptr);
    EXPECT_EQ(state().LastError, err.message());
  }
  EXPECT_TRUE(publisher.Messages().empty());
  EXPECT_EQ(metrics->Snapshot().Transient, 2u);

  // With no reply on record the retried message registers again.
  ASSERT_TRUE(process(msg).ok());
  EXPECT_EQ(registrar.CallCount(), 3u);
  Reply r = onlyReply();
  EXPECT_EQ(r.resp.status(), v1::OK);
  // The failed attempts sent nothing and used up no downstream number, so the first real reply is
  // still frame 1, seq 1.
  EXPECT_EQ(r.env.frame(), 1u);
  EXPECT_EQ(r.env.seq(), 1u);
  // A success clears the error that the earlier attempts left behind.
  EXPECT_TRUE(state().LastError.empty());
  EXPECT_EQ(state().DuplicateCount, 2u);  // the two repeats of frame 1
}

TEST_F(ProcessorTest, UnpublishedReplyStaysRecorded) {
  // Only the first publication fails; the retry of the message goes through.
  publisher.Queue(core::Error::New("mqtt: not connected"));
  std::string msg = registration(goodRegister());
  core::Error err = process(msg);
  EXPECT_EQ(err.message(), "mqtt: not connected");
  EXPECT_FALSE(IsPermanentError(err));
  auto s = metrics->Snapshot();
  EXPECT_EQ(s.Transient, 1u);
  // The slot had already accepted the registration when publishing failed. The reply is therefore
  // kept on record, and the retry publishes it again without registering a second time.
  EXPECT_EQ(s.RegisterOK, 1u);
  EXPECT_EQ(s.Processed + s.ACKPublished, 0u);
  EXPECT_EQ(state().LastError, "mqtt: not connected");
  EXPECT_EQ(state().ProcessedCount, 0u);

  ASSERT_TRUE(process(msg).ok());
  EXPECT_EQ(registrar.CallCount(), 1u);
  auto attempts = publisher.Messages();
  ASSERT_EQ(attempts.size(), 2u);
  Reply first = decodeReply(attempts[0].Payload);
  Reply second = decodeReply(attempts[1].Payload);
  EXPECT_EQ(first.env.frame(), 1u);
  EXPECT_EQ(first.env.seq(), 1u);
  EXPECT_EQ(second.env.frame(), 1u);
  // The failed attempt had already spent seq 1, so the resend takes seq 2. A number is not reused
  // even if its message was not published.
  EXPECT_EQ(second.env.seq(), 2u);
  EXPECT_EQ(second.resp.status(), v1::OK);
  EXPECT_EQ(state().LastStatus, "OK");
  EXPECT_TRUE(state().LastError.empty());
}

TEST_F(ProcessorTest, PublishTestACK) {
  EXPECT_EQ(proc->PublishTestACK(ctx, kDev, 0, 0, "x").message(), "reply_frame must start at 1");
  EXPECT_EQ(proc->PublishTestACK(ctx, kUnknown, 1, 0, "x").message(), "device is not authorized");
  EXPECT_EQ(proc->PublishTestACK(ctx, kDisabled, 1, 0, "x").message(), "device is not authorized");
  // Refused calls must leave no trace: no device state is created and nothing is published.
  EXPECT_TRUE(metrics->Devices().empty());
  EXPECT_TRUE(publisher.Messages().empty());

  ASSERT_TRUE(process(registration(goodRegister())).ok());
  publisher.Clear();
  ASSERT_TRUE(proc->PublishTestACK(ctx, kDev, 42, 255, "人工应答").ok());
  Reply r = onlyReply();
  // The registration's reply took downstream frame 1, so the hand-made one opens frame 2. Its
  // reply_frame of 42 is simply what the caller passed; no such upstream frame was received.
  EXPECT_EQ(r.env.frame(), 2u);
  EXPECT_EQ(r.env.seq(), 1u);
  EXPECT_EQ(r.resp.reply_frame(), 42u);
  EXPECT_EQ(static_cast<int>(r.resp.status()), 255);
  EXPECT_EQ(r.resp.message(), "人工应答");

  DeviceState st = state();
  // These two values still come from the registration. A hand-made reply counts as a published ACK
  // but not as a processed message.
  EXPECT_EQ(st.LastStatus, "OK");
  EXPECT_EQ(st.ProcessedCount, 1u);
  EXPECT_EQ(st.LastDownstreamFrame, 2u);
  auto s = metrics->Snapshot();
  EXPECT_EQ(s.ACKPublished, 2u);
  EXPECT_EQ(s.Processed, 1u);

  // Not a recorded reply: a repeat of frame 1 still gets the stored OK reply.
  ASSERT_TRUE(process(registration(goodRegister(), {.seq = 2})).ok());
  Reply again = decodeReply(publisher.Delivered().back().Payload);
  EXPECT_EQ(again.resp.reply_frame(), 1u);
  EXPECT_EQ(again.resp.status(), v1::OK);
  // A resend continues the latest downstream frame, here the one opened by the hand-made reply,
  // and only advances its seq. It does not go back to frame 1, where the stored reply was first
  // sent.
  EXPECT_EQ(again.env.frame(), 2u);
  EXPECT_EQ(again.env.seq(), 2u);

  // A failed publication is returned as it is and not counted.
  publisher.Queue(core::Error::New("mqtt: not connected"));
  EXPECT_EQ(proc->PublishTestACK(ctx, kDev, 1, 2, "").message(), "mqtt: not connected");
  // Three ACKs so far: the registration's reply, the hand-made one and the resend.
  EXPECT_EQ(metrics->Snapshot().ACKPublished, 3u);
  EXPECT_EQ(metrics->Snapshot().Transient, 0u);
  EXPECT_TRUE(state().LastError.empty());
}

TEST_F(ProcessorTest, WaitForDeviceLockEndsWithContext) {
  // entered reports that the first message is inside the registrar and so holds the device's lock;
  // release lets it finish.
  std::promise<void> entered, release;
  auto releaseFuture = release.get_future().share();
  // A promise can be set only once, so a second call to the registrar would throw. That fits the
  // test, as neither waiting caller may get this far.
  registrar.SetHook([&](const core::Context&, const slot::RegisterInput&) {
    entered.set_value();
    releaseFuture.wait();
    return core::Error{};
  });
  auto first = std::async(std::launch::async, [&] { return process(registration(goodRegister())); });
  entered.get_future().wait();

  // The same device's next frame waits for the lock and gives up with its context.
  auto [short_ctx, cancel] = core::WithTimeout(ctx, std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  core::Error err = proc->Process(short_ctx, wire::UpstreamTopic(kDev), registration(goodRegister(), {.frame = 2}));
  // The wait should end after about 50 ms. One that ignored its context would hang here, because
  // release is set only further down.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(core::IsContextError(err)) << err.message();
  EXPECT_FALSE(IsPermanentError(err));
  cancel();

  // The hand-made reply likewise.
  auto [ctx2, cancel2] = core::WithCancel(ctx);
  // The task captures its own copy of the context.
  auto ack = std::async(std::launch::async, [&, c = ctx2] { return proc->PublishTestACK(c, kDev, 1, 0, ""); });
  // Gives the task time to start waiting, so that the cancellation interrupts a wait instead of
  // coming before it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel2();
  EXPECT_TRUE(core::IsContextError(ack.get()));

  // Must come before first.get(), which would otherwise wait forever for the blocked registrar.
  release.set_value();
  EXPECT_TRUE(first.get().ok());
  EXPECT_EQ(state().LastUpstreamFrame, 1u);  // frame 2 was never judged
}

TEST_F(ProcessorTest, ManyDevicesFromManyThreads) {
  constexpr uint32_t kDevices = 64;
  constexpr uint32_t kThreads = 8;
  constexpr uint32_t kFrames = 12;
  iotauth::Snapshot snap;
  // Ids run from 0x1001 to 0x1040. They all share one key, which lets decodeReply open any reply
  // below with its default key.
  for (uint32_t i = 1; i <= kDevices; ++i) snap.Devices.push_back(device(0x1000 + i, kKeyHex));
  iotauth::Cache big;
  ASSERT_TRUE(big.Replace(std::move(snap)).ok());
  auto m = NewMetrics();
  auto p = NewProcessor(big, registrar, publisher, *m, kIV);
  registrar.SetDefault({});

  // Each thread owns some devices, as a Kafka partition does, and sends each
  // frame, a repeat of it, then the next frame; a console thread meanwhile
  // sends hand-made replies to the same devices.
  std::atomic<bool> stop{false};
  std::thread console([&] {
    for (uint32_t n = 0; !stop.load(); ++n) {
      // Status 2 sets these replies apart from the OK answers to registrations, which are filtered
      // out for the order check below.
      EXPECT_TRUE(p->PublishTestACK(ctx, 0x1000 + n % kDevices + 1, 1, 2, "t").ok());
    }
  });
  std::vector<std::thread> workers;
  for (uint32_t t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (uint32_t f = 1; f <= kFrames; ++f) {
        // Thread 0 takes 0x1001, 0x1009 and so on up to 0x1039, and thread t starts t ids later.
        // Each gets 8 of the 64 devices and no device has two workers; sharing one would break the
        // frame order that the checks rely on.
        for (uint32_t id = 0x1001 + t; id <= 0x1000 + kDevices; id += kThreads) {
          std::string msg = registration(goodRegister(), {.deviceID = id, .frame = f});
          EXPECT_TRUE(p->Process(ctx, wire::UpstreamTopic(id), msg).ok());
          EXPECT_TRUE(p->Process(ctx, wire::UpstreamTopic(id), msg).ok());
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  // The console stops only after the workers are done, so its replies compete with theirs for the
  // whole run.
  stop = true;
  console.join();

  // Registrations of each device arrived in frame order, once per frame.
  std::map<uint32_t, std::vector<uint32_t>> frames;
  for (const auto& in : registrar.Calls()) frames[in.DeviceID].push_back(in.Frame);
  ASSERT_EQ(frames.size(), kDevices);
  for (const auto& [id, list] : frames) {
    ASSERT_EQ(list.size(), kFrames) << id;
    for (uint32_t i = 0; i < kFrames; ++i) EXPECT_EQ(list[i], i + 1);
  }
  // Every downstream frame/seq pair of a device is used once, and the
  // device's replies to its own frames come in order.
  std::map<uint32_t, std::set<std::pair<uint32_t, uint32_t>>> used;
  std::map<uint32_t, std::vector<uint32_t>> answered;
  size_t total = 0;
  for (const auto& msg : publisher.Delivered()) {
    Reply r = decodeReply(msg.Payload);
    // insert reports false in second if the pair was already there, which would mean that two
    // replies to one device got the same number.
    EXPECT_TRUE(used[r.env.device_id()].insert({r.env.frame(), r.env.seq()}).second);
    if (r.resp.status() == v1::OK) answered[r.env.device_id()].push_back(r.resp.reply_frame());
    ++total;
  }
  for (const auto& [id, list] : answered) {
    // Twelve frames, each answered once directly and once from the stored reply, make 24 OK
    // replies.
    ASSERT_EQ(list.size(), 2 * kFrames);
    // i / 2 + 1 gives 1, 1, 2, 2 and so on up to 12, 12.
    for (uint32_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i], i / 2 + 1);
  }
  auto s = m->Snapshot();
  EXPECT_EQ(s.KafkaReceived, 2u * kDevices * kFrames);
  EXPECT_EQ(s.Processed, 2u * kDevices * kFrames);
  EXPECT_EQ(s.RegisterOK, kDevices * kFrames);
  // The number of console replies depends on timing, so the expected value is counted from the
  // deliveries and not computed.
  EXPECT_EQ(s.ACKPublished, total);
  EXPECT_EQ(s.Devices, kDevices);
  for (const auto& d : m->Devices()) {
    EXPECT_EQ(d.LastUpstreamFrame, kFrames);
    // Each of the 12 frames is repeated once, and a repeat answered from the stored reply counts
    // twice, giving 24.
    EXPECT_EQ(d.DuplicateCount, 2u * kFrames);
    EXPECT_EQ(d.ProcessedCount, 2u * kFrames);
    // Hand-made replies use downstream numbers only, so they leave no gaps in the upstream count.
    EXPECT_EQ(d.PacketLossCount, 0u);
  }
}

}  // namespace
}  // namespace upstream

namespace upstream {

namespace {

// A fault in the server's own code, as opposed to an outage of a peer.
class ThrowingRegistrar final : public slot::Registrar {
 public:
  // Throws where a registrar would normally return an error, so the exception has to be caught
  // inside Process.
  core::Error Register(const core::Context&, const slot::RegisterInput&) override { throw std::runtime_error("boom"); }
};

TEST_F(ProcessorTest, ExceptionIsAnInternalFaultNotAnOutage) {
  ThrowingRegistrar throwing;
  auto faulty = NewProcessor(cache, throwing, publisher, *metrics, kIV);
  // The exception's text ends up in the returned error, so the caller handles an ordinary result
  // and nothing is thrown at it.
  core::Error err = faulty->Process(ctx, wire::UpstreamTopic(kDev), registration(goodRegister()));
  EXPECT_EQ(err.message(), "internal error: boom");
  EXPECT_TRUE(IsInternalFault(err));
  EXPECT_FALSE(IsPermanentError(err));  // the consumer decides when to give it up
  EXPECT_TRUE(publisher.Messages().empty());
  // A failing peer is no internal fault.
  registrar.Queue(slot::MakeHTTPError(503, "busy"));
  // The faulty attempt left no reply on record, so frame 1 sent again reaches the fixture's
  // registrar and meets the queued 503.
  EXPECT_FALSE(IsInternalFault(process(registration(goodRegister()))));
}

}  // namespace
}  // namespace upstream
