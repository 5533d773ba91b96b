// JSON of the slot service: the registration record out, the snapshot and
// version envelopes in.
#include "slot/codec.h"

#include <rapidjson/reader.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>

#include "core/json.h"
#include "core/text.h"

namespace slot {

namespace {

using core::Error;
using core::json::ObjectReader;
using core::json::Value;

// The whole body must be one JSON value (trailing bytes other than white
// space are an error, as they would be for any strict decoder).
core::Result<Value> parseWhole(std::string_view body) {
  Value v = Value::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!v.is_discarded()) return v;
  // Only for the error text: tells truncation from bad syntax.
  auto first = core::json::DecodeFirst(body, body.size());
  if (!first) return core::Fail(first.error());
  return core::Fail(Error::New("invalid character after top-level value"));
}

// ---- The streaming decoder of the success envelopes, on RapidJSON's SAX
// reader: the body is read through a stream that asks for the next piece
// when the current one is used up, and the handler below keeps only the
// device being decoded.

// The body as the reader sees it: the current piece, refilled from the
// source at its end, then '\0' for ever. The reader uses it in place (no
// copyOptimization: copying it into locals and back costs more than it
// saves here); what the refill needs beside the piece lives in Feed.
struct Feed {
  const BodyPieces* next;
  bool ended = false;  // the source has said the body is over
};

struct Piece {
  const char* cur;
  const char* end;
  intptr_t base;  // offset in the body minus the address, for Tell
};

// The piece after the one that ends at `end`; an empty one at the body's end.
[[gnu::noinline]] Piece nextPiece(Feed* feed, const char* end, intptr_t base) {
  if (!feed->ended) {
    const intptr_t offset = reinterpret_cast<intptr_t>(end) + base;
    std::string_view piece = (*feed->next)();
    if (!piece.empty())
      return {piece.data(), piece.data() + piece.size(), offset - reinterpret_cast<intptr_t>(piece.data())};
    feed->ended = true;
  }
  return {end, end, base};
}

class PieceStream {
 public:
  using Ch = char;

  explicit PieceStream(Feed* feed) : feed_(feed) {}

  RAPIDJSON_FORCEINLINE Ch Peek() const {
    if (RAPIDJSON_UNLIKELY(p_.cur == p_.end)) {
      p_ = nextPiece(feed_, p_.end, p_.base);
      if (p_.cur == p_.end) return '\0';
    }
    return *p_.cur;
  }
  RAPIDJSON_FORCEINLINE Ch Take() {
    if (RAPIDJSON_UNLIKELY(p_.cur == p_.end)) {
      p_ = nextPiece(feed_, p_.end, p_.base);
      if (p_.cur == p_.end) return '\0';
    }
    return *p_.cur++;
  }
  size_t Tell() const { return static_cast<size_t>(reinterpret_cast<intptr_t>(p_.cur) + p_.base); }

  // The current piece's bytes not read yet, for reading a run of them at once.
  const char* Current() const { return p_.cur; }
  const char* End() const { return p_.end; }
  void Skip(size_t n) { p_.cur += n; }

  // The reader's writing side, used only for parsing in place: never here.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

  // True when every byte of the body has been read and the body is over (a
  // '\0' that the reader saw was the end, not a NUL byte of the body).
  bool AtEnd() const { return p_.cur == p_.end && feed_->ended; }

 private:
  mutable Piece p_{nullptr, nullptr, 0};
  Feed* feed_;
};

// The allocator of the reader's stack: the C library's, as a type of its
// own, so that the reader's stack below is this decoder's alone.
struct StackAllocator : rapidjson::CrtAllocator {};

using Reader = rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, StackAllocator>;

}  // namespace
}  // namespace slot

