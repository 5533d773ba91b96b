// The streaming decoder of the slot service's answers held against the
// document decoder it replaced (tests/support/tree_decoder.h): the same
// results for the same bodies, whole or handed over one byte at a time, and
// the few differences that are meant, asserted as such.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slot/codec.h"
#include "support/tree_decoder.h"

namespace {

// What a decode gave, as text: the error, or the version map and every
// device's members that are not zero.
std::string describe(const core::Result<iotauth::Snapshot>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out = "versions:{";
  for (const auto& [k, v] : r->Versions) out += k + "=" + std::to_string(v) + ",";
  out += "} devices:[";
  for (const auto& d : r->Devices) {
    out += "{";
    auto text = [&](const char* name, const std::string& v) {
      if (!v.empty()) out += std::string(name) + "=" + v + ",";
    };
    auto num = [&](const char* name, auto v) {
      if (v != 0) out += std::string(name) + "=" + std::to_string(v) + ",";
    };
    text("identity_id", d.IdentityID);
    num("device_id", d.DeviceID);
    text("device_id_hex", d.DeviceIDHex);
    num("iot_type", d.IotType);
    text("iot_type_hex", d.IotTypeHex);
    text("username", d.Username);
    text("secret_hex", d.SecretHex);
    text("key_hex", d.KeyHex);
    text("lifecycle", d.Lifecycle);
    num("platform", d.Platform);
    text("uuid_hex", d.UUIDHex);
    num("credential_version", d.CredentialVersion);
    if (d.Enabled) out += "enabled,";
    out += "}";
  }
  return out + "]";
}

std::string describe(const core::Result<iotauth::VersionMap>& r) {
  if (!r) return "error: " + r.error().message();
  return describe(core::Result<iotauth::Snapshot>(iotauth::Snapshot{*r, {}}));
}

// The body handed over in pieces of `size` bytes.
slot::BodyPieces inPieces(const std::string& body, size_t size) {
  return [&body, size, at = size_t{0}]() mutable -> std::string_view {
    std::string_view piece = std::string_view(body).substr(at, size);
    at += piece.size();
    return piece;
  };
}

core::Result<iotauth::Snapshot> streamed(const std::string& body, size_t pieceSize) {
  iotauth::DeviceList list;
  auto v = slot::DecodeSnapshot(inPieces(body, pieceSize), list);
  if (!v) return core::Fail(v.error());
  return iotauth::Snapshot{*v, std::move(list.devices)};
}

std::string dev(const std::string& members) { return R"({"data":{"devices":[{)" + members + "}]}}"; }
std::string ver(const std::string& members) { return R"({"data":{"versions":{)" + members + "}}}"; }

const std::string kIn = "json: cannot unmarshal ";

struct Case {
  std::string body;
  // Set where the streaming decoder differs on purpose: its result, as
  // describe() gives it. Unset: the same as the document decoder's.
  std::optional<std::string> want = std::nullopt;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      // Every member of a device, in any letter case, beside unknown ones.
      {R"({"DATA":{"Versions":{"devices":7,"keys":-2},"extra":[1,{"devices":[2]}],"devices":[)"
       R"({"identity_id":"id-1","DEVICE_ID":4294967295,"device_id_hex":"FFFFFFFF","iot_type":65535,)"
       R"("Iot_Type_Hex":"0001","username":"u1","secret_hex":"s","key_hex":"k","lifecycle":"active",)"
       R"("platform":2,"uuid_hex":"AB","credential_version":-9223372036854775808,"enabled":true,)"
       R"("unknown":{"deep":[null,{"username":5}]}},{"username":"u2"}]},"message":"ignored"})"},
      // Nulls leave zero values; a null device is a device of zeros.
      {R"({"data":{"versions":{"gone":null},"devices":[null,{"username":null,"device_id":null,"enabled":null,)"
       R"("credential_version":null,"platform":null}]}})"},
      {"null"},
      {"{}"},
      {R"({"data":null})"},
      {R"({"data":{}})"},
      {R"({"other":{"data":{"devices":[{"username":"not this"}]}}})"},
      {R"({"data":{"versions":null,"devices":null}})"},
      {" \t\r\n{\"data\":{\"devices\":[ {\"username\" : \"a\"} ]}}\n "},
      {"\xEF\xBB\xBF{}"},  // a byte order mark
      // Case variants of one member: the last one wins.
      {dev(R"("username":"a","USERNAME":"b")")},
      {dev(R"("device_id":"x","Device_ID":7)")},
      {dev(R"("device_id":7,"Device_ID":"x")")},
      {dev(R"("username":"a","Username":null)")},
      {dev(R"("enabled":true,"ENABLED":null)")},
      {R"({"data":"x","Data":{"devices":[{"username":"a"}]}})"},
      {R"({"data":{"devices":[]},"DATA":{"devices":[{"username":"b"}]}})"},
      {R"({"data":{"devices":{},"Devices":[{"username":"b"}]}})"},
      {R"({"data":{"devices":[7],"Devices":[{"username":"b"}]}})"},
      {ver(R"("a":"x","a":1)")},
      {ver(R"("a":1,"a":"x")")},
      {R"({"data":{"versions":{"a":1},"Versions":{"b":2}}})"},
      {R"({"data":{"versions":[],"Versions":{"b":2}}})"},
      // The same key repeated around a case variant: the document decoder
      // folded the repeats into the first one's place; the last in the body wins.
      {dev(R"("username":"a","USERNAME":"b","username":"c")"), "versions:{} devices:[{username=c,}]"},
      // Devices once handed on cannot be replaced by a later member.
      {R"({"data":{"devices":[{"username":"a"}]},"data":null})",
       R"(error: json: repeated field "data" after its devices were read)"},
      {R"({"data":{"devices":[{"username":"a"}],"DEVICES":[]}})",
       R"(error: json: repeated field "devices" after its devices were read)"},
      // Escapes, surrogate pairs, a NUL, text beyond ASCII.
      {dev(R"("username":"a\"b\\c\/d\b\f\n\r\t\u0041\u00e9\u4e2d\ud83d\ude00\u0000z","lifecycle":"中文é")")},
      {dev(R"("username":"\ud800")")},
      {dev(R"("username":"\udc00")")},
      {dev(R"("username":"\ud800\u0041")")},
      {dev(R"("username":"\ud800x")")},
      {dev(R"("x\udc00y":1)")},
      {dev(R"("username":"\x")")},
      {dev(R"("username":"\u12G4")")},
      // Bytes that are not UTF-8, in a value, a key and an unknown member.
      {dev("\"username\":\"\xff\"")},
      {dev("\"username\":\"a\xc3\"")},
      {dev("\"username\":\"\xc0\xaf\"")},
      {dev("\"username\":\"\xed\xa0\x80\"")},
      {dev("\"username\":\"\xf4\x90\x80\x80\"")},
      {dev("\"user\xffname\":\"a\"")},
      {"{\"x\":[\"\xe4\xb8\"]}"},
      {dev("\"username\":\"a\x01\"")},
      // Numbers at and beyond each member's range.
      {dev(R"("device_id":4294967295,"iot_type":65535,"platform":65535)")},
      {dev(R"("device_id":4294967296)")},
      {dev(R"("device_id":-1)")},
      {dev(R"("device_id":-0,"iot_type":0)")},
      {dev(R"("iot_type":65536)")},
      {dev(R"("platform":-1)")},
      {dev(R"("credential_version":9223372036854775807)")},
      {dev(R"("credential_version":9223372036854775808)")},
      {dev(R"("credential_version":18446744073709551615)")},
      {dev(R"("device_id":1.5)")},
      {dev(R"("device_id":1.0)")},
      {dev(R"("credential_version":-0.0)")},
      {dev(R"("device_id":"1")")},
      {dev(R"("enabled":"true")")},
      {dev(R"("enabled":1)")},
      {dev(R"("username":5)")},
      {dev(R"("username":true)")},
      {dev(R"("key_hex":["a"])")},
      {dev(R"("key_hex":{"a":1})")},
      {dev(R"("iot_type":65536,"device_id":"x")")},  // the first member in the device's own order
      // Number literals are quoted as sent; the document decoder printed its
      // own rendering of the parsed value.
      {dev(R"("credential_version":1e3)"),
       "error: " + kIn + R"(number 1e3 into field "credential_version" of type int64)"},
      {dev(R"("device_id":1E2)"), "error: " + kIn + R"(number 1E2 into field "device_id" of type uint32)"},
      {dev(R"("credential_version":-9223372036854775809)"),
       "error: " + kIn + R"(number -9223372036854775809 into field "credential_version" of type int64)"},
      {dev(R"("device_id":18446744073709551616)"),
       "error: " + kIn + R"(number 18446744073709551616 into field "device_id" of type uint32)"},
      {ver(R"("a":1e2)"), "error: " + kIn + R"(number 1e2 into versions value "a" of type int64)"},
      {R"({"x":1e-400,"y":-0.0,"z":123456789012345678901234567890})"},
      {R"({"x":1e400})"},
      // Versions.
      {ver(R"("a":1.25)")},
      {ver(R"("a":"1","b":true)")},
      {ver(R"("b":[],"a":{})")},
      {ver(R"("a":9223372036854775808)")},
      {ver(R"("a":-9223372036854775808,"b":9223372036854775807)")},
      {R"({"data":{"versions":[]}})"},
      {R"({"data":{"versions":"x"}})"},
      // Values that are not what the envelope holds.
      {"[]"},
      {R"("data")"},
      {"5"},
      {"true"},
      {R"({"data":[]})"},
      {R"({"data":"x"})"},
      {R"({"data":7.5})"},
      {R"({"data":{"devices":[1]}})"},
      {R"({"data":{"devices":[[]]}})"},
      {R"({"data":{"devices":[{"username":"a"},"b",{"device_id":"c"}]}})"},
      {R"({"data":{"devices":{}}})"},
      {R"({"data":{"devices":"x"}})"},
      // Which failure wins: bad syntax anywhere, then the version map, then the devices.
      {R"({"data":{"devices":[{"device_id":"x"}]}} x)"},
      {R"({"data":{"devices":[{"device_id":"x"}],"versions":{"a":"y"}}})"},
      {"[1,2"},
      // Bad syntax, and what follows the value.
      {""},
      {" \n\t"},
      {"not json"},
      {"<html>"},
      {R"({"a":tru})"},
      {R"({"a":01})"},
      {R"({"a":1,})"},
      {R"({"a":[1,]})"},
      {R"({'a':1})"},
      {R"({"a":NaN})"},
      {"{\"a\":\"b\"\x00}"},
      {R"({"data":{}} trailing)"},
      {"{}}"},
      {"{} {}"},
      {"{} 1"},
      // A NUL byte ended the document decoder's input; here it is a byte
      // after the value like any other.
      {std::string("{}\0", 3), "error: invalid character after top-level value"},
      {std::string("{} \0x", 5), "error: invalid character after top-level value"},
      {std::string("\0{}", 3)},
      {R"({"data":{"devices":[)"},
      {R"({"data":{"devices":[{"username":"ab)"},
      {"{\"a\":\"\\u12"},
      // A syntax error inside a value that is never closed: the document
      // decoder, which only delimited the first value, called it a cut body.
      {R"({"data" 1)", "error: invalid character in JSON value"},
      {R"({"data":{"devices":[{"username" "a"})", "error: invalid character in JSON value"},
      {R"({"data":{"devices":[{"device_id":"x"}],"versions":{"a":"y"}}, "z":[1,])",
       "error: invalid character in JSON value"},
  };
  return all;
}

TEST(StreamingDecoder, SameResultsAsTheDocumentDecoder) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.body);
    const std::string tree = describe(testsupport::tree::DecodeSnapshotResponse(c.body));
    const std::string whole = describe(slot::DecodeSnapshotResponse(c.body));
    if (c.want) {
      EXPECT_EQ(whole, *c.want);
      EXPECT_NE(whole, tree) << "no longer a difference";
    } else {
      EXPECT_EQ(whole, tree);
    }
    // Handed over one byte at a time, and in pieces of 7, the body decodes the same.
    EXPECT_EQ(describe(streamed(c.body, 1)), whole);
    EXPECT_EQ(describe(streamed(c.body, 7)), whole);

    // The version map alone: devices are not looked at.
    if (!c.want) {
      EXPECT_EQ(describe(slot::DecodeVersionsResponse(c.body)),
                describe(testsupport::tree::DecodeVersionsResponse(c.body)));
    }
  }
}

