/*
 * Exercises an in-memory set of device credentials that is replaced as a whole: a snapshot of
 * devices and versions is either taken over completely or refused, with the earlier state left in
 * force. The helpers build on each other, from hexadecimal strings to devices to snapshots, and
 * the tests feed these to Replace before they look devices up by credentials, id or user name. The
 * single-threaded tests pin down validation order, error texts, letter case and the JSON of the
 * status. The last two run readers against a writer, using snapshots whose secrets and counts can
 * be recomputed from their generation number, so that a mixture of two states shows.
 */
#include "iotauth/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/text.h"

namespace {

using iotauth::Cache;
using iotauth::Device;
using iotauth::DeviceRecord;
using iotauth::Snapshot;

// 32 hexadecimal digits derived from a seed, so every device gets its own secret and key.
std::string hex32(uint32_t seed, char tag) {
  // Four groups of 8 digits give the 32 that Replace demands. The seed stands unchanged in the
  // first group, so different seeds can't collide.
  std::string s = core::Hex08(seed);
  // The unsigned product wraps modulo 2^32, which is well defined and keeps the group at 8 digits.
  s += core::Hex08(seed * 2654435761u);
  // The tag alone separates a device's secret from its key, as both use the same seed: 's' gives
  // 00000073 and 'k' gives 0000006B.
  s += core::Hex08(static_cast<uint32_t>(tag));
  s += "abcdef01";
  return s;
}

// A device that passes all of Replace's checks, so a test only has to spoil the one field it is
// about. Id 0x10 gets the user name dev-00000010, and the tests pass that name as the client id
// too.
Device makeDevice(uint32_t id, bool enabled = true) {
  Device d;
  d.IdentityID = "identity-" + std::to_string(id);
  d.DeviceID = id;
  d.DeviceIDHex = core::Hex08(id);
  d.IotType = 1;
  d.IotTypeHex = "0001";
  d.Username = "dev-" + core::Hex08(id);
  d.SecretHex = hex32(id, 's');
  d.KeyHex = hex32(id, 'k');
  d.Lifecycle = "active";
  d.UUIDHex = "00112233445566778899AABBCCDDEEFF";
  d.CredentialVersion = 3;
  d.Enabled = enabled;
  return d;
}

Snapshot makeSnapshot(std::vector<Device> devices, iotauth::VersionMap versions = {{"identity", 7}}) {
  return Snapshot{std::move(versions), std::move(devices)};
}

TEST(Cache, StartsEmpty) {
  Cache c;
  auto d = makeDevice(1);
  EXPECT_FALSE(c.Authenticate(d.Username, d.SecretHex, d.Username));
  EXPECT_EQ(c.Device(1).error().message(), "device is not authorized");
  EXPECT_FALSE(c.Username(d.Username));
  auto st = c.Status();
  EXPECT_TRUE(st.LoadedAt.IsZero());
  EXPECT_EQ(st.Count, 0u);
  EXPECT_TRUE(c.Versions().empty());
  // A cache that was never loaded still renders its zero time, while last_error is left out when
  // there is no error.
  EXPECT_EQ(core::json::Encode(iotauth::StatusJSON(st)),
            "{\"loaded_at\":\"0001-01-01T00:00:00Z\",\"count\":0,\"versions\":{}}\n");
}

// Each case spoils devices in a valid list of three and expects the exact message. Cases with two
// faults fix the precedence: identity, then credential length, then digits, then a duplicate user
// name ahead of a duplicate id.
TEST(Cache, ReplaceRejectsTheFirstInvalidDevice) {
  struct Case {
    const char* name;
    std::function<void(std::vector<Device>&)> mutate;  // applied to three valid devices 0x10, 0x11, 0x12
    std::string want;
  };
  const std::vector<Case> cases = {
      {"iot type hex 1", [](auto& ds) { ds[1].IotTypeHex = "1"; }, "invalid identity in snapshot: 00000011"},
      {"iot type hex 01", [](auto& ds) { ds[1].IotTypeHex = "01"; }, "invalid identity in snapshot: 00000011"},
      {"iot type 2", [](auto& ds) { ds[1].IotType = 2; }, "invalid identity in snapshot: 00000011"},
      {"device id 0", [](auto& ds) { ds[1].DeviceID = 0; }, "invalid identity in snapshot: 00000000"},
      {"device id all ones", [](auto& ds) { ds[1].DeviceID = 0xFFFFFFFF; }, "invalid identity in snapshot: FFFFFFFF"},
      {"identity before credentials",
       [](auto& ds) {
         // Both the identity and the secret are bad here; the identity has to be the one reported.
         ds[1].IotTypeHex = "";
         ds[1].SecretHex = "x";
       },
       "invalid identity in snapshot: 00000011"},
      {"secret 31 with bad key",
       [](auto& ds) {
         // The short secret has to be reported before the key's digits, which are wrong although
         // the key's length is right.
         ds[1].SecretHex.pop_back();
         ds[1].KeyHex = std::string(32, 'z');
       },
       "device 00000011 has invalid credential length"},
      {"secret 33", [](auto& ds) { ds[1].SecretHex += "0"; }, "device 00000011 has invalid credential length"},
      {"key 31", [](auto& ds) { ds[1].KeyHex.pop_back(); }, "device 00000011 has invalid credential length"},
      {"secret letter beyond f",
       [](auto& ds) {
         // Both strings keep their 32 characters, so the length check passes, and the secret is
         // named before the key.
         ds[1].SecretHex[5] = 'g';
         ds[1].KeyHex[5] = 'g';
       },
       "device 00000011 has invalid Secret"},
      {"key letter beyond F", [](auto& ds) { ds[1].KeyHex[0] = 'G'; }, "device 00000011 has invalid Key"},
      {"duplicate user name and id",
       [](auto& ds) {
         ds[2].Username = ds[0].Username;
         ds[2].DeviceID = ds[0].DeviceID;
       },
       "duplicate username \"dev-00000010\""},
      {"duplicate user name quoted",
       [](auto& ds) {
         // The quote, the backslash and the line break must come out escaped, which keeps the
         // message on one line.
         ds[0].Username = "a\"b\\c\n";
         ds[2].Username = ds[0].Username;
       },
       "duplicate username \"a\\\"b\\\\c\\n\""},
      {"duplicate device id", [](auto& ds) { ds[2].DeviceID = 0x10; }, "duplicate DeviceID 00000010"},
      {"user names are case sensitive, ids are not unique",
       [](auto& ds) {
         // This name differs from dev-00000010 only in letter case and so is no duplicate; the
         // complaint has to be about the id.
         ds[2].Username = "DEV-00000010";
         ds[2].DeviceID = 0x10;
       },
       "duplicate DeviceID 00000010"},
      {"list order decides",
       [](auto& ds) {
         // The device at index 2 has the fault that ranks higher, but the one at index 1 comes
         // first. Validation therefore has to finish one device before it turns to the next,
         // rather than run one check over the whole list.
         ds[2].DeviceID = 0;
         ds[1].KeyHex[0] = 'q';
       },
       "device 00000011 has invalid Key"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Cache c;
    ASSERT_TRUE(c.Replace(makeSnapshot({makeDevice(1)}, {{"v", 1}})).ok());
    // Set after the Replace, because a successful Replace clears the error. A refused one must
    // leave this text alone, which is checked below.
    c.SetError(core::Error::New("earlier failure"));
    const auto before = c.Status();

    std::vector<Device> ds = {makeDevice(0x10), makeDevice(0x11), makeDevice(0x12)};
    tc.mutate(ds);
    auto err = c.Replace(makeSnapshot(ds, {{"v", 2}}));
    EXPECT_EQ(err.message(), tc.want);

    // The previous state stays in force, untouched.
    const auto after = c.Status();
    EXPECT_EQ(after.LoadedAt, before.LoadedAt);
    EXPECT_EQ(after.LastError, "earlier failure");
    EXPECT_EQ(after.Count, 1u);
    EXPECT_EQ(after.Versions, (iotauth::VersionMap{{"v", 1}}));
    auto d1 = makeDevice(1);
    EXPECT_TRUE(c.Authenticate(d1.Username, d1.SecretHex, d1.Username));
    // The first device has no fault of its own, so finding it would mean that a refused snapshot
    // had been taken over in part.
    EXPECT_FALSE(c.Username(ds[0].Username));
  }
}

TEST(Cache, EmptyAndVersionlessSnapshotsAreAccepted) {
  Cache c;
  ASSERT_TRUE(c.Replace(makeSnapshot({makeDevice(1)})).ok());
  c.SetError(core::Error::New("boom"));
  // An empty snapshot is a valid load that withdraws all devices. Its load time is set, which
  // tells it apart from a cache that was never loaded.
  ASSERT_TRUE(c.Replace(Snapshot{}).ok());
  auto st = c.Status();
  EXPECT_FALSE(st.LoadedAt.IsZero());
  EXPECT_EQ(st.Count, 0u);
  EXPECT_EQ(st.LastError, "");  // a new device set starts without an error
  EXPECT_TRUE(st.Versions.empty());
  EXPECT_TRUE(c.Versions().empty());
  auto d = makeDevice(1);
  EXPECT_FALSE(c.Authenticate(d.Username, d.SecretHex, d.Username));
  EXPECT_FALSE(c.Device(1));
  EXPECT_FALSE(c.Username(d.Username));
}

TEST(Cache, Lookups) {
  Cache c;
  auto on = makeDevice(0xA1);
  on.SecretHex = "00aabbccddeeff00AABBCCDDEEFF0011";  // mixed case is valid and kept as is
  // Disabled devices are stored and counted. Username and WithUsername find them, but Authenticate
  // and Device refuse them.
  auto off = makeDevice(0xA2, /*enabled=*/false);
  ASSERT_TRUE(c.Replace(makeSnapshot({on, off})).ok());

  auto got = c.Authenticate(on.Username, on.SecretHex, on.Username);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->DeviceID(), on.DeviceID);
  EXPECT_EQ(got->KeyHex(), on.KeyHex);
  EXPECT_EQ(got->IdentityID(), on.IdentityID);

  struct Case {
    const char* name;
    std::string user, password, client;
  };
  const std::vector<Case> refused = {
      {"secret in other letter case", on.Username, core::ToLowerASCII(on.SecretHex), on.Username},
      {"client id differs", on.Username, on.SecretHex, on.Username + "x"},
      {"client id differs in case", on.Username, on.SecretHex, core::ToLowerASCII(on.Username)},
      {"wrong password", on.Username, off.SecretHex, on.Username},
      {"password prefix", on.Username, on.SecretHex.substr(0, 31), on.Username},
      {"password longer", on.Username, on.SecretHex + "0", on.Username},
      {"empty password", on.Username, "", on.Username},
      {"unknown user", "nobody", on.SecretHex, "nobody"},
      {"disabled device with its own secret", off.Username, off.SecretHex, off.Username},
  };
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.name);
    EXPECT_FALSE(c.Authenticate(tc.user, tc.password, tc.client));
  }

  ASSERT_TRUE(c.Device(0xA1));
  EXPECT_EQ((*c.Device(0xA1))->Username(), on.Username);
  // A disabled device and an unknown one give the same message, so a caller can't tell them apart
  // by it.
  EXPECT_EQ(c.Device(0xA2).error().message(), "device is not authorized");
  EXPECT_EQ(c.Device(0xA3).error().message(), "device is not authorized");

  auto byName = c.Username(off.Username);
  ASSERT_TRUE(byName);
  EXPECT_FALSE(byName->Enabled);
  EXPECT_EQ(byName->DeviceID, off.DeviceID);
  EXPECT_FALSE(c.Username(core::ToLowerASCII(on.Username)));
  // In place: the same devices, disabled ones included, or nullptr.
  auto inPlace = [&](const std::string& name) {
    // Packs the id and the enabled flag into one number to compare: 0xA1 enabled gives 161 * 2 + 1
    // = 323, 0xA2 disabled gives 324, and no device gives 0.
    return c.WithUsername(name, [](const DeviceRecord* d) { return d ? d->DeviceID() * 2 + d->Enabled() : 0; });
  };
  EXPECT_EQ(inPlace(on.Username), on.DeviceID * 2 + 1);
  EXPECT_EQ(inPlace(off.Username), off.DeviceID * 2);
  EXPECT_EQ(inPlace(core::ToLowerASCII(on.Username)), 0u);
  EXPECT_EQ(c.Status().Count, 2u);  // disabled devices count
}