namespace rapidjson {

namespace internal {

// The reader's stack gets its memory on the first push. RapidJSON checks for
// room by adding the size pushed to the top of the stack, which is null
// before that first push: arithmetic on a null pointer, undefined behaviour
// (as is a pointer past the end of the memory when the stack is full). The
// room left is compared instead; it is 0 for the stack without memory. The
// reader pushes its text (char) and its nesting (SizeType).
template <>
template <>
inline RAPIDJSON_FORCEINLINE void Stack<slot::StackAllocator>::Reserve<char>(size_t count) {
  if (RAPIDJSON_UNLIKELY(static_cast<size_t>(stackEnd_ - stackTop_) < count)) Expand<char>(count);
}

template <>
template <>
inline RAPIDJSON_FORCEINLINE void Stack<slot::StackAllocator>::Reserve<SizeType>(size_t count) {
  if (RAPIDJSON_UNLIKELY(static_cast<size_t>(stackEnd_ - stackTop_) / sizeof(SizeType) < count)) {
    Expand<SizeType>(count);
  }
}

}  // namespace internal

template <>
struct StreamTraits<slot::PieceStream> {
  enum { copyOptimization = 0 };
};

// The reader copies a string's text one byte at a time, through every check
// it makes; for its own in-memory streams it first copies the run of bytes
// that need no check at once. This does the same for the body's pieces: the
// run of bytes up to the next quote, backslash or control character within
// the current piece. Bytes from 0x80 up are copied as they are: the handler
// checks every string and key as UTF-8 (see Handler::String).
template <>
template <>
inline void slot::Reader::ScanCopyUnescapedString(slot::PieceStream& is, slot::Reader::StackStream<char>& os) {
  const char* p = is.Current();
  const char* end = is.End();
  const char* q = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - q >= 16) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    // s < 0x20 (unsigned) <=> max(s, 0x1F) == 0x1F
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(s, quote), _mm_cmpeq_epi8(s, backslash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(s, control), control));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) {
      q += __builtin_ctz(static_cast<unsigned>(mask));
      end = q;  // found: the scan is over
      break;
    }
    q += 16;
  }
#endif
  while (q < end) {
    const auto c = static_cast<unsigned char>(*q);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++q;
  }
  const auto n = static_cast<SizeType>(q - p);
  if (n == 0) return;
  std::memcpy(os.Push(n), p, n);
  is.Skip(n);
}

}  // namespace rapidjson

namespace slot {
namespace {

// The kind of a JSON value as the type errors name it.
enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "value";
}

// One scalar value as the reader reports it; a number keeps its literal.
struct Scalar {
  Kind kind;
  std::string_view text;  // a string's text or a number's literal
  bool flag = false;      // a bool's value
};

// "json: cannot unmarshal <kind> [<literal>] into <what> of type <want>",
// the text core::json::TypeError gives for a decoded value.
Error typeError(Kind kind, std::string_view literal, std::string_view what, std::string_view want) {
  std::string msg = "json: cannot unmarshal ";
  msg += kindName(kind);
  if (kind == Kind::Number) {
    msg += ' ';
    msg += literal;
  }
  msg += " into ";
  msg += what;
  msg += " of type ";
  msg += want;
  return Error::New(std::move(msg));
}

Error typeError(const Scalar& v, std::string_view what, std::string_view want) {
  return typeError(v.kind, v.text, what, want);
}

// An integer literal's value, within int64 or uint64 (JSON keeps them apart
// only by sign). False for a fraction, an exponent or a value beyond both.
struct Integer {
  bool negative = false;
  uint64_t magnitude = 0;
};

bool parseInteger(std::string_view lit, Integer& out) {
  out.negative = !lit.empty() && lit[0] == '-';
  if (out.negative) lit.remove_prefix(1);
  if (lit.empty()) return false;
  auto [ptr, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), out.magnitude);
  return ec == std::errc() && ptr == lit.data() + lit.size();
}

bool toInt64(const Scalar& v, int64_t& out) {
  Integer n;
  if (v.kind != Kind::Number || !parseInteger(v.text, n)) return false;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!n.negative) {
    if (n.magnitude > kMax) return false;
    out = static_cast<int64_t>(n.magnitude);
    return true;
  }
  if (n.magnitude > kMax + 1) return false;
  out = n.magnitude == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n.magnitude);
  return true;
}

