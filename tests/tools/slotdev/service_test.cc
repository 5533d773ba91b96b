/*
 * Tests the development slot service from its identity file up to what a client of it sees.
 * Identities are generated or decoded, handed to a service, served over loopback HTTP and fetched
 * with the slot client; the snapshot is then loaded into the authentication cache to show that
 * logins follow the file. The last test sends registrations the other way and checks what is kept
 * on disk. Tests that write files get a temporary directory of their own.
 */
#include "slotdev/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/context.h"
#include "iotauth/cache.h"
#include "slot/client.h"
#include "slotdev/identities.h"
#include "tools/slotdev/serve.h"

namespace slotdev {
namespace {

constexpr char kToken[] = "dev-slot-token";

class SlotDevTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so this has to be a writable array and not a pointer to
    // a literal.
    char tmpl[] = "/tmp/slotdev-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const char* name) const { return dir_ + "/" + name; }

  static unsigned mode(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps the permission bits only; st_mode also carries the file type, which would break a
    // comparison with 0600.
    return st.st_mode & 0777;
  }

  slot::RegisterInput registration(uint32_t id) {
    slot::RegisterInput in;
    in.DeviceID = id;
    in.IotType = 1;
    in.ModelNo = "TMX3-SIM";
    in.Frame = 1;
    in.Protocol = 1;
    return in;
  }