// A found record is shared with the state it came from: it stays whole and
// unchanged after the cache has moved on to other devices.
TEST(Cache, FoundRecordsOutliveTheirState) {
  Cache c;
  auto first = makeDevice(0xB1);
  ASSERT_TRUE(c.Replace(makeSnapshot({first})).ok());
  auto byID = c.Device(0xB1);
  ASSERT_TRUE(byID);
  auto byCredentials = c.Authenticate(first.Username, first.SecretHex, first.Username);
  ASSERT_TRUE(byCredentials);
  EXPECT_EQ(byCredentials.get(), byID->get()) << "one record, not a copy per lookup";

  // The same id with another key: a held pointer that followed the cache instead of its own state
  // would show the new key.
  auto next = makeDevice(0xB1);
  next.KeyHex = std::string(32, 'e');
  ASSERT_TRUE(c.Replace(makeSnapshot({next})).ok());
  ASSERT_TRUE(c.Replace(makeSnapshot({makeDevice(0xB2)})).ok());  // the first state is gone
  EXPECT_EQ((*byID)->KeyHex(), first.KeyHex);
  EXPECT_EQ(byCredentials->Username(), first.Username);
  EXPECT_FALSE(c.Device(0xB1));
}

TEST(Cache, SetErrorKeepsDevicesAndStatusRendersInOrder) {
  Cache c;
  // The versions go in with zeta first and must be rendered with alpha first. The values also
  // cover a negative number and one beyond 32 bits.
  ASSERT_TRUE(c.Replace(makeSnapshot({makeDevice(1), makeDevice(2)}, {{"zeta", -1}, {"alpha", 9000000000}})).ok());
  const auto loaded = c.Status().LoadedAt;

  c.SetError(core::Error::Wrap("read versions", core::Error::New("slot HTTP 503: ")));
  auto st = c.Status();
  EXPECT_EQ(st.LastError, "read versions: slot HTTP 503: ");
  EXPECT_EQ(st.LoadedAt, loaded);
  EXPECT_EQ(st.Count, 2u);
  auto d = makeDevice(2);
  EXPECT_TRUE(c.Authenticate(d.Username, d.SecretHex, d.Username));

  const std::string at = core::FormatRFC3339(loaded);
  EXPECT_EQ(core::json::Encode(iotauth::StatusJSON(st)),
            "{\"loaded_at\":\"" + at +
                "\",\"last_error\":\"read versions: slot HTTP 503: \",\"count\":2,"
                "\"versions\":{\"alpha\":9000000000,\"zeta\":-1}}\n");

  // An empty error removes last_error from the JSON, while the load time stays that of the last
  // Replace.
  c.SetError({});
  EXPECT_EQ(core::json::Encode(iotauth::StatusJSON(c.Status())),
            "{\"loaded_at\":\"" + at + "\",\"count\":2,\"versions\":{\"alpha\":9000000000,\"zeta\":-1}}\n");
}