// Unsigned up to `max`; "-0" reads as 0, as it does for any JSON reader that
// keeps integers apart from floats.
bool toUnsigned(const Scalar& v, uint64_t max, uint64_t& out) {
  Integer n;
  if (v.kind != Kind::Number || !parseInteger(v.text, n)) return false;
  if (n.negative && n.magnitude != 0) return false;
  if (n.magnitude > max) return false;
  out = n.magnitude;
  return true;
}

// A device's members, in the order the slot service lists them (and the
// order in which a device's type errors are reported).
enum class Type : uint8_t { String, Uint32, Uint16, Int64, Bool };
struct FieldSpec {
  std::string_view key;
  Type type;
};
constexpr FieldSpec kFields[] = {
    {"identity_id", Type::String}, {"device_id", Type::Uint32},    {"device_id_hex", Type::String},
    {"iot_type", Type::Uint16},    {"iot_type_hex", Type::String}, {"username", Type::String},
    {"secret_hex", Type::String},  {"key_hex", Type::String},      {"lifecycle", Type::String},
    {"platform", Type::Uint16},    {"uuid_hex", Type::String},     {"credential_version", Type::Int64},
    {"enabled", Type::Bool},
};
constexpr int kFieldCount = static_cast<int>(std::size(kFields));
static_assert(kFieldCount <= 16);

const char* typeName(Type t) {
  switch (t) {
    case Type::String: return "string";
    case Type::Uint32: return "uint32";
    case Type::Uint16: return "uint16";
    case Type::Int64: return "int64";
    case Type::Bool: return "bool";
  }
  return "";
}

std::string* stringField(iotauth::Device& d, int f) {
  switch (f) {
    case 0: return &d.IdentityID;
    case 2: return &d.DeviceIDHex;
    case 4: return &d.IotTypeHex;
    case 5: return &d.Username;
    case 6: return &d.SecretHex;
    case 7: return &d.KeyHex;
    case 8: return &d.Lifecycle;
    case 10: return &d.UUIDHex;
    default: return nullptr;
  }
}

// Whether `key` is `name` (lower case letters and '_') ignoring ASCII case.
inline bool sameKey(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    const auto want = static_cast<unsigned char>(name[i]);
    // c | 0x20 is a lower case letter only for the letters of either case.
    if (c != want && (want < 'a' || want > 'z' || (c | 0x20) != want)) return false;
  }
  return true;
}

// Which device member a key names, ignoring ASCII case; -1 for none. The
// member after `last` is tried first: the slot service lists them in order.
int deviceField(std::string_view key, int last) {
  const int guess = last + 1 < kFieldCount ? last + 1 : 0;
  if (sameKey(key, kFields[guess].key)) return guess;
  for (int f = 0; f < kFieldCount; ++f) {
    if (sameKey(key, kFields[f].key)) return f;
  }
  return -1;
}

// Whether the text from byte i on is valid UTF-8.
[[gnu::noinline]] bool validTextFrom(const char* s, size_t n, size_t i) {
  const std::string_view text(s, n);
  while (i < n) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    if (core::DecodeRune(text, i, len) == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

// Whether a decoded string or key is valid UTF-8: every byte of the body's
// strings reaches the handler here (the reader is not asked to check them,
// see ScanCopyUnescapedString), and so does what their escapes stand for,
// where a lone surrogate (\udc00) would come out as the invalid form ED B0.
inline bool validText(const char* s, size_t n) {
  size_t i = 0;
  // Eight bytes at a time while they are ASCII, which the text of a device
  // always is.
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, s + i, 8);
    if ((w & 0x8080808080808080ull) != 0) return validTextFrom(s, n, i);
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return validTextFrom(s, n, i);
  }
  return true;
}