  std::string dir_;
};

TEST_F(SlotDevTest, IdentityFileIsPrivateAndReadBackAsGenerated) {
  auto created = LoadOrGenerateIdentities(path("ids.json"), 3);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(mode(path("ids.json")), 0600u);
  ASSERT_EQ(created->Devices.size(), 3u);
  EXPECT_EQ(created->Devices[0].DeviceID, kFirstDeviceID);
  EXPECT_EQ(created->Devices[2].Username, "tmx3-00D00003");
  EXPECT_NE(created->Devices[0].KeyHex, created->Devices[1].KeyHex);

  // A second start loads the same identities instead of making new ones.
  auto loaded = LoadOrGenerateIdentities(path("ids.json"), 5);
  // Five were asked for, but the existing file wins: still three, with the same secrets and keys.
  ASSERT_TRUE(loaded.has_value());
  ASSERT_EQ(loaded->Devices.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(loaded->Devices[i].SecretHex, created->Devices[i].SecretHex);
    EXPECT_EQ(loaded->Devices[i].KeyHex, created->Devices[i].KeyHex);
  }

  ASSERT_FALSE(WritePrivateFile(path("bad.json"), "{\"devices\": [{\"device_id\": \"one\"}]}"));
  auto bad = LoadIdentities(path("bad.json"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message().find("decode identities"), std::string::npos) << bad.error().message();
}

// The identity file is read as strictly as the server reads the real
// service's answers.
TEST(DecodeIdentities, ReadsTheFileStrictly) {
  // Member names match whatever their case, so Device_ID and device_id are the same member and 8
  // replaces 7. A null username leaves the field empty, and the unknown "extra" is skipped with
  // everything nested in it.
  auto ok = DecodeIdentities(
      R"({"Versions": {"iot": 3}, "DEVICES": [{"Device_ID": 7, "device_id": 8, "username": null, "enabled": true,)"
      R"( "extra": [1, {"x": null}]}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->Versions, (iotauth::VersionMap{{"iot", 3}}));
  ASSERT_EQ(ok->Devices.size(), 1u);
  EXPECT_EQ(ok->Devices[0].DeviceID, 8u) << "the last of several members wins";
  EXPECT_EQ(ok->Devices[0].Username, "");
  EXPECT_TRUE(ok->Devices[0].Enabled);

  // In order: no input, a top level that is not an object, data after the object, an object where
  // an array belongs, a platform out of range, a negative identifier, a number for a string, a
  // fractional version, and a byte that is not valid UTF-8.
  for (std::string bad : {
           "",
           "[]",
           R"({"devices": []} {})",
           R"({"devices": {}})",
           R"({"devices": [{"platform": 70000}]})",
           R"({"devices": [{"device_id": -1}]})",
           R"({"devices": [{"username": 5}]})",
           R"({"versions": {"iot": 1.5}})",
           "{\"devices\": [{\"username\": \"\xff\"}]}",
       }) {
    auto r = DecodeIdentities(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // rfind from position 0 can match only at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(r.error().message().rfind("decode identities: ", 0), 0u) << r.error().message();
  }
}

TEST_F(SlotDevTest, ServesTheSnapshotAndVersionsTheServerLoads) {
  auto ids = LoadOrGenerateIdentities(path("ids.json"), 4);
  ASSERT_TRUE(ids.has_value());
  auto service = Service::New({path("ids.json"), "", kToken}, *ids);
  ASSERT_TRUE(service.has_value());
  // Declared after the service, so it is destroyed first and the HTTP server has stopped before
  // the service goes away.
  testsupport::ServedSlotService served(**service);
  slot::Client client(served.BaseURL(), kToken);

  auto snap = client.Snapshot(core::Context());
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  iotauth::Cache cache;
  ASSERT_FALSE(cache.Replace(*snap)) << "the server's cache accepts the snapshot";
  EXPECT_EQ(cache.Status().Count, 4u);
  // A reference into ids, not a copy: disabling Devices[0] below leaves its name and secret alone,
  // so the second login uses the same credentials and fails only because of the refresh.
  const auto& first = ids->Devices[0];
  EXPECT_TRUE(cache.Authenticate(first.Username, first.SecretHex, first.Username));

  auto before = client.Versions(core::Context());
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(*before, snap->Versions);

  // A bump rereads the file: a device disabled there is disabled after the
  // refresh the changed versions trigger.
  ids->Devices[0].Enabled = false;
  ASSERT_FALSE(WritePrivateFile(path("ids.json"), EncodeIdentities(*ids)));
  ASSERT_TRUE((*service)->Bump().has_value());
  auto after = client.Versions(core::Context());
  ASSERT_TRUE(after.has_value());
  // Without a difference here, a server that compares versions would never fetch the new snapshot.
  EXPECT_NE(*after, *before);
  auto refreshed = client.Snapshot(core::Context());
  ASSERT_TRUE(refreshed.has_value());
  ASSERT_FALSE(cache.Replace(*refreshed));
  EXPECT_FALSE(cache.Authenticate(first.Username, first.SecretHex, first.Username));

  slot::Client stranger(served.BaseURL(), "another-token");
  auto refused = stranger.Snapshot(core::Context());
  ASSERT_FALSE(refused.has_value());
  auto* http = refused.error().Find<slot::HTTPError>();
  ASSERT_NE(http, nullptr);
  EXPECT_EQ(http->Status, 401);
}

TEST_F(SlotDevTest, KeepsRegistrationsInAPrivateFileAcrossRestarts) {
  auto ids = GenerateIdentities(2);
  ASSERT_TRUE(ids.has_value());
  const uint32_t known = ids->Devices[1].DeviceID;
  // Each run builds a new service over the same registration file, so the second can know of the
  // first only through that file.
  for (int run = 1; run <= 2; ++run) {
    auto service = Service::New({"", path("reg.json"), kToken}, *ids);
    ASSERT_TRUE(service.has_value()) << service.error().message();
    testsupport::ServedSlotService served(**service);
    slot::Client client(served.BaseURL(), kToken);
    EXPECT_FALSE(client.Register(core::Context(), registration(known)));
    // Devices are counted, not calls: run 2 registers the same one again and still sees 1. The
    // unknown device refused in run 1 has not been added either.
    EXPECT_EQ((*service)->RegisteredDevices(), 1u);

    auto unknown = client.Register(core::Context(), registration(0x00000777));
    EXPECT_TRUE(slot::IsPermanent(unknown)) << unknown.message();
    EXPECT_EQ(unknown.message(), "slot HTTP 404: device 00000777 not found");

    auto text = ReadFile(path("reg.json"));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(mode(path("reg.json")), 0600u);
    auto saved = core::json::DecodeFirst(*text, text->size());
    ASSERT_TRUE(saved.has_value());
    const auto& entry = (*saved)[ids->Devices[1].DeviceIDHex];
    // Goes up with each accepted registration of the device: 1 after the first run, 2 after the
    // second, which shows that the restart carried the count over.
    EXPECT_EQ(entry["count"], run) << *text;
    EXPECT_EQ(entry["registration"]["model_no"], "TMX3-SIM");
  }
}

}  // namespace
}  // namespace slotdev