TEST(StreamingDecoder, EveryCutOfABodyIsUnexpectedEOF) {
  const std::string body =
      "{\"data\":{\"versions\":{\"devices\":12,\"keys\":-3},\"devices\":[{\"identity_id\":\"id\\u0041-1\","
      "\"device_id\":4294967295,\"username\":\"d\xc3\xa9v\",\"credential_version\":-12,\"enabled\":true,"
      "\"x\":[null,false,1.5e-3,{}]},null,{\"username\":\"b\\\"\\ud83d\\ude00\"}]}}";
  ASSERT_TRUE(slot::DecodeSnapshotResponse(body));
  for (size_t n = 0; n < body.size(); ++n) {
    const std::string cut = body.substr(0, n);
    SCOPED_TRACE(cut);
    const std::string want = n == 0 ? "error: EOF" : "error: unexpected EOF";
    EXPECT_EQ(describe(testsupport::tree::DecodeSnapshotResponse(cut)), want);
    EXPECT_EQ(describe(slot::DecodeSnapshotResponse(cut)), want);
    EXPECT_EQ(describe(streamed(cut, 1)), want);
  }
}

TEST(StreamingDecoder, DevicesGoToTheSinkAsTheyAreDecoded) {
  // The sink sees each device while the body is still being read, and a
  // failure later in the body fails the whole decode all the same.
  const std::string body = R"({"data":{"devices":[{"username":"a"},{"username":"b"},{"device_id":"bad"}]}})";
  struct Sink final : iotauth::DeviceSink {
    std::vector<std::string> seen;
    size_t* read = nullptr;
    std::vector<size_t> readAt;
    void Add(const iotauth::Device& d) override {
      seen.push_back(d.Username);
      readAt.push_back(*read);
    }
  } sink;
  size_t read = 0;
  sink.read = &read;
  auto v = slot::DecodeSnapshot(
      [&]() -> std::string_view {
        std::string_view piece = std::string_view(body).substr(read, 1);
        read += piece.size();
        return piece;
      },
      sink);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), kIn + R"(string into field "device_id" of type uint32)");
  EXPECT_EQ(sink.seen, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(sink.readAt.size(), 2u);
  EXPECT_EQ(sink.readAt[0], body.find("},{") + 1);  // right after its own closing brace
}

TEST(StreamingDecoder, DeepNestingFailsCleanly) {
  const size_t depth = 1 << 20;
  const std::string open(depth, '['), close(depth, ']');
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {open, "error: unexpected EOF"},
      {open + close, "error: " + kIn + "array into object of type object"},
      {R"({"data":{"x":)" + open + close + R"(,"devices":[{"username":"a"}]}})", "versions:{} devices:[{username=a,}]"},
      {R"({"data":{"devices":[{"key_hex":)" + open + close + "}]}}",
       "error: " + kIn + R"(array into field "key_hex" of type string)"},
      {R"({"data":{"devices":)" + std::string(depth, '{'), "error: invalid character in JSON value"},
      {R"({"data":{"devices":[)" + open, "error: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 40));
    EXPECT_EQ(describe(slot::DecodeSnapshotResponse(c.body)), c.want);
    EXPECT_EQ(describe(streamed(c.body, 4096)), c.want);
  }
}

}  // namespace