// The SAX handler: follows the envelope {"data":{"versions":{...},
// "devices":[{...},...]}}, skips everything else, and hands each device on
// as its object closes. A value that does not fit is remembered where it was
// found, so that a later member for the same field can still replace it (the
// last one wins), and the reader goes on to the body's end: bad syntax
// anywhere wins over it.
class Handler {
 public:
  // Without a sink only the version map is read; "devices" is then an
  // unknown key.
  explicit Handler(iotauth::DeviceSink* devices) : sink_(devices) {}

  bool BadText() const { return badText_; }
  // The outcome once the body has been read to its end without a syntax
  // error.
  core::Result<iotauth::VersionMap> Result();

  bool Null() { return scalar({Kind::Null, {}}); }
  bool Bool(bool b) { return scalar({Kind::Bool, {}, b}); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return scalar({Kind::Number, {s, n}}); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!validText(s, n)) return badTextFound();
    return scalar({Kind::String, {s, n}});
  }
  bool Key(const char* s, rapidjson::SizeType n, bool);
  bool StartObject() { return open(Kind::Object); }
  bool StartArray() { return open(Kind::Array); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }
  // Numbers arrive as their literals (kParseNumbersAsStringsFlag); these are
  // only there for the reader's interface.
  bool Int(int) { return true; }
  bool Uint(unsigned) { return true; }
  bool Int64(int64_t) { return true; }
  bool Uint64(uint64_t) { return true; }
  bool Double(double) { return true; }

 private:
  // Where the reader is: which container the next value or key belongs to.
  enum class At : uint8_t { Top, Envelope, Data, Versions, Devices, Device, After };
  // The member of the envelope or of "data" whose value comes next.
  enum class Member : uint8_t { Other, Data, Versions, Devices };

  struct VersionEntry {
    int64_t value = 0;
    size_t order = 0;  // when its key first appeared
    std::string err;   // the type error of the entry's last value, if any
  };

  bool badTextFound() {
    badText_ = true;
    return false;  // ends the parse; the body is refused as bad syntax
  }
  bool scalar(const Scalar& v);
  bool open(Kind k);
  bool close();
  // A "data" or "devices" member begins; false (and a lasting error) when it
  // would replace devices already handed on.
  bool replacing(std::string_view key);
  void resetData() {
    dataErr_ = {};
    versionsErr_ = {};
    versions_.clear();
    devicesErr_ = {};
  }
  void deviceValue(const Scalar& v);
  void deviceError(int f, Error e) {
    pending_ |= static_cast<uint16_t>(1u << f);
    pendingErr_[static_cast<size_t>(f)] = std::move(e);
  }
  void versionValue(const Scalar& v);
  void deviceEnded();
  // Skips the container that has just opened, and everything in it.
  bool skip() {
    skip_ = 1;
    return true;
  }

  iotauth::DeviceSink* sink_;
  At at_ = At::Top;
  Member member_ = Member::Other;
  int field_ = -1;      // the device member whose value comes next; -1 for an unknown one
  int lastField_ = -1;  // the device member named last
  size_t skip_ = 0;     // depth inside a skipped container
  bool stop_ = false;   // the outcome is settled: the rest is only checked for syntax
  bool badText_ = false;
  bool handedOn_ = false;  // devices of this body went to the sink

  Error lasting_;  // an error no later member can take back
  Error dataErr_, versionsErr_, devicesErr_;
  std::map<std::string, VersionEntry, std::less<>> versions_;
  size_t versionCount_ = 0;
  std::string versionKey_;

  iotauth::Device device_;  // the device being decoded, reused for every device
  uint16_t pending_ = 0;    // device members whose last value did not fit
  std::array<Error, kFieldCount> pendingErr_;
};

bool Handler::replacing(std::string_view key) {
  if (!handedOn_) return true;
  lasting_ = Error::New("json: repeated field \"" + std::string(key) + "\" after its devices were read");
  stop_ = true;
  return false;
}