TEST(Cache, VersionsAreCopies) {
  Cache c;
  ASSERT_TRUE(c.Replace(makeSnapshot({}, {{"a", 1}})).ok());
  auto v = c.Versions();
  // Changes to a returned map, here and in the status below, must not reach the cache.
  v["a"] = 2;
  v["b"] = 3;
  auto st = c.Status();
  st.Versions.clear();
  EXPECT_EQ(c.Versions(), (iotauth::VersionMap{{"a", 1}}));
  EXPECT_EQ(c.Status().Versions, (iotauth::VersionMap{{"a", 1}}));
}

// Several caches read from the same threads, created and destroyed in turn
// (a new cache may take a freed one's address), never see each other's devices.
TEST(Cache, SeveralInstancesStayApart) {
  for (int round = 0; round < 50; ++round) {
    auto a = std::make_unique<Cache>();
    auto b = std::make_unique<Cache>();
    ASSERT_TRUE(a->Replace(makeSnapshot({makeDevice(1)})).ok());
    ASSERT_TRUE(b->Replace(makeSnapshot({makeDevice(2)})).ok());
    EXPECT_TRUE(a->Device(1));
    EXPECT_FALSE(a->Device(2));
    EXPECT_TRUE(b->Device(2));
    EXPECT_FALSE(b->Device(1));
    // Freed just before the next cache is made, so that the allocator may hand out the same
    // address again. Anything remembered by address would then show the old cache's device 1.
    a.reset();
    auto c = std::make_unique<Cache>();
    EXPECT_FALSE(c->Device(1));
    EXPECT_TRUE(b->Device(2));
    // A new thread has read none of these caches before, so it covers the first lookup on a
    // thread. The join keeps the captured references valid.
    std::thread([&] {
      EXPECT_FALSE(c->Device(2));
      EXPECT_TRUE(b->Device(2));
    }).join();
  }
}

