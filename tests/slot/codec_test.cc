// Encoding of the registration record, decoding of the slot service's bodies,
// and which failures count as permanent.
#include "slot/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "core/error.h"
#include "slot/client.h"

namespace {

// The whole output string is compared, so key order, the lack of whitespace and the presence of
// zero members are all fixed. Reordering, dropping or adding a key in the encoder fails here even
// when the JSON stays equivalent.
TEST(EncodeRegisterInput, EveryKeyInOrderZerosIncluded) {
  // A default input still writes all fourteen keys, numbers as 0 and text as "".
  EXPECT_EQ(slot::EncodeRegisterInput({}),
            R"({"device_id":0,"iot_type":0,"model_no":"","vendor_id":0,"product_id":0,"version":0,)"
            R"("product_string":"","platform":0,"uuid_hex":"","firmware_ver":"","launcher_ver":"",)"
            R"("config_ver":0,"protocol":0,"frame":0})");

  slot::RegisterInput in;
  // This is 4294967294, above the signed 32-bit maximum of 2147483647. An encoder that went
  // through a signed 32-bit int would print -2.
  in.DeviceID = 0xFFFFFFFE;
  in.IotType = 1;
  in.ModelNo = "TMX3 \"<A>\"";
  in.VendorID = 0xFFFF;
  in.ProductID = 7;
  in.Version = 4294967295u;
  in.ProductString = "会议室";
  in.Platform = 3;
  in.UUIDHex = "00AB";
  in.FirmwareVer = "1.2.3";
  in.LauncherVer = "4.5";
  in.ConfigVer = 9;
  in.Protocol = 1;
  in.Frame = 12;
  EXPECT_EQ(slot::EncodeRegisterInput(in),
            R"({"device_id":4294967294,"iot_type":1,"model_no":"TMX3 \"\u003cA\u003e\"","vendor_id":65535,)"
            R"("product_id":7,"version":4294967295,"product_string":"会议室","platform":3,"uuid_hex":"00AB",)"
            R"("firmware_ver":"1.2.3","launcher_ver":"4.5","config_ver":9,"protocol":1,"frame":12})");
}

TEST(DecodeSnapshotResponse, KeysInAnyCaseUnknownIgnoredNullLeavesZero) {
  auto snap = slot::DecodeSnapshotResponse(R"({
    "DATA": {
      "Versions": {"devices": 7, "keys": -2, "gone": null},
      "extra": [1, 2],
      "devices": [
        {"identity_id": "id-1", "DEVICE_ID": 4294967295, "device_id_hex": "FFFFFFFF", "iot_type": 65535,
         "Iot_Type_Hex": "0001", "username": "u1", "secret_hex": "s", "key_hex": "k", "lifecycle": "active",
         "platform": 2, "uuid_hex": "AB", "credential_version": -9223372036854775808, "enabled": true,
         "unknown": {"deep": [null]}},
        {"device_id": null, "username": null, "enabled": null, "credential_version": 5},
        null
      ]
    },
    "message": "ignored"
  })");
  ASSERT_TRUE(snap) << snap.error().message();
  // A null version keeps its key with the value 0; the entry is not dropped from the map.
  EXPECT_EQ(snap->Versions, (iotauth::VersionMap{{"devices", 7}, {"keys", -2}, {"gone", 0}}));
  // The null array element counts as a device, so the list has three entries. This must be an
  // ASSERT because the lines below index up to 2.
  ASSERT_EQ(snap->Devices.size(), 3u);
  const auto& d = snap->Devices[0];
  EXPECT_EQ(d.IdentityID, "id-1");
  EXPECT_EQ(d.DeviceID, 4294967295u);
  EXPECT_EQ(d.DeviceIDHex, "FFFFFFFF");
  EXPECT_EQ(d.IotType, 65535);
  EXPECT_EQ(d.IotTypeHex, "0001");
  EXPECT_EQ(d.Username, "u1");
  EXPECT_EQ(d.SecretHex, "s");
  EXPECT_EQ(d.KeyHex, "k");
  EXPECT_EQ(d.Lifecycle, "active");
  EXPECT_EQ(d.Platform, 2);
  EXPECT_EQ(d.UUIDHex, "AB");
  // The lowest int64 has a magnitude one above the highest, so parsing the digits as a signed
  // number and negating afterwards would overflow on this value.
  EXPECT_EQ(d.CredentialVersion, INT64_MIN);
  EXPECT_TRUE(d.Enabled);
  // Null members leave their zero values without stopping the decode: credential_version, which
  // follows them in the same object, is still read as 5.
  EXPECT_EQ(snap->Devices[1].DeviceID, 0u);
  EXPECT_EQ(snap->Devices[1].Username, "");
  EXPECT_FALSE(snap->Devices[1].Enabled);
  EXPECT_EQ(snap->Devices[1].CredentialVersion, 5);
  EXPECT_EQ(snap->Devices[2].Username, "");
}

