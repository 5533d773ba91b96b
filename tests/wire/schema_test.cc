// Wire facts of the frame schema that the device firmware depends on.
#include <gtest/gtest.h>

#include <string>

#include "core/text.h"
#include "wire/tmx3/v1/tmx3.pb.h"

namespace {

namespace v1 = ::qen::tmx3::v1;
using std::string_literals::operator""s;

std::string Hex(const google::protobuf::MessageLite& m) { return core::HexUpper(m.SerializeAsString()); }

// Every field of Register set once pins all sixteen numbers and wire types.
TEST(SchemaTest, RegisterEncodesEveryFieldInOrder) {
  v1::Register r;
  r.set_iot_type(1);
  r.set_model_no("M");
  r.set_vendor_id(2);
  r.set_product_id(3);
  r.set_version(4);
  r.set_product_string("P");
  r.set_platform(5);
  r.set_uuid("\x01\x02");
  r.set_firmware_ver("f");
  r.set_launcher_ver("l");
  r.set_config_ver(6);
  r.set_ip(0x0A000001);
  r.set_netmask(0xFFFFFF00);
  r.set_gateway(0x0A0000FE);
  r.set_dns(0x08080808);
  r.set_server_ip(0xC0A80001);
  EXPECT_EQ(Hex(r),
            "0801"
            "12014D"
            "1802"
            "2003"
            "2804"
            "320150"
            "3805"
            "42020102"
            "4A0166"
            "52016C"
            "5806"
            "650100000A"
            "6D00FFFFFF"
            "75FE00000A"
            "7D08080808"
            "85010100A8C0");  // server_ip: two-byte key, little-endian value
}

TEST(SchemaTest, EnvelopeAndCommandsEncode) {
  v1::Envelope e;
  e.set_protocol(1);
  e.set_device_id(10);
  e.set_frame(3);
  e.set_timestamp(300);
  e.set_ttl(7);
  e.set_seq(2);
  e.set_encrypted_request("r");
  EXPECT_EQ(Hex(e), "0801100A180320AC02280730023A0172");
  e.set_encrypted_response("s");  // replaces the other member of content
  EXPECT_EQ(Hex(e), "0801100A180320AC0228073002420173");

  v1::Request req;
  req.mutable_register_()->set_iot_type(1);
  EXPECT_EQ(Hex(req), "0A020801");

  v1::Response resp;
  auto* rr = resp.mutable_register_resp();
  rr->set_reply_frame(1);
  rr->set_status(v1::ERR_PARAM);
  rr->set_message("x");
  EXPECT_EQ(Hex(resp), "0A07080110011A0178");
}

TEST(SchemaTest, ImplicitPresenceLeavesZeroFieldsOut) {
  v1::Envelope reply;
  reply.set_protocol(1);
  reply.set_device_id(10);
  reply.set_frame(3);
  reply.set_seq(1);
  reply.set_ttl(0);
  reply.set_encrypted_response("x");
  EXPECT_EQ(Hex(reply), "0801100A18033001420178");  // no field 5 (key 0x28)
  v1::Envelope back;
  ASSERT_TRUE(back.ParseFromString(reply.SerializeAsString()));
  EXPECT_EQ(back.ttl(), 0u);

  v1::RegisterResp ok;
  ok.set_reply_frame(5);
  ok.set_status(v1::OK);
  EXPECT_EQ(Hex(ok), "0805");  // neither status nor message
}

TEST(SchemaTest, StatusIsOpenAndNumbersAreFixed) {
  struct Case {
    v1::Status status;
    int number;
    const char* name;
  };
  for (const Case& c : {Case{v1::OK, 0, "OK"}, Case{v1::ERR_PARAM, 1, "ERR_PARAM"},
                        Case{v1::ERR_NOT_READY, 2, "ERR_NOT_READY"}, Case{v1::ERR_UNSUPPORTED, 7, "ERR_UNSUPPORTED"},
                        Case{v1::ERR_TIME_EXPIRED, 8, "ERR_TIME_EXPIRED"}, Case{v1::ERR_UNKNOWN, 255, "ERR_UNKNOWN"}}) {
    EXPECT_EQ(static_cast<int>(c.status), c.number) << c.name;
    EXPECT_EQ(v1::Status_Name(c.status), c.name);
  }

  v1::RegisterResp r;
  r.set_status(v1::ERR_UNKNOWN);
  EXPECT_EQ(Hex(r), "10FF01");

  // A number without a name travels unchanged.
  ASSERT_TRUE(r.ParseFromString("\x10\x2A"s));
  EXPECT_EQ(static_cast<int>(r.status()), 42);
}

TEST(SchemaTest, DecodingRules) {
  v1::Envelope e;
  // No content at all: decodes, content unset.
  ASSERT_TRUE(e.ParseFromString("\x08\x01\x18\x03"s));
  EXPECT_EQ(e.content_case(), v1::Envelope::CONTENT_NOT_SET);

  // Field 8 then field 7: the later one-of member wins.
  ASSERT_TRUE(
      e.ParseFromString("\x42\x01"
                        "a"
                        "\x3A\x01"
                        "b"s));
  EXPECT_EQ(e.content_case(), v1::Envelope::kEncryptedRequest);
  EXPECT_EQ(e.encrypted_request(), "b");

  // A repeated singular field: the last occurrence wins; any order is accepted.
  ASSERT_TRUE(e.ParseFromString("\x18\x05\x08\x01\x08\x02"s));
  EXPECT_EQ(e.protocol(), 2u);
  EXPECT_EQ(e.frame(), 5u);

  // Unknown fields (100 as varint, 101 as bytes) are skipped.
  ASSERT_TRUE(e.ParseFromString("\xA0\x06\x01\x08\x01\xAA\x06\x02zz"s));
  EXPECT_EQ(e.protocol(), 1u);
  v1::Request req;
  ASSERT_TRUE(req.ParseFromString("\xA0\x06\x01"s));
  EXPECT_EQ(req.cmd_case(), v1::Request::CMD_NOT_SET);

  // Bytes fields take any bytes, GBK included.
  v1::Register r;
  ASSERT_TRUE(r.ParseFromString("\x12\x02\xC4\xA3"s));
  EXPECT_EQ(r.model_no(), "\xC4\xA3");
}

TEST(SchemaTest, MalformedInputFailsTheWholeDecode) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"firmware_ver 0xFF", "\x4A\x01\xFF"s},
      {"launcher_ver truncated UTF-8", "\x52\x02\xE4\xB8"s},
      {"length past the end",
       "\x12\x05"
       "ab"s},
      {"truncated varint", "\x08\x80"s},
      {"overlong varint", "\x08\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"s},
      {"truncated fixed32", "\x85\x01\x01\x02"s},
  };
  for (const Case& c : cases) {
    v1::Register r;
    EXPECT_FALSE(r.ParseFromString(c.bytes)) << c.name;
  }
  // Invalid UTF-8 deep inside a Request fails the Request, and in a reply the RegisterResp.
  v1::Request req;
  EXPECT_FALSE(req.ParseFromString("\x0A\x03\x4A\x01\xFF"s));
  v1::RegisterResp rr;
  EXPECT_FALSE(rr.ParseFromString("\x1A\x01\xFF"s));
}

}  // namespace