bool Handler::Key(const char* s, rapidjson::SizeType n, bool) {
  std::string_view key(s, n);
  if (at_ == At::Device && !stop_ && skip_ == 0) {
    field_ = deviceField(key, lastField_);
    // A member's name in any ASCII case is ASCII: nothing to check.
    if (field_ >= 0) {
      lastField_ = field_;
      return true;
    }
  }
  if (!validText(s, n)) return badTextFound();
  if (stop_ || skip_ != 0) return true;
  switch (at_) {
    case At::Envelope: member_ = sameKey(key, "data") ? Member::Data : Member::Other; break;
    case At::Data:
      if (sameKey(key, "versions")) {
        member_ = Member::Versions;
      } else if (sink_ != nullptr && sameKey(key, "devices")) {
        member_ = Member::Devices;
      } else {
        member_ = Member::Other;
      }
      break;
    case At::Versions: versionKey_.assign(key); break;
    default: break;  // a device's unknown member: field_ is -1 already
  }
  return true;
}

bool Handler::scalar(const Scalar& v) {
  if (stop_ || skip_ != 0) return true;
  switch (at_) {
    case At::Top:
      at_ = At::After;
      if (v.kind != Kind::Null) {
        lasting_ = typeError(v, "object", "object");
        stop_ = true;
      }
      break;
    case At::Envelope:
      if (member_ != Member::Data || !replacing("data")) break;
      resetData();
      if (v.kind != Kind::Null) dataErr_ = typeError(v, "field \"data\"", "object");
      break;
    case At::Data:
      if (member_ == Member::Versions) {
        versionsErr_ = {};
        versions_.clear();
        if (v.kind != Kind::Null) versionsErr_ = typeError(v, "field \"versions\"", "map[string]int64");
      } else if (member_ == Member::Devices && replacing("devices")) {
        devicesErr_ = {};
        if (v.kind != Kind::Null) devicesErr_ = typeError(v, "field \"devices\"", "array");
      }
      break;
    case At::Versions: versionValue(v); break;
    case At::Devices:
      if (devicesErr_) break;
      if (v.kind == Kind::Null) {
        // A null device reads as one whose members are all absent.
        device_ = iotauth::Device{};
        sink_->Add(device_);
        handedOn_ = true;
      } else {
        devicesErr_ = typeError(v, "object", "object");
      }
      break;
    case At::Device:
      if (field_ >= 0) deviceValue(v);
      break;
    case At::After: break;
  }
  return true;
}

bool Handler::open(Kind k) {
  if (stop_) return true;
  if (skip_ != 0) {
    ++skip_;
    return true;
  }
  const Scalar v{k, {}};
  switch (at_) {
    case At::Top:
      if (k == Kind::Object) {
        at_ = At::Envelope;
        return true;
      }
      at_ = At::After;
      lasting_ = typeError(v, "object", "object");
      stop_ = true;
      return true;
    case At::Envelope:
      if (member_ != Member::Data || !replacing("data")) return skip();
      resetData();
      if (k == Kind::Object) {
        at_ = At::Data;
        return true;
      }
      dataErr_ = typeError(v, "field \"data\"", "object");
      return skip();
    case At::Data:
      if (member_ == Member::Versions) {
        versionsErr_ = {};
        versions_.clear();
        if (k == Kind::Object) {
          at_ = At::Versions;
          return true;
        }
        versionsErr_ = typeError(v, "field \"versions\"", "map[string]int64");
        return skip();
      }
      if (member_ == Member::Devices && replacing("devices")) {
        devicesErr_ = {};
        if (k == Kind::Array) {
          at_ = At::Devices;
          return true;
        }
        devicesErr_ = typeError(v, "field \"devices\"", "array");
      }
      return skip();
    case At::Versions: versionValue(v); return skip();
    case At::Devices:
      if (devicesErr_) return skip();
      if (k == Kind::Object) {
        at_ = At::Device;
        field_ = -1;
        lastField_ = -1;
        pending_ = 0;
        device_.IdentityID.clear();
        device_.DeviceID = 0;
        device_.DeviceIDHex.clear();
        device_.IotType = 0;
        device_.IotTypeHex.clear();
        device_.Username.clear();
        device_.SecretHex.clear();
        device_.KeyHex.clear();
        device_.Lifecycle.clear();
        device_.Platform = 0;
        device_.UUIDHex.clear();
        device_.CredentialVersion = 0;
        device_.Enabled = false;
        return true;
      }
      devicesErr_ = typeError(v, "object", "object");
      return skip();
    case At::Device:
      if (field_ >= 0) deviceValue(v);
      return skip();
    case At::After: return skip();
  }
  return skip();
}