// An absent or null part is a success with nothing in it, not an error, so the result looks the
// same for a missing device list and an empty one.
TEST(DecodeSnapshotResponse, MissingPartsGiveEmptySnapshot) {
  // The last body ends in a space after its closing brace; trailing whitespace is accepted,
  // whereas trailing text fails in the next test.
  for (const char* body : {"null", "{}", R"({"data":null})", R"({"data":{}})",
                           R"({"data":{"versions":null,"devices":null}})", R"({"data":{"devices":[]}} )"}) {
    auto snap = slot::DecodeSnapshotResponse(body);
    ASSERT_TRUE(snap) << body << ": " << snap.error().message();
    EXPECT_TRUE(snap->Versions.empty()) << body;
    EXPECT_TRUE(snap->Devices.empty()) << body;
  }
}

TEST(DecodeSnapshotResponse, ValueThatDoesNotFitFailsWholeDecode) {
  // Puts the member under test in a second device, after a good one, so a decoder that returned
  // the devices read so far would be caught. For "platform":-1 the list becomes
  // [{"username":"ok"},{"platform":-1}].
  auto dev = [](std::string member) { return R"({"data":{"devices":[{"username":"ok"},{)" + member + "}]}}"; };
  // Range cases sit one past the limit: 4294967296 is 2^32 and 9223372036854775808 is 2^63. The
  // literal 1e3 is refused for an integer member although its value is a whole number.
  const std::string cases[] = {
      dev(R"("device_id":"1")"),                           // text for a number
      dev(R"("device_id":-1)"),                            // negative unsigned
      dev(R"("device_id":4294967296)"),                    // beyond 32 bits
      dev(R"("device_id":1.5)"),                           // fraction
      dev(R"("iot_type":65536)"),                          // beyond 16 bits
      dev(R"("platform":-1)"),                             //
      dev(R"("credential_version":9223372036854775808)"),  // beyond int64
      dev(R"("credential_version":1e3)"),                  //
      dev(R"("enabled":"true")"),                          //
      dev(R"("enabled":1)"),                               //
      dev(R"("username":5)"),                              //
      dev(R"("key_hex":["a"])"),                           //
      R"({"data":{"devices":[7]}})",                       // device not an object
      R"({"data":{"devices":{}}})",                        // list not an array
      R"({"data":{"versions":{"a":"1"}}})",                // version not a number
      R"({"data":{"versions":{"a":1.25}}})",               //
      R"({"data":{"versions":[]}})",                       //
      R"({"data":[]})",                                    //
      R"({"data":"x"})",                                   //
      R"([])",                                             // envelope not an object
      R"("data")",                                         //
      "not json",                                          //
      R"({"data":{"devices":[)",                           // cut short
      R"({"data":{}} trailing)",                           // more than one value
      " ",                                                 //
  };
  for (const auto& body : cases) {
    auto snap = slot::DecodeSnapshotResponse(body);
    EXPECT_FALSE(snap) << body;
    // The error is read only after a failed decode. EXPECT rather than ASSERT above lets the loop
    // go on and report each body that wrongly decodes.
    if (!snap) {
      EXPECT_FALSE(snap.error().message().empty()) << body;
    }
  }
}