// One state of the concurrent tests: generation g of kDevices and a few more
// devices, each secret derived from the device and g, which CredentialVersion
// and the "generation" version carry.
constexpr uint32_t kDevices = 64;

// Ids stay below 1000, so each pair of id and generation has a seed of its own: device 5 in
// generation 2 uses 2005. A secret thus tells which generation it belongs to.
std::string generationSecret(uint32_t id, int64_t g) { return hex32(id + static_cast<uint32_t>(g) * 1000, 's'); }

Snapshot generation(int64_t g) {
  std::vector<Device> ds;
  // The count differs between neighbouring generations, from 64 up to 68 and back, so a count
  // paired with another state's versions is noticed. Ids 1 to 64 exist in all of them, and readers
  // ask only for those.
  const uint32_t count = kDevices + static_cast<uint32_t>(g % 5);
  for (uint32_t i = 1; i <= count; ++i) {
    Device d = makeDevice(i);
    d.CredentialVersion = g;
    d.SecretHex = generationSecret(i, g);
    ds.push_back(std::move(d));
  }
  return makeSnapshot(std::move(ds), {{"generation", g}, {"count", count}});
}

// Readers hammer the cache while the writer swaps device sets and errors.
// Every state is built so that its parts agree with each other: a reader
// that ever sees parts of two states, or a freed state, fails (or trips the
// sanitizers).
TEST(Cache, ConcurrentReadersSeeWholeStates) {
  Cache c;
  ASSERT_TRUE(c.Replace(generation(0)).ok());

  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&, r] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // 7 and 64 share no factor, so a reader walks through all 64 ids before it repeats one,
        // and r shifts where each reader starts.
        const uint32_t id = 1 + static_cast<uint32_t>((n * 7 + r) % kDevices);
        auto d = c.Username("dev-" + core::Hex08(id));
        ASSERT_TRUE(d);
        const auto g = d->CredentialVersion;
        ASSERT_EQ(d->SecretHex, generationSecret(id, g));
        // The same secret works unless the writer moved on in between.
        auto again = c.Authenticate(d->Username, d->SecretHex, d->Username);
        // A refusal is legitimate when the writer has replaced the state since the lookup. A
        // success can only come from generation g, since no other one has this secret.
        if (again) {
          ASSERT_EQ(again->CredentialVersion(), g);
        }
        ASSERT_TRUE(c.Device(id));
        auto st = c.Status();
        ASSERT_EQ(static_cast<int64_t>(st.Count), st.Versions.at("count"));
        // The status is read after the device, so its generation may be newer than g but never
        // older.
        ASSERT_GE(st.Versions.at("generation"), g) << "states went backwards";
        ++n;
      }
      reads += n;
    });
  }
  for (int64_t g = 1; g <= 300; ++g) {
    ASSERT_TRUE(c.Replace(generation(g)).ok());
    // Errors come and go between the replacements; neither setting nor clearing one may disturb
    // the devices or versions that readers see.
    c.SetError(g % 2 ? core::Error::New("odd") : core::Error());
    if (g % 50 == 0) std::this_thread::yield();
  }
  // The readers loop until they see this flag, so it has to be set before the joins.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(c.Status().Versions.at("generation"), 300);
}