bool Handler::close() {
  if (stop_) return true;
  if (skip_ != 0) {
    --skip_;
    return true;
  }
  switch (at_) {
    case At::Envelope: at_ = At::After; break;
    case At::Data: at_ = At::Envelope; break;
    case At::Versions: at_ = At::Data; break;
    case At::Devices: at_ = At::Data; break;
    case At::Device:
      at_ = At::Devices;
      deviceEnded();
      break;
    default: break;
  }
  return true;
}

void Handler::deviceValue(const Scalar& v) {
  const int f = field_;
  const FieldSpec& spec = kFields[f];
  const auto bit = static_cast<uint16_t>(1u << f);
  bool ok = true;
  switch (spec.type) {
    case Type::String: {
      std::string& out = *stringField(device_, f);
      if (v.kind == Kind::String) {
        out.assign(v.text);
      } else if (v.kind == Kind::Null) {
        out.clear();
      } else {
        ok = false;
      }
      break;
    }
    case Type::Bool:
      if (v.kind == Kind::Bool || v.kind == Kind::Null) {
        device_.Enabled = v.flag;
      } else {
        ok = false;
      }
      break;
    case Type::Uint32:
    case Type::Uint16: {
      uint64_t n = 0;
      const uint64_t max =
          spec.type == Type::Uint32 ? std::numeric_limits<uint32_t>::max() : std::numeric_limits<uint16_t>::max();
      if (v.kind != Kind::Null && !toUnsigned(v, max, n)) {
        ok = false;
      } else if (f == 1) {
        device_.DeviceID = static_cast<uint32_t>(n);
      } else if (f == 3) {
        device_.IotType = static_cast<uint16_t>(n);
      } else {
        device_.Platform = static_cast<uint16_t>(n);
      }
      break;
    }
    case Type::Int64: {
      int64_t n = 0;
      if (v.kind != Kind::Null && !toInt64(v, n)) {
        ok = false;
      } else {
        device_.CredentialVersion = n;
      }
      break;
    }
  }
  if (ok) {
    pending_ &= static_cast<uint16_t>(~bit);
    return;
  }
  deviceError(f, typeError(v, "field \"" + std::string(spec.key) + "\"", typeName(spec.type)));
}

void Handler::deviceEnded() {
  if (pending_ != 0) {
    // The first member in the device's own order whose value does not fit.
    for (int f = 0; f < kFieldCount; ++f) {
      if ((pending_ & (1u << f)) != 0) {
        devicesErr_ = std::move(pendingErr_[static_cast<size_t>(f)]);
        break;
      }
    }
    return;
  }
  sink_->Add(device_);
  handedOn_ = true;
}

void Handler::versionValue(const Scalar& v) {
  auto it = versions_.find(versionKey_);
  if (it == versions_.end()) {
    it = versions_.emplace(versionKey_, VersionEntry{}).first;
    it->second.order = versionCount_++;
  }
  VersionEntry& e = it->second;
  e.err.clear();
  e.value = 0;  // null stores the zero value under its key
  if (v.kind != Kind::Null && !toInt64(v, e.value)) {
    e.err = typeError(v, "versions value " + core::Quote(versionKey_), "int64").message();
  }
}

