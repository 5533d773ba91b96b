#include "iotauth/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using iotauth::Device;
using iotauth::DeviceRecord;
using iotauth::DeviceRef;

// Every field of `got` as it was in `want`, through the accessors and through a copy.
void expectSame(const DeviceRecord& got, const Device& want) {
  EXPECT_EQ(got.IdentityID(), want.IdentityID);
  EXPECT_EQ(got.DeviceID(), want.DeviceID);
  EXPECT_EQ(got.DeviceIDHex(), want.DeviceIDHex);
  EXPECT_EQ(got.IotType(), want.IotType);
  EXPECT_EQ(got.IotTypeHex(), want.IotTypeHex);
  EXPECT_EQ(got.Username(), want.Username);
  EXPECT_EQ(got.SecretHex(), want.SecretHex);
  EXPECT_EQ(got.KeyHex(), want.KeyHex);
  EXPECT_EQ(got.Lifecycle(), want.Lifecycle);
  EXPECT_EQ(got.Platform(), want.Platform);
  EXPECT_EQ(got.UUIDHex(), want.UUIDHex);
  EXPECT_EQ(got.CredentialVersion(), want.CredentialVersion);
  EXPECT_EQ(got.Enabled(), want.Enabled);
  const Device copy = got.ToDevice();
  EXPECT_EQ(copy.IdentityID, want.IdentityID);
  EXPECT_EQ(copy.DeviceID, want.DeviceID);
  EXPECT_EQ(copy.DeviceIDHex, want.DeviceIDHex);
  EXPECT_EQ(copy.IotType, want.IotType);
  EXPECT_EQ(copy.IotTypeHex, want.IotTypeHex);
  EXPECT_EQ(copy.Username, want.Username);
  EXPECT_EQ(copy.SecretHex, want.SecretHex);
  EXPECT_EQ(copy.KeyHex, want.KeyHex);
  EXPECT_EQ(copy.Lifecycle, want.Lifecycle);
  EXPECT_EQ(copy.Platform, want.Platform);
  EXPECT_EQ(copy.UUIDHex, want.UUIDHex);
  EXPECT_EQ(copy.CredentialVersion, want.CredentialVersion);
  EXPECT_EQ(copy.Enabled, want.Enabled);
}

Device sample() {
  Device d;
  d.IdentityID = "0190b7e2-5f0c-7a4e-9d1c-00000042abcd";
  d.DeviceID = 0xFEDCBA98;
  d.DeviceIDHex = "FEDCBA98";
  d.IotType = 0xFFFF;
  d.IotTypeHex = "0001";
  d.Username = "tmx3-FEDCBA98";
  d.SecretHex = "00aabbccddeeff00AABBCCDDEEFF0011";
  d.KeyHex = "0123456789abcdef0123456789ABCDEF";
  d.Lifecycle = "active";
  d.Platform = 0xABCD;
  d.UUIDHex = "00112233445566778899AABBCCDDEEFF";
  d.CredentialVersion = -9000000000;
  d.Enabled = true;
  return d;
}

TEST(DeviceRecord, KeepsEveryField) {
  struct Case {
    const char* name;
    Device d;
  };
  std::vector<Case> cases;
  cases.push_back({"typical", sample()});
  cases.push_back({"all empty and zero", Device{}});
  {
    Device d = sample();
    d.IdentityID.clear();
    d.Username.clear();
    d.UUIDHex.clear();
    d.Enabled = false;
    cases.push_back({"some texts empty, first and last included", d});
  }
  {
    // Texts whose ends pass 65 535 bytes, one by one and together, with
    // bytes that a narrower length or a terminator would cut.
    Device d = sample();
    d.Username = std::string(65535, 'u');
    d.Username[1000] = '\0';
    cases.push_back({"user name alone fills the narrow offsets", d});
    d.SecretHex = "x";
    cases.push_back({"one byte past the narrow offsets", d});
    d.Lifecycle = std::string(70000, 'L') + "\xff";
    d.UUIDHex = std::string(3 << 20, 'z');
    cases.push_back({"several long texts", d});
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    DeviceRef r = DeviceRecord::Make(tc.d);
    ASSERT_TRUE(r);
    expectSame(*r, tc.d);
  }
}

TEST(DeviceRecord, SharedCopiesKeepItAlive) {
  DeviceRef kept;
  {
    Device d = sample();
    DeviceRef first = DeviceRecord::Make(d);
    DeviceRef second = first;
    kept = std::move(second);
    first.reset();
    d.Username = "changed";  // the record holds its own texts
  }
  ASSERT_TRUE(kept);
  expectSame(*kept, sample());
}

// Records built into an arena's chunks, a record too large for a shared
// chunk among them, some still referenced after the arena is gone: those
// stay whole (a chunk freed under them trips the sanitizers), the others go.
TEST(DeviceRecord, ArenaRecordsOutliveTheArena) {
  const auto deviceNo = [](uint32_t i) {
    Device d = sample();
    d.DeviceID = i;
    d.Username = "dev-" + std::to_string(i);
    d.CredentialVersion = i;
    if (i == 7000) d.Lifecycle = std::string(3 << 20, 'q');
    return d;
  };
  std::vector<DeviceRef> kept;
  {
    iotauth::RecordArena arena;
    for (uint32_t i = 1; i <= 20000; ++i) {  // several chunks' worth
      const DeviceRecord* r = arena.Add(deviceNo(i));
      ASSERT_EQ(r->DeviceID(), i);
      if (i == 1 || i == 6999 || i == 7000 || i == 7001 || i == 20000) kept.emplace_back(r);
    }
  }
  for (const DeviceRef& r : kept) {
    SCOPED_TRACE(r->DeviceID());
    expectSame(*r, deviceNo(r->DeviceID()));
  }
}

}  // namespace
