/*
 * Generates device identities with random secrets, converts snapshots to JSON and back, and keeps
 * them in a private file. LoadOrGenerateIdentities joins the steps: an existing file is read and
 * decoded, while a missing one is created from freshly generated identities. SnapshotData builds
 * the JSON both for the identity file and for the slot service's snapshot answer, so the two carry
 * the same members. Failures come back as core::Error values.
 */
#include "slotdev/identities.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

#include "core/text.h"

namespace slotdev {

namespace {

core::Result<std::string> randomHex16() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(core::Error::New("random bytes unavailable"));
  }
  return core::HexUpper(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Reads errno when called, so it has to run before a further system call, such as close or unlink,
// can overwrite the value.
core::Error errnoError(std::string_view what, const std::string& path) {
  return core::Error::New(std::string(what) + " " + path + ": " + std::strerror(errno));
}

// One identity of the file, its fields as the slot service names them.
core::Error readDevice(const core::json::Value& v, iotauth::Device& d) {
  auto r = core::json::ObjectReader::From(v);
  if (!r) return r.error();
  // A braced list is evaluated left to right, so all the reads run, and the loop below returns the
  // first failure in this order.
  const core::Error errs[] = {
      r->String("identity_id", d.IdentityID),
      r->Uint32("device_id", d.DeviceID),
      r->String("device_id_hex", d.DeviceIDHex),
      r->Uint16("iot_type", d.IotType),
      r->String("iot_type_hex", d.IotTypeHex),
      r->String("username", d.Username),
      r->String("secret_hex", d.SecretHex),
      r->String("key_hex", d.KeyHex),
      r->String("lifecycle", d.Lifecycle),
      r->Uint16("platform", d.Platform),
      r->String("uuid_hex", d.UUIDHex),
      r->Int64("credential_version", d.CredentialVersion),
      r->Bool("enabled", d.Enabled),
  };
  for (const auto& err : errs) {
    if (err) return err;
  }
  return {};
}

core::Error readVersions(const core::json::Value* v, iotauth::VersionMap& out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return core::json::TypeError(*v, "field \"versions\"", "object");
  for (const auto& [name, n] : v->items()) {
    int64_t version = 0;
    if (auto err = core::json::ReadInt64(n, "field " + core::Quote(name), version)) return err;
    out[name] = version;
  }
  return {};
}

core::Error readDevices(const core::json::Value* v, std::vector<iotauth::Device>& out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return core::json::TypeError(*v, "field \"devices\"", "array");
  for (const auto& e : *v) {
    // A new Device for each element, so a field that the element leaves out can't keep the
    // previous device's value.
    iotauth::Device d;
    if (auto err = readDevice(e, d)) return err;
    out.push_back(std::move(d));
  }
  return {};
}

}  // namespace

core::Result<iotauth::Snapshot> GenerateIdentities(size_t count, uint32_t firstID) {
  iotauth::Snapshot s;
  s.Versions["identities"] = 1;
  s.Devices.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    uint32_t id = firstID + static_cast<uint32_t>(i);
    // DeviceIDs 0 and 0xFFFFFFFF are refused, and id < firstID catches a sum that wrapped past 32
    // bits. With firstID 0xFFFFFFFE one identity succeeds, but a second would get 0xFFFFFFFF,
    // which fails the whole call.
    if (id == 0 || id == 0xFFFFFFFFu || id < firstID) {
      return std::unexpected(core::Error::New("too many identities for first DeviceID " + core::Hex08(firstID)));
    }
    auto secret = randomHex16();
    if (!secret) return std::unexpected(secret.error());
    auto key = randomHex16();
    if (!key) return std::unexpected(key.error());
    auto uuid = randomHex16();
    if (!uuid) return std::unexpected(uuid.error());
    iotauth::Device d;
    d.IdentityID = "dev-identity-" + core::Hex08(id);
    d.DeviceID = id;
    d.DeviceIDHex = core::Hex08(id);
    d.IotType = 1;
    d.IotTypeHex = "0001";
    d.Username = "tmx3-" + core::Hex08(id);
    d.SecretHex = *secret;
    d.KeyHex = *key;
    d.Lifecycle = "active";
    d.Platform = 1;
    d.UUIDHex = *uuid;
    d.CredentialVersion = 1;
    d.Enabled = true;
    s.Devices.push_back(std::move(d));
  }
  return s;
}