core::Result<iotauth::VersionMap> Handler::Result() {
  if (lasting_) return core::Fail(lasting_);
  if (dataErr_) return core::Fail(dataErr_);
  if (versionsErr_) return core::Fail(versionsErr_);
  const VersionEntry* bad = nullptr;
  for (const auto& [key, e] : versions_) {
    if (!e.err.empty() && (bad == nullptr || e.order < bad->order)) bad = &e;
  }
  if (bad != nullptr) return core::Fail(Error::New(bad->err));
  if (devicesErr_) return core::Fail(devicesErr_);
  iotauth::VersionMap out;
  for (auto& [key, e] : versions_) out.emplace(key, e.value);
  return out;
}

// Reads the whole body through the handler. Syntax is checked to the end
// even once the outcome is settled, so that bad syntax anywhere wins.
core::Result<iotauth::VersionMap> decode(const BodyPieces& next, iotauth::DeviceSink* devices) {
  Feed feed{&next};
  PieceStream in(&feed);
  // A byte order mark at the start is skipped, as the other readers of JSON
  // text here do.
  if (in.Peek() == '\xEF') {
    in.Take();
    if (in.Take() != '\xBB' || in.Take() != '\xBF') return core::Fail(Error::New("invalid character in JSON value"));
  }
  Handler h(devices);
  Reader reader;
  // Iterative: a deeply nested body must not exhaust the stack. Numbers come
  // as their literals, for exact range checks and the texts of errors. The
  // text of strings is checked as UTF-8 by the handler.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult r = reader.Parse<kFlags>(in, h);
  if (r.IsError()) {
    if (r.Code() == rapidjson::kParseErrorDocumentRootNotSingular) {
      return core::Fail(Error::New("invalid character after top-level value"));
    }
    if (!h.BadText() && in.AtEnd()) {
      return core::Fail(Error::New(r.Code() == rapidjson::kParseErrorDocumentEmpty ? "EOF" : "unexpected EOF"));
    }
    return core::Fail(Error::New("invalid character in JSON value"));
  }
  // The reader stops at a '\0'; unless that was the end, a NUL byte follows
  // the value.
  if (!in.AtEnd()) return core::Fail(Error::New("invalid character after top-level value"));
  return h.Result();
}

// A body held whole, as one piece.
BodyPieces wholeBody(std::string_view body) {
  return [body, given = false]() mutable -> std::string_view {
    if (given) return {};
    given = true;
    return body;
  };
}
}  // namespace

std::string EncodeRegisterInput(const RegisterInput& in) {
  Value v = Value::object();
  v["device_id"] = in.DeviceID;
  v["iot_type"] = in.IotType;
  v["model_no"] = in.ModelNo;
  v["vendor_id"] = in.VendorID;
  v["product_id"] = in.ProductID;
  v["version"] = in.Version;
  v["product_string"] = in.ProductString;
  v["platform"] = in.Platform;
  v["uuid_hex"] = in.UUIDHex;
  v["firmware_ver"] = in.FirmwareVer;
  v["launcher_ver"] = in.LauncherVer;
  v["config_ver"] = in.ConfigVer;
  v["protocol"] = in.Protocol;
  v["frame"] = in.Frame;
  return core::json::EncodeCompact(v);
}

core::Result<iotauth::VersionMap> DecodeSnapshot(const BodyPieces& next, iotauth::DeviceSink& devices) {
  return decode(next, &devices);
}

core::Result<iotauth::VersionMap> DecodeVersions(const BodyPieces& next) { return decode(next, nullptr); }

core::Result<iotauth::Snapshot> DecodeSnapshotResponse(std::string_view body) {
  iotauth::DeviceList devices;
  auto versions = DecodeSnapshot(wholeBody(body), devices);
  if (!versions) return core::Fail(versions.error());
  return iotauth::Snapshot{std::move(*versions), std::move(devices.devices)};
}

core::Result<iotauth::VersionMap> DecodeVersionsResponse(std::string_view body) {
  return DecodeVersions(wholeBody(body));
}

std::string DecodeErrorMessage(std::string_view body) {
  auto top = parseWhole(body);
  if (!top) return {};
  auto r = ObjectReader::From(*top);
  if (!r) return {};
  std::string message;
  if (r->String("message", message)) return {};
  return message;
}

}  // namespace slot