// Readers that look devices up in place while the writer replaces the state
// as fast as it can: the device a reader is handed stays whole, and alive,
// until its callback returns (a freed or half-replaced one fails, or trips
// the sanitizers).
TEST(Cache, InPlaceReadersSeeWholeDevices) {
  Cache c;
  ASSERT_TRUE(c.Replace(generation(0)).ok());
  std::atomic<bool> stop{false};
  std::atomic<int64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 6; ++r) {
    readers.emplace_back([&, r] {
      int64_t n = 0;
      int64_t seen = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const uint32_t id = 1 + static_cast<uint32_t>((n * 5 + r) % kDevices);
        const std::string name = "dev-" + core::Hex08(id);
        // The callback returns a value, and gtest's ASSERT macros work only in functions returning
        // void. It therefore reports a broken device as a negative code, and a sound one as its
        // generation.
        const int64_t g = c.WithUsername(name, [&](const DeviceRecord* d) -> int64_t {
          if (d == nullptr || d->DeviceID() != id || d->Username() != name) return -1;
          // Read it twice, well apart: a state freed or changed in between shows.
          const std::string secret(d->SecretHex());
          if (secret != generationSecret(id, d->CredentialVersion())) return -2;
          // The key comes from the id alone and is the same in all generations, so it can be
          // compared with a freshly built device.
          if (!iotauth::ValidCredentials(*d, secret, name) || d->KeyHex() != makeDevice(id).KeyHex) return -3;
          return d->SecretHex() == secret ? d->CredentialVersion() : -4;
        });
        // Generations start at 0 and only grow, so this one check catches both the negative codes
        // and a reader that is handed an older state than before.
        ASSERT_GE(g, seen) << "device " << id << " (negative: a broken device)";
        seen = g;
        c.WithUsername("nobody", [](const DeviceRecord* d) { ASSERT_EQ(d, nullptr); });
        ++n;
      }
      reads += n;
    });
  }
  // No pause and no SetError here, so states are retired as fast as possible while callbacks are
  // still reading them.
  for (int64_t g = 1; g <= 2000; ++g) ASSERT_TRUE(c.Replace(generation(g)).ok());
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(reads.load(), 0);
}

}  // namespace