TEST(DecodeVersionsResponse, MapFromDataVersions) {
  // Envelope names match in any letter case, but the map's own keys keep theirs, so "B" stays "B".
  // The string under "devices" would not fit a device list, yet it does no harm here because this
  // decoder reads just the versions.
  auto v = slot::DecodeVersionsResponse(R"({"Data":{"VERSIONS":{"a":1,"B":-3,"c":null},"devices":"ignored"}})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, (iotauth::VersionMap{{"a", 1}, {"B", -3}, {"c", 0}}));

  for (const char* body : {"null", "{}", R"({"data":null})", R"({"data":{"versions":null}})"}) {
    auto empty = slot::DecodeVersionsResponse(body);
    ASSERT_TRUE(empty) << body;
    EXPECT_TRUE(empty->empty()) << body;
  }
  for (const char* body : {R"({"data":{"versions":{"a":true}}})", R"({"data":{"versions":"x"}})", "<html>"}) {
    EXPECT_FALSE(slot::DecodeVersionsResponse(body)) << body;
  }
}

// Failure shows up as an empty string, so a body that is not JSON and one without a usable message
// look alike to the caller. In the " tail" case the message itself is well formed, but text after
// the object discards it.
TEST(DecodeErrorMessage, OnlyAStringMessageOfAWholeObject) {
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"message":"exists"})", "exists"},
      {R"({"MESSAGE":"x","code":4})", "x"},
      {R"({"message":5})", ""},
      {R"({"message":null})", ""},
      {R"({"message":"x"} tail)", ""},
      {"plain text", ""},
      {"", ""},
      {R"(["message"])", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slot::DecodeErrorMessage(c.body), c.want) << c.body;
}

TEST(HTTPError, TextAndPermanence) {
  // Permanent means 400 to 499 except 429. The pairs 399/400 and 499/500 pin both edges of that
  // range.
  struct Case {
    int status;
    bool permanent;
  } cases[] = {{400, true},  {401, true},  {403, true},  {404, true},  {409, true},  {422, true},
               {499, true},  {429, false}, {500, false}, {502, false}, {503, false}, {599, false},
               {302, false}, {399, false}, {100, false}, {600, false}};
  for (const auto& c : cases) {
    auto err = slot::MakeHTTPError(c.status, "m");
    EXPECT_EQ(err.message(), "slot HTTP " + std::to_string(c.status) + ": m");
    EXPECT_EQ(slot::IsPermanent(err), c.permanent) << c.status;
    // Still found under layers of context and a marker of another kind.
    auto wrapped = core::Error::Wrap("register device", core::Error::Wrap("outer", err));
    EXPECT_EQ(slot::IsPermanent(wrapped), c.permanent) << c.status;
    // The status and message stay reachable through both Wrap layers, so callers can get at them
    // without parsing the error text.
    const auto* h = wrapped.Find<slot::HTTPError>();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->Status, c.status);
    EXPECT_EQ(h->Message, "m");
  }
  // An empty message still leaves the colon and the space after the status.
  EXPECT_EQ(slot::MakeHTTPError(503, "").message(), "slot HTTP 503: ");
  EXPECT_FALSE(slot::IsPermanent(core::Error{}));
  EXPECT_FALSE(slot::IsPermanent(slot::NotConfigured()));
  // The text has the form of a 409 error, which would be permanent, but the error holds no
  // HTTPError. The decision rests on the error's type, not its wording.
  EXPECT_FALSE(slot::IsPermanent(core::Error::New("slot HTTP 409: looks like one but is not")));
  EXPECT_FALSE(slot::IsPermanent(core::Error::Wrap("GET x", core::Canceled())));
}

}  // namespace
