/*
 * Checks topic parsing, key decoding, content encryption and whole frames against fixed tables and
 * known cipher output. The cipher tests rest on one identity: encrypted content is Base64 text XOR
 * an AES-128 counter-mode key stream. KeyStream therefore recovers the stream by encrypting zero
 * bytes, and Seal uses it to encrypt text that EncryptContent would not produce. The frame tests
 * build on that, wrapping encrypted messages in envelopes and checking at which stage decoding
 * stops and what is still handed back. The shared key and zero IV are constants, so no test
 * depends on another.
 */
#include "wire/codec.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "support/frames.h"

namespace {

using wire::IV;
using wire::Key;
using std::string_literals::operator""s;

// Takes two digits per byte, so "2b7e" gives 0x2B 0x7E. The bound i + 1 < size drops an odd last
// digit, and std::stoi throws if a pair does not start with a number.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The hex text must hold at most 2 * N digits, since the copy writes every decoded byte into the
// fixed array. Shorter text leaves the tail zero.
template <size_t N>
std::array<uint8_t, N> ArrayFromHex(std::string_view hex) {
  std::string b = FromHex(hex);
  std::array<uint8_t, N> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// The result has the length of a, and b must be at least that long because its bytes are read
// without a bound check.
std::string Xor(std::string_view a, std::string_view b) {
  std::string out(a);
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= b[i];
  return out;
}

const IV kZeroIV{};
// Also the expected value in KeyTest, where the same digits must decode to these bytes.
const Key kKey = ArrayFromHex<16>("00112233445566778899AABBCCDDEEFF");

// The first n bytes of the key stream under key and iv. Zero bytes encode as
// "AAAA" per 3 bytes, so the key stream is the content XOR that text.
std::string KeyStream(const Key& key, const IV& iv, size_t n) {
  // Rounds up to whole groups of 4 characters, then encrypts 3 zero bytes per group so that no '='
  // padding disturbs the known text. For n = 5 that is 2 groups, 6 zero bytes and 8 characters, of
  // which the first 5 are kept.
  size_t groups = (n + 3) / 4;
  auto enc = wire::EncryptContent(key, std::string(groups * 3, '\0'), iv);
  EXPECT_TRUE(enc.has_value());
  return Xor(enc->substr(0, n), std::string(n, 'A'));
}

// Encrypts arbitrary text the way a device would encrypt its Base64 text.
std::string Seal(const Key& key, const IV& iv, std::string_view text) {
  // Decryption XORs the same stream again and so sees exactly this text, malformed Base64
  // included. Key and IV must match those later given to DecryptContent.
  return Xor(text, KeyStream(key, iv, text.size()));
}

// --- topics -----------------------------------------------------------------

TEST(TopicTest, Parse) {
  // Rows that expect an error leave the two numbers at 0, as they are compared only after a
  // successful parse.
  struct Case {
    std::string topic;
    std::string error;  // empty: parses
    uint16_t iotType = 0;
    uint32_t deviceID = 0;
  };
  // Some rows pin the order of the checks. "0000000a/sideways" breaks both the uppercase rule and
  // the direction rule and must report the invalid topic, so the overall shape is judged first.
  // "0000000G" has the right width and no lowercase letter, so it gets as far as the number and
  // fails there. 00000000 and FFFFFFFF are both refused as device IDs, while FFFFFFFE is the
  // largest accepted.
  const Case cases[] = {
      {"iot/0001/0000000A/upstream", "", 1, 10},
      {"iot/0002/0000000A/downstream", "", 2, 10},
      {"iot/FFFF/FFFFFFFE/upstream", "", 0xFFFF, 0xFFFFFFFE},
      {"iot/0001/0000000a/upstream", "topic identifiers must use fixed-width uppercase hexadecimal"},
      {"iot/001/0000000A/upstream", "topic identifiers must use fixed-width uppercase hexadecimal"},
      {"iot/0001/000000A/upstream", "topic identifiers must use fixed-width uppercase hexadecimal"},
      {"iot/0001/0000000A0/upstream", "topic identifiers must use fixed-width uppercase hexadecimal"},
      {"iot/0001/0000000a/sideways", R"(invalid MQTT topic "iot/0001/0000000a/sideways")"},
      {"/iot/0001/0000000A/upstream", R"(invalid MQTT topic "/iot/0001/0000000A/upstream")"},
      {"iot/0001/0000000A/upstream/", R"(invalid MQTT topic "iot/0001/0000000A/upstream/")"},
      {"iot/0001//0000000A/upstream", R"(invalid MQTT topic "iot/0001//0000000A/upstream")"},
      {"IOT/0001/0000000A/upstream", R"(invalid MQTT topic "IOT/0001/0000000A/upstream")"},
      {"iot/0001/0000000A/Upstream", R"(invalid MQTT topic "iot/0001/0000000A/Upstream")"},
      {"", R"(invalid MQTT topic "")"},
      {"iot/0001/0000000A/up\"stream", R"(invalid MQTT topic "iot/0001/0000000A/up\"stream")"},
      {"iot/00G1/0000000A/upstream", R"(parse IotType: invalid hexadecimal number "00G1")"},
      {"iot/+001/0000000A/upstream", R"(parse IotType: invalid hexadecimal number "+001")"},
      {"iot/-001/0000000A/upstream", R"(parse IotType: invalid hexadecimal number "-001")"},
      {"iot/ 001/0000000A/upstream", R"(parse IotType: invalid hexadecimal number " 001")"},
      {"iot/0001/00000000/upstream", "invalid DeviceID"},
      {"iot/0001/FFFFFFFF/upstream", "invalid DeviceID"},
      {"iot/0001/0000000G/upstream", "invalid DeviceID"},
      {"iot/0001/0X00000A/upstream", "invalid DeviceID"},
      {"iot/0001/-000000A/upstream", "invalid DeviceID"},
  };
  for (const Case& c : cases) {
    auto t = wire::ParseTopic(c.topic);
    if (c.error.empty()) {
      ASSERT_TRUE(t.has_value()) << c.topic << ": " << t.error().message();
      EXPECT_EQ(t->IotType, c.iotType) << c.topic;
      EXPECT_EQ(t->DeviceID, c.deviceID) << c.topic;
      // The expected direction is whatever follows the last slash, so the table needs no column
      // for it.
      EXPECT_EQ(t->Direction, c.topic.substr(c.topic.rfind('/') + 1));
    } else {
      ASSERT_FALSE(t.has_value()) << c.topic;
      EXPECT_EQ(t.error().message(), c.error) << c.topic;
    }
  }
  // "invalid DeviceID" carries no cause; "parse IotType" keeps its cause.
  EXPECT_TRUE(wire::ParseTopic("iot/0001/0000000G/upstream").error().cause().ok());
  EXPECT_FALSE(wire::ParseTopic("iot/00G1/0000000A/upstream").error().cause().ok());
}

// The builders must pad to eight uppercase digits, as 1 becomes 00000001, or ParseTopic would
// refuse their output. 0xFEDCBA98 has its top bit set, which catches any detour through a signed
// 32-bit number.
TEST(TopicTest, BuildAndParseBack) {
  EXPECT_EQ(wire::UpstreamTopic(0x00AB12CD), "iot/0001/00AB12CD/upstream");
  EXPECT_EQ(wire::DownstreamTopic(1), "iot/0001/00000001/downstream");
  auto t = wire::ParseTopic(wire::DownstreamTopic(0xFEDCBA98));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->IotType, wire::kIotType);
  EXPECT_EQ(t->DeviceID, 0xFEDCBA98u);
  EXPECT_EQ(t->Direction, wire::kDownstream);
}

// --- keys -------------------------------------------------------------------

TEST(KeyTest, Decode) {
  // Which message appears depends on the order of checks. A wrong length or a lowercase letter
  // gives kLength; 32 characters without lowercase that are not all hex digits give kBytes. Hence
  // "0x..." fails with the first and "0X..." with the second.
  constexpr const char* kLength = "key must be 32 uppercase hexadecimal characters";
  constexpr const char* kBytes = "key must decode to 16 bytes";
  struct Case {
    std::string text;
    const char* error;  // nullptr: decodes
  };
  // The last row needs the s suffix: 30 digits, a NUL and 'F' make 32 characters. As a plain
  // literal it would end at the NUL, be 30 long and fail with kLength instead.
  const Case cases[] = {
      {"00112233445566778899AABBCCDDEEFF", nullptr},
      {"00112233445566778899aabbccddeeff", kLength},
      {"00112233445566778899AABBCCDDEEF", kLength},
      {"00112233445566778899AABBCCDDEEFF0", kLength},
      {"", kLength},
      {"00112233445566778899AABBCCDDEEFZ", kBytes},
      {"0011223344556677 899AABBCCDDEEFF", kBytes},
      {"0x112233445566778899AABBCCDDEEFF", kLength},
      {"0X112233445566778899AABBCCDDEEFF", kBytes},
      {"00112233445566778899AABBCCDDEE:F", kBytes},
      {"00112233445566778899AABBCCDDEE\0F"s, kBytes},
  };
  for (const Case& c : cases) {
    auto k = wire::DecodeKey(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(k.has_value()) << c.text;
      EXPECT_EQ(*k, kKey);
    } else {
      ASSERT_FALSE(k.has_value()) << c.text;
      EXPECT_EQ(k.error().message(), c.error) << c.text;
    }
  }
}

// --- content cipher ---------------------------------------------------------

// NIST SP 800-38A F.5.1, CTR-AES128.Encrypt: the key stream is plaintext XOR
// ciphertext; the content must be exactly the Base64 text XOR that stream.
TEST(ContentTest, CounterModeKnownAnswer) {
  const Key key = ArrayFromHex<16>("2b7e151628aed2a6abf7158809cf4f3c");
  const IV iv = ArrayFromHex<16>("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const std::string plain = FromHex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
      "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
  const std::string cipher = FromHex(
      "874d6191b620e3261bef6864990db6ce9806f66b7970fdff8617187bb9fffdff"
      "5ae4df3edbd5d35e5b4f09020db03eab1e031dda2fbe03d1792170a0f3009cee");
  // The published pair serves only to derive 64 bytes of key stream, which is four AES blocks.
  const std::string stream = Xor(plain, cipher);

  // 48 bytes make 64 Base64 characters without padding, so the text covers the whole known stream
  // and all four counter values are checked.
  const std::string message = "The quick brown fox jumps over the lazy dog 0123";  // 48 bytes
  const std::string text = "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZyAwMTIz";
  auto enc = wire::EncryptContent(key, message, iv);
  ASSERT_TRUE(enc.has_value());
  // Compared as hex because the encrypted bytes are arbitrary and would not print readably on a
  // mismatch.
  EXPECT_EQ(core::HexUpper(*enc), core::HexUpper(Xor(text, stream)));

  auto dec = wire::DecryptContent(key, *enc, iv);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(*dec, message);
}

// The counter block is one 128-bit big-endian number: carries cross the 32-
// and 64-bit boundaries and ff..ff wraps to 00..00. Expected blocks are
// AES-128(key 2b7e..3c) of the next counter value.
TEST(ContentTest, CounterCarriesAcrossAll128Bits) {
  const Key key = ArrayFromHex<16>("2b7e151628aed2a6abf7158809cf4f3c");
  struct Case {
    const char* iv;
    const char* secondBlock;
  };
  const Case cases[] = {
      {"ffffffffffffffffffffffffffffffff", "7df76b0c1ab899b33e42f047b91b546f"},  // AES(00..00)
      {"000000000000000000000000ffffffff", "6791ab9e2faeedef478d0e7c254011ae"},  // AES(0..01 00000000)
      {"0000000000000000ffffffffffffffff", "dc0a3bc38609c26f6f2a63a39cf7ee93"},  // AES(0..01 0..0)
  };
  for (const Case& c : cases) {
    // 32 bytes span two blocks: the first comes from the IV itself, the second from IV + 1. Only
    // the second, from offset 16, shows whether the carry went through.
    std::string stream = KeyStream(key, ArrayFromHex<16>(c.iv), 32);
    EXPECT_EQ(core::HexUpper(stream.substr(16)), core::HexUpper(FromHex(c.secondBlock))) << c.iv;
  }
  // The first block must be the encryption of the unchanged IV, so the counter is incremented
  // after a block is used and not before.
  std::string first = KeyStream(key, ArrayFromHex<16>("ffffffffffffffffffffffffffffffff"), 16);
  EXPECT_EQ(core::HexUpper(first), core::HexUpper(FromHex("8af2860142f786f409307c1a3f7eaaac")));
}

TEST(ContentTest, LengthsAndFreshStreams) {
  // The lengths cover empty input, each remainder modulo 3 and sizes spanning many blocks. Base64
  // rounds up to groups of 3, so 47 and 48 bytes both give 64 characters, and 0 gives 0.
  for (size_t n : {0u, 1u, 2u, 3u, 10u, 47u, 48u, 1600u, 5000u}) {
    std::string plain(n, '\x5A');
    auto enc = wire::EncryptContent(kKey, plain, kZeroIV);
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(enc->size(), (n + 2) / 3 * 4) << n;
    auto dec = wire::DecryptContent(kKey, *enc, kZeroIV);
    ASSERT_TRUE(dec.has_value()) << n << ": " << dec.error().message();
    EXPECT_EQ(*dec, plain);
  }
  // A figure worked out by hand beside the formula above: 10 bytes need 4 groups, hence 16
  // characters.
  EXPECT_EQ(wire::EncryptContent(kKey, "0123456789", kZeroIV)->size(), 16u);
  // Every call starts again from the IV: equal input, equal output.
  EXPECT_EQ(*wire::EncryptContent(kKey, "same", kZeroIV), *wire::EncryptContent(kKey, "same", kZeroIV));
  // The IV is honoured.
  IV other{};
  // "same" encodes to 8 characters, which lie within the first block, so the changed IV must
  // already alter that block.
  other[15] = 1;
  EXPECT_NE(*wire::EncryptContent(kKey, "same", kZeroIV), *wire::EncryptContent(kKey, "same", other));
}

TEST(ContentTest, KeyMustBe16Bytes) {
  // One byte too short and one too long. Vectors are used because a Key has its size fixed at 16
  // by its type.
  const std::vector<uint8_t> shortKey(15), longKey(17);
  for (const auto* k : {&shortKey, &longKey}) {
    auto enc = wire::EncryptContent(*k, "x", kZeroIV);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().message(), "AES-128 key must be 16 bytes");
    // Empty content decrypts to empty text under a valid key, so an error here shows that the key
    // is checked even when there is nothing to decrypt.
    auto dec = wire::DecryptContent(*k, "", kZeroIV);
    ASSERT_FALSE(dec.has_value());
    EXPECT_EQ(dec.error().message(), "AES-128 key must be 16 bytes");
  }
}

// What the decrypted text may look like: strict padded Base64, CR/LF skipped.
TEST(ContentTest, DecryptedTextMustBeStrictBase64) {
  struct Case {
    std::string text;
    bool ok;
    std::string plain;
  };
  // In "QUJ=" the J is 001001: its top four bits complete the 'B' and the last two, 01, are
  // dropped, so it decodes like "QUI=". Line breaks are skipped even between two padding signs,
  // but a space or tab is not, and no data may follow the padding. "QUJ\0" needs the s suffix so
  // that the NUL counts as a fourth character; without it the row would merely repeat the
  // wrong-length case.
  const Case cases[] = {
      {"", true, ""},
      {"QUJD", true, "ABC"},
      {"QUI=", true, "AB"},
      {"QQ==", true, "A"},
      {"QUJ=", true, "AB"},  // unused low bits need not be zero
      {"QUJD\r\nQUJD", true, "ABCABC"},
      {"QUJD\n", true, "ABC"},
      {"\r\nQQ==", true, "A"},
      {"QQ=\r\n=", true, "A"},
      {"+/+/", true, "\xFB\xFF\xBF"},
      {"QUI", false, ""},
      {"QQ=", false, ""},
      {"QQ", false, ""},
      {"QUJD=", false, ""},
      {"QUI=QUJD", false, ""},
      {"QQ==QQ==", false, ""},
      {"QU JD", false, ""},
      {"QUJD\t", false, ""},
      {"-_-_", false, ""},
      {"QUJ\0"s, false, ""},
      {"====", false, ""},
  };
  for (const Case& c : cases) {
    auto dec = wire::DecryptContent(kKey, Seal(kKey, kZeroIV, c.text), kZeroIV);
    if (c.ok) {
      ASSERT_TRUE(dec.has_value()) << core::Quote(c.text) << ": " << dec.error().message();
      EXPECT_EQ(*dec, c.plain) << core::Quote(c.text);
    } else {
      ASSERT_FALSE(dec.has_value()) << core::Quote(c.text);
      EXPECT_TRUE(dec.error().message().starts_with("decode encrypted content Base64: ")) << dec.error().message();
      // The message has a fixed prefix, and the underlying Base64 error must stay reachable as the
      // cause.
      EXPECT_FALSE(dec.error().cause().ok());
    }
  }
  // Content made with another key does not decrypt to Base64.
  Key otherKey = kKey;
  // Counter mode yields some bytes under any key, so one flipped key bit shows up only when the
  // result is read as Base64. All inputs are fixed, so the outcome is the same on each run.
  otherKey[0] ^= 1;
  auto enc = wire::EncryptContent(otherKey, "a serialized request of some length", kZeroIV);
  auto dec = wire::DecryptContent(kKey, *enc, kZeroIV);
  ASSERT_FALSE(dec.has_value());
  EXPECT_TRUE(dec.error().message().starts_with("decode encrypted content Base64: "));
}

// --- frames -----------------------------------------------------------------

wire::tmx3v1::Request SampleRequest() {
  wire::tmx3v1::Request req;
  auto* r = req.mutable_register_();
  r->set_iot_type(1);
  // These bytes are not valid UTF-8, so the round trip also shows that model_no is carried as raw
  // bytes, unlike firmware_ver, which must be valid UTF-8 to decode.
  r->set_model_no("\xC4\xA3\xD0\xCD-1");  // GBK
  r->set_vendor_id(0x1234);
  r->set_product_id(0x5678);
  r->set_version(3);
  r->set_product_string("TMX3");
  r->set_platform(2);
  // The s suffix keeps the leading zero byte; a plain literal would be read as an empty string.
  r->set_uuid("\x00\x01\xFE\xFF"s);
  r->set_firmware_ver("1.2.3");
  r->set_launcher_ver("4.5");
  r->set_config_ver(9);
  r->set_ip(0x0A000001);
  r->set_server_ip(0xC0A80001);
  return req;
}

// Sealed under the zero IV, so whoever decodes this payload must pass kZeroIV as well.
std::string UpstreamPayload(const wire::tmx3v1::Request& req, const Key& key) {
  return testsupport::RequestFrame{.deviceID = 0x00AB12CD, .frame = 7, .timestamp = 1700000000123}.Sealed(req, key,
                                                                                                          kZeroIV);
}

TEST(FrameTest, RequestRoundTrip) {
  const Key key = *wire::DecodeKey("2B7E151628AED2A6ABF7158809CF4F3C");
  const IV iv = ArrayFromHex<16>("000102030405060708090A0B0C0D0E0F");
  const auto req = SampleRequest();

  // The content is encrypted here and not through UpstreamPayload, because this test needs an IV
  // other than zero.
  const auto env = testsupport::RequestFrame{.deviceID = 0x00AB12CD, .frame = 7, .seq = 2}.Envelope(
      *wire::EncryptContent(key, req.SerializeAsString(), iv));

  auto got = wire::DecodeRequest(env.SerializeAsString(), key, iv);
  ASSERT_TRUE(got.Err.ok()) << got.Err.message();
  ASSERT_TRUE(got.Envelope && got.Request);
  // The returned envelope equals the one sent, encrypted content included; the decrypted message
  // is handed back separately.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got.Envelope, env));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*got.Request, req));

  // A different IV is a different stream: the frame no longer decrypts.
  auto wrongIV = wire::DecodeRequest(env.SerializeAsString(), key, kZeroIV);
  EXPECT_FALSE(wrongIV.Err.ok());
}

TEST(FrameTest, DecodeRequestFailures) {
  namespace v1 = wire::tmx3v1;
  // Each envelope starts from the same header with frame 7, and the callback sets only the
  // content. The frame number is what later proves that the envelope handed back is the one
  // decoded.
  auto envelopeWith = [](auto set) {
    v1::Envelope env = testsupport::RequestFrame{.frame = 7, .seq = 0}.Header();
    set(env);
    return env.SerializeAsString();
  };
  struct Case {
    const char* name;
    std::string payload;
    std::string errorPrefix;
    bool envelope;  // decoded envelope handed back
  };
  // The rows follow the decoding stages: envelope, presence of content, Base64, then Request. In
  // the first, 0x3A announces field 7 with 5 bytes but only 2 follow; its literal is split because
  // "\x05ab" would be read as a single hex escape. The second holds a varint of 11 bytes, where 10
  // is the limit. An encrypted_request that is set but empty counts as missing. The three
  // unencrypted bytes cannot form a Base64 group of four.
  const Case cases[] = {
      {"truncated envelope",
       "\x08\x01\x3A\x05"
       "ab"s,
       "decode Envelope: ", false},
      {"malformed varint", "\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"s, "decode Envelope: ", false},
      {"no content", envelopeWith([](v1::Envelope&) {}), "Envelope does not contain encrypted_request", true},
      {"empty encrypted_request", envelopeWith([](v1::Envelope& e) { e.set_encrypted_request(""); }),
       "Envelope does not contain encrypted_request", true},
      {"encrypted_response instead",
       envelopeWith([](v1::Envelope& e) { e.set_encrypted_response(*wire::EncryptContent(kKey, "x", kZeroIV)); }),
       "Envelope does not contain encrypted_request", true},
      {"not Base64 after decryption", envelopeWith([](v1::Envelope& e) { e.set_encrypted_request("\x01\x02\x03"); }),
       "decode encrypted content Base64: ", true},
      {"not a Request",
       envelopeWith([](v1::Envelope& e) { e.set_encrypted_request(*wire::EncryptContent(kKey, "\xFF\xFF", kZeroIV)); }),
       "decode Request: ", true},
      {"invalid UTF-8 in firmware_ver", envelopeWith([](v1::Envelope& e) {
         // 0A 03 opens field 1 with 3 bytes; inside it 4A 01 FF is field 9 holding the single byte
         // FF, which never occurs in UTF-8.
         e.set_encrypted_request(*wire::EncryptContent(kKey, "\x0A\x03\x4A\x01\xFF"s, kZeroIV));
       }),
       "decode Request: ", true},
  };
  for (const Case& c : cases) {
    auto got = wire::DecodeRequest(c.payload, kKey, kZeroIV);
    ASSERT_FALSE(got.Err.ok()) << c.name;
    EXPECT_TRUE(got.Err.message().starts_with(c.errorPrefix)) << c.name << ": " << got.Err.message();
    // Once the envelope itself has parsed, later failures still return it together with the error.
    EXPECT_EQ(got.Envelope.has_value(), c.envelope) << c.name;
    if (got.Envelope) {
      EXPECT_EQ(got.Envelope->frame(), 7u) << c.name;
    }
    EXPECT_FALSE(got.Request.has_value()) << c.name;
  }

  // A Request of unknown fields only is no decode error; it simply has no command.
  auto unknownOnly =
      wire::DecodeRequest(envelopeWith([](v1::Envelope& e) {
                            // A0 06 is the varint 800, which is field 100 with wire type 0, and 01
                            // is its value.
                            e.set_encrypted_request(*wire::EncryptContent(kKey, "\xA0\x06\x01"s, kZeroIV));
                          }),
                          kKey, kZeroIV);
  ASSERT_TRUE(unknownOnly.Err.ok()) << unknownOnly.Err.message();
  EXPECT_EQ(unknownOnly.Request->cmd_case(), v1::Request::CMD_NOT_SET);

  // The payload is good and only the key is 8 bytes long. The envelope still comes back, so it is
  // parsed before the key matters.
  auto badKey = wire::DecodeRequest(UpstreamPayload(SampleRequest(), kKey), std::vector<uint8_t>(8), kZeroIV);
  EXPECT_EQ(badKey.Err.message(), "AES-128 key must be 16 bytes");
  EXPECT_TRUE(badKey.Envelope.has_value());
}

TEST(FrameTest, EncodeResponse) {
  namespace v1 = wire::tmx3v1;
  const IV iv = ArrayFromHex<16>("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
  // The envelope goes in holding an encrypted_request, as a received one would, so the test can
  // see the reply take its place.
  v1::Envelope env = testsupport::RequestFrame{.deviceID = 0x00AB12CD, .frame = 9, .timestamp = 1700000000123}.Envelope(
      "stale");  // replaced by the reply
  v1::Response resp;
  auto* rr = resp.mutable_register_resp();
  rr->set_reply_frame(7);
  rr->set_status(v1::ERR_PARAM);
  rr->set_message("注册失败");

  auto payload = wire::EncodeResponse(env, resp, kKey, iv);
  ASSERT_TRUE(payload.has_value()) << payload.error().message();
  // The two contents share a oneof, so setting the response also removes the request.
  EXPECT_EQ(env.content_case(), v1::Envelope::kEncryptedResponse);  // the caller's envelope changed

  v1::Envelope got;
  ASSERT_TRUE(got.ParseFromString(*payload));
  // The payload must be the serialized form of the changed envelope, so caller and receiver hold
  // the same message.
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(got, env));
  EXPECT_EQ(got.ttl(), 0u);
  // The length follows from Base64 alone, as the cipher adds no bytes: a response of 10 bytes
  // would give 16.
  EXPECT_EQ(got.encrypted_response().size(), (resp.ByteSizeLong() + 2) / 3 * 4);
  auto plain = wire::DecryptContent(kKey, got.encrypted_response(), iv);
  ASSERT_TRUE(plain.has_value());
  v1::Response back;
  ASSERT_TRUE(back.ParseFromString(*plain));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(back, resp));

  // A reply the device could not decode is refused, and the envelope is left alone.
  v1::Envelope untouched = env;
  rr->set_message("bad \xFF text");
  auto bad = wire::EncodeResponse(untouched, resp, kKey, iv);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("encode Response: ")) << bad.error().message();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(untouched, env));

  // Removes the invalid text, so that the 17-byte key is the only thing left to fail.
  rr->set_message("");
  auto badKey = wire::EncodeResponse(env, resp, std::vector<uint8_t>(16 + 1), iv);
  ASSERT_FALSE(badKey.has_value());
  EXPECT_EQ(badKey.error().message(), "AES-128 key must be 16 bytes");
}

// Many threads at once share nothing mutable.
TEST(FrameTest, ConcurrentUse) {
  const std::string payload = UpstreamPayload(SampleRequest(), kKey);
  std::vector<std::thread> threads;
  // Failures are counted in an atomic and checked once by the main thread, since eight threads
  // write to it at the same time.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    // Capturing by reference is sound because payload is only read and the threads are joined
    // before these locals end.
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto got = wire::DecodeRequest(payload, kKey, kZeroIV);
        if (!got.Err.ok() || got.Request->register_().firmware_ver() != "1.2.3") failures++;
        wire::tmx3v1::Response resp;
        // EncodeResponse rewrites the envelope it is given; this one belongs to the current round,
        // so threads do not touch each other's.
        resp.mutable_register_resp()->set_reply_frame(got.Envelope->frame());
        if (!wire::EncodeResponse(*got.Envelope, resp, kKey, kZeroIV)) failures++;
      }
    });
  }
  // Joining must come before the count is read, or late failures would be missed, and a
  // std::thread destroyed while still joinable ends the program.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