core::json::Value SnapshotData(const iotauth::Snapshot& s) {
  using core::json::Value;
  // Starting from an explicit object and array makes empty collections come out as {} and []
  // instead of null. The member names below are the ones readDevice looks for, so a rename has to
  // be made in both places.
  Value versions = Value::object();
  for (const auto& [k, v] : s.Versions) versions[k] = v;
  Value devices = Value::array();
  for (const auto& d : s.Devices) {
    Value o = Value::object();
    o["identity_id"] = d.IdentityID;
    o["device_id"] = d.DeviceID;
    o["device_id_hex"] = d.DeviceIDHex;
    o["iot_type"] = d.IotType;
    o["iot_type_hex"] = d.IotTypeHex;
    o["username"] = d.Username;
    o["secret_hex"] = d.SecretHex;
    o["key_hex"] = d.KeyHex;
    o["lifecycle"] = d.Lifecycle;
    o["platform"] = d.Platform;
    o["uuid_hex"] = d.UUIDHex;
    o["credential_version"] = d.CredentialVersion;
    o["enabled"] = d.Enabled;
    devices.push_back(std::move(o));
  }
  Value data = Value::object();
  data["versions"] = std::move(versions);
  data["devices"] = std::move(devices);
  return data;
}

std::string SnapshotBody(const iotauth::Snapshot& s) {
  core::json::Value top = core::json::Value::object();
  top["data"] = SnapshotData(s);
  return core::json::EncodeCompact(top);
}

std::string VersionsBody(const iotauth::VersionMap& v) {
  using core::json::Value;
  Value versions = Value::object();
  for (const auto& [k, n] : v) versions[k] = n;
  Value data = Value::object();
  data["versions"] = std::move(versions);
  Value top = Value::object();
  top["data"] = std::move(data);
  return core::json::EncodeCompact(top);
}

std::string ErrorBody(std::string_view message) {
  core::json::Value top = core::json::Value::object();
  top["message"] = std::string(message);
  return core::json::EncodeCompact(top);
}

// Leaves out the "data" wrapper that SnapshotBody adds, because DecodeIdentities looks for
// "versions" and "devices" at the top level.
std::string EncodeIdentities(const iotauth::Snapshot& s) { return SnapshotData(s).dump(2) + "\n"; }

core::Result<iotauth::Snapshot> DecodeIdentities(std::string_view text) {
  auto fail = [](core::Error err) { return core::Fail(core::Error::Wrap("decode identities", std::move(err))); };
  // Exactly one JSON value, valid UTF-8, and nothing after it.
  auto top = core::json::Value::parse(text, nullptr, /*allow_exceptions=*/false);
  if (top.is_discarded()) return fail(core::Error::New("not one JSON value"));
  auto r = core::json::ObjectReader::From(top);
  if (!r) return fail(r.error());
  iotauth::Snapshot s;
  if (auto err = readVersions(r->Find("versions"), s.Versions)) return fail(err);
  if (auto err = readDevices(r->Find("devices"), s.Devices)) return fail(err);
  return s;
}

core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(errnoError("open", path));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(errnoError("read", path));
  return out.str();
}

core::Result<iotauth::Snapshot> LoadIdentities(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  auto s = DecodeIdentities(*text);
  if (!s) return std::unexpected(core::Error::Wrap("load " + path, s.error()));
  return s;
}

core::Result<iotauth::Snapshot> LoadOrGenerateIdentities(const std::string& path, size_t count) {
  struct stat st {};
  // An existing file is loaded or reported as an error, but not regenerated, so damaged identities
  // stay on disk for repair. Below, ENOENT alone leads to generation.
  if (::stat(path.c_str(), &st) == 0) return LoadIdentities(path);
  if (errno != ENOENT) return std::unexpected(errnoError("stat", path));
  auto s = GenerateIdentities(count);
  if (!s) return std::unexpected(core::Error::Wrap("generate identities", s.error()));
  // The snapshot is returned only after the file is written, so the secrets in use are the ones a
  // later start will load.
  if (auto err = WritePrivateFile(path, EncodeIdentities(*s))) return std::unexpected(err);
  return s;
}

core::Error WritePrivateFile(const std::string& path, std::string_view content) {
  // Staying in the target's directory keeps the rename within one file system. The process ID
  // separates processes, but calls for one path inside a process share this name and have to run
  // one after another.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("create", tmp);
  size_t done = 0;
  // write may take fewer bytes than asked: if it takes 4 of 10, done becomes 4 and the next turn
  // sends the remaining 6. A call interrupted by a signal is repeated.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      auto err = errnoError("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return err;
    }
    done += static_cast<size_t>(n);
  }
  // Flushed before the rename, so the final name isn't given to content still on its way to the
  // disk. The result is kept for later because the descriptor must be closed either way.
  bool synced = ::fsync(fd) == 0;
  if (::close(fd) != 0 || !synced) {
    auto err = errnoError("write", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = errnoError("rename to", path);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

}  // namespace slotdev
