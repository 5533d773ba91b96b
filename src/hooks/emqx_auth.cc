#include "hooks/emqx_auth.h"

#include <array>
#include <boost/url/decode_view.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/parse_query.hpp>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.h"
#include "http/server/bearer.h"
#include "http/server/json_writer.h"
#include "wire/codec.h"

namespace hooks {

namespace {

using core::json::Value;

// ---- request decoding ----

// The members of emqxRequest by JSON key and form field name, in one order.
enum Field : size_t { kUsername, kPassword, kClientID, kAction, kTopic, kQoS, kRetain, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {"username", "password", "clientid", "action",
                                                                   "topic",    "qos",      "retain"};

std::string* textField(emqxRequest& r, size_t f) {
  switch (f) {
    case kUsername: return &r.Username;
    case kPassword: return &r.Password;
    case kClientID: return &r.ClientID;
    case kAction: return &r.Action;
    case kTopic: return &r.Topic;
    default: return nullptr;
  }
}

// The field of a JSON member name, kFieldCount for none.
size_t matchField(std::string_view key) {
  for (size_t f = 0; f < kFieldCount; ++f) {
    if (key.size() == kFieldNames[f].size() && core::EqualFoldASCII(key, kFieldNames[f])) return f;
  }
  return kFieldCount;
}

// Reads the body's object straight into an emqxRequest as the parser walks
// it, with no tree of the whole body: text members take the parser's own
// buffer, "qos" and "retain" become values (built member by member when they
// are lists or objects), and every other member is only checked. Members are
// taken in the order they come, so a later member of the same name wins.
class requestReader {
 public:
  explicit requestReader(emqxRequest& out) : out_(out) {}

  // The error that ended the walk: a member of the wrong type, or the parse
  // error's offset when the text itself is not JSON.
  core::Error typeError;
  size_t syntaxErrorAt = 0;

  bool null() {
    if (skipped_ > 0) return true;
    if (!open_.empty()) return add(Value());
    if (Value* raw = rawField()) *raw = nullptr;
    return true;  // null leaves a text member as it was
  }
  bool boolean(bool b) { return scalar(b); }
  bool number_integer(Value::number_integer_t n) { return scalar(n); }
  bool number_unsigned(Value::number_unsigned_t n) { return scalar(n); }
  bool number_float(Value::number_float_t x, const Value::string_t& /*text*/) { return scalar(x); }
  bool string(Value::string_t& s) {
    if (skipped_ > 0) return true;
    if (!open_.empty()) return add(Value(std::move(s)));
    if (std::string* text = textField(out_, field_)) {
      text->swap(s);  // the parser clears its buffer before the next token
    } else if (Value* raw = rawField()) {
      *raw = std::move(s);
    }
    return true;
  }
  bool binary(Value::binary_t& /*b*/) { return false; }  // JSON text has none
  bool key(Value::string_t& k) {
    if (skipped_ > 0) return true;
    if (!open_.empty()) {
      key_.swap(k);
    } else {
      field_ = matchField(k);
    }
    return true;
  }
  bool start_object(size_t /*elements*/) { return start(Value::value_t::object); }
  bool start_array(size_t /*elements*/) { return start(Value::value_t::array); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool parse_error(size_t position, const std::string& /*token*/, const nlohmann::detail::exception& /*ex*/) {
    syntaxErrorAt = position;
    return false;
  }

 private:
  Value* rawField() {
    if (field_ == kQoS) return &out_.QoS;
    if (field_ == kRetain) return &out_.Retain;
    return nullptr;
  }

  // Refuses a value other than text or null under a text member.
  bool refuse(const Value& v) {
    typeError = core::json::TypeError(v, "field " + core::Quote(kFieldNames[field_]), "string");
    return false;
  }

  template <class T>
  bool scalar(T v) {
    if (skipped_ > 0) return true;
    if (!open_.empty()) return add(Value(v));
    if (Value* raw = rawField()) {
      *raw = v;
    } else if (field_ < kQoS) {
      return refuse(Value(v));
    }
    return true;
  }

  // A list or object: built only under "qos" or "retain".
  bool start(Value::value_t kind) {
    if (!inBody_) {  // the body's own object: the caller has made sure of its "{"
      inBody_ = true;
      return true;
    }
    if (skipped_ > 0 || (open_.empty() && field_ == kFieldCount)) {
      ++skipped_;
      return true;
    }
    if (!open_.empty()) {
      open_.push_back(&place(Value(kind)));
    } else if (Value* raw = rawField()) {
      *raw = Value(kind);
      open_.push_back(raw);
    } else {
      return refuse(Value(kind));
    }
    return true;
  }

  bool end() {
    if (skipped_ > 0) {
      --skipped_;
    } else if (!open_.empty()) {
      open_.pop_back();
    }
    return true;  // else the body's object, after which the parser stops
  }

  // Into the innermost open list or object. A repeated name inside "qos" or
  // "retain" replaces the earlier member in its place, as a parsed tree does.
  Value& place(Value v) {
    Value& parent = *open_.back();
    if (parent.is_object()) return parent[key_] = std::move(v);
    parent.push_back(std::move(v));
    return parent.back();
  }
  bool add(Value v) {
    place(std::move(v));
    return true;
  }

  emqxRequest& out_;
  bool inBody_ = false;
  size_t field_ = kFieldCount;  // the member being read; kFieldCount for an unknown one
  size_t skipped_ = 0;          // depth inside an unknown member's list or object
  std::vector<Value*> open_;    // the lists and objects being built under "qos" or "retain"
  std::string key_;             // the last member name inside them
};

// The body the broker sends, read in one scan: an object whose members are
// plain text (no escapes, printable ASCII only), integers of up to 18
// digits, true, false or null, under any names. Anything else (escapes,
// UTF-8, fractions, exponents, lists, objects, a non-text value under a text
// member, text that is cut short or not JSON) returns false and is left to
// requestReader, which decides every such body, so the two never disagree.
// `text` begins with the object's "{"; what follows its "}" is not looked at.
class plainObjectReader {
 public:
  explicit plainObjectReader(std::string_view text) : text_(text) {}

  bool read(emqxRequest& out) {
    pos_ = 1;
    skipBlanks();
    if (peek() == '}') return true;
    while (true) {
      std::string_view key;
      if (!plainText(key)) return false;
      skipBlanks();
      if (peek() != ':') return false;
      ++pos_;
      skipBlanks();
      if (!member(matchField(key), out)) return false;
      skipBlanks();
      const char c = peek();
      ++pos_;
      if (c == '}') return true;
      if (c != ',') return false;
      skipBlanks();
    }
  }

 private:
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }

  void skipBlanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // A quoted text of printable ASCII without escapes.
  bool plainText(std::string_view& out) {
    if (peek() != '"') return false;
    const size_t begin = ++pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        out = text_.substr(begin, pos_ - begin);
        ++pos_;
        return true;
      }
      if (c < 0x20 || c >= 0x80 || c == '\\') return false;
      ++pos_;
    }
    return false;
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // An integer as JSON writes it: no leading zeros, no fraction or exponent.
  bool integer(Value& out) {
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    const size_t begin = pos_;
    uint64_t magnitude = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      magnitude = magnitude * 10 + static_cast<uint64_t>(text_[pos_] - '0');
      ++pos_;
    }
    const size_t digits = pos_ - begin;
    if (digits == 0 || digits > 18 || (digits > 1 && text_[begin] == '0')) return false;
    const char next = peek();
    if (next == '.' || next == 'e' || next == 'E') return false;
    // As the general reader types them: a minus sign makes a signed number.
    if (negative) {
      out = Value::number_integer_t(-static_cast<int64_t>(magnitude));
    } else {
      out = Value::number_unsigned_t(magnitude);
    }
    return true;
  }

  bool member(size_t field, emqxRequest& out) {
    const bool text = field < kQoS;
    const char c = peek();
    if (c == '"') {
      std::string_view v;
      if (!plainText(v)) return false;
      if (text) {
        textField(out, field)->assign(v);
      } else if (field == kQoS) {
        out.QoS = std::string(v);
      } else if (field == kRetain) {
        out.Retain = std::string(v);
      }
      return true;
    }
    Value v;
    if (c == 'n') {
      if (!literal("null")) return false;
      if (text) return true;  // null leaves a text member as it was
    } else if (c == 't' || c == 'f') {
      if (!literal(c == 't' ? "true" : "false")) return false;
      v = c == 't';
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      if (!integer(v)) return false;
    } else {
      return false;
    }
    if (text) return false;  // a type error, worded by the general reader
    if (field == kQoS) {
      out.QoS = std::move(v);
    } else if (field == kRetain) {
      out.Retain = std::move(v);
    }
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

core::Result<emqxRequest> decodeJSONRequest(const httpserver::Request& req, bool plainScan) {
  const std::string_view body = req.Body();
  const bool cut = body.size() > kMaxHookBodyBytes || req.BodyTruncated();
  const std::string_view window = body.substr(0, kMaxHookBodyBytes);
  const size_t start = window.find_first_not_of(" \t\n\r");
  if (start == std::string_view::npos || window[start] != '{') {
    // Anything but an object is either null, an empty request, or a failure;
    // the general reader also settles where a bare literal ends.
    auto decoded = core::json::DecodeFirst(body, kMaxHookBodyBytes);
    if (!decoded) return core::Fail(decoded.error());
    if (decoded->is_null()) return emqxRequest{};
    return core::Fail(core::json::TypeError(*decoded, "emqxRequest", "object"));
  }
  const std::string_view text = window.substr(start);
  emqxRequest out;
  if (plainScan && plainObjectReader(text).read(out)) return out;
  out = emqxRequest{};
  requestReader reader(out);
  // Not strict: the parser stops at the end of the first value and never
  // looks at what follows.
  if (Value::sax_parse(text.data(), text.data() + text.size(), &reader, nlohmann::json::input_format_t::json,
                       /*strict=*/false)) {
    return out;
  }
  if (reader.typeError) return core::Fail(std::move(reader.typeError));
  if (reader.syntaxErrorAt < text.size()) return core::Fail(core::Error::New("invalid character in JSON value"));
  return core::Fail(core::Error::New(cut ? "http: request body too large" : "unexpected EOF"));
}

// The first value of every wanted field in one URL-encoded text, for fields
// that no earlier text has given. False when the text is malformed.
//
// Boost 1.81's parse_query validates the view it is given but then measures
// the text again up to its terminating NUL (boostorg/url#757), so it is only
// ever handed a whole std::string, never a view into a larger buffer.
bool readFormFields(const std::string& text, std::array<std::optional<std::string>, kFieldCount>& fields) {
  if (text.empty()) return true;
  if (text.find(';') != std::string::npos) return false;
  auto params = boost::urls::parse_query(boost::urls::string_view(text.data(), text.size()));
  if (!params) return false;
  const boost::urls::encoding_opts form(/*space_as_plus=*/true);
  for (const auto& p : *params) {
    boost::urls::decode_view key(p.key, form);
    for (size_t f = 0; f < kFieldCount; ++f) {
      if (!fields[f] && key == boost::urls::string_view(kFieldNames[f].data(), kFieldNames[f].size())) {
        fields[f] = p.has_value ? p.value.decode(form) : std::string();
        break;
      }
    }
  }
  return true;
}

bool isFormBody(std::string_view contentType) {
  std::string_view media = contentType.substr(0, contentType.find(';'));
  return core::EqualFoldASCII(core::TrimSpace(media), "application/x-www-form-urlencoded");
}

core::Result<emqxRequest> decodeFormRequest(const httpserver::Request& req) {
  std::array<std::optional<std::string>, kFieldCount> fields;
  // The body first: its fields win over the query's.
  if (isFormBody(req.Header("Content-Type"))) {
    if (req.BodyTruncated()) return core::Fail(core::Error::New("http: request body too large"));
    if (!readFormFields(req.Body(), fields)) return core::Fail(core::Error::New("malformed form body"));
  }
  if (!readFormFields(std::string(req.RawQuery()), fields)) return core::Fail(core::Error::New("malformed query"));
  emqxRequest out;
  for (size_t f = 0; f < kFieldCount; ++f) {
    std::string v = fields[f] ? std::move(*fields[f]) : std::string();
    if (f == kQoS) {
      out.QoS = std::move(v);
    } else if (f == kRetain) {
      out.Retain = std::move(v);
    } else {
      *textField(out, f) = std::move(v);
    }
  }
  return out;
}

// ---- answers ----

Value resultAnswer(std::string_view result) { return core::json::Map({{"result", std::string(result)}}); }

Value allowWithRules(Value acl) {
  return core::json::Map({{"acl", std::move(acl)}, {"is_superuser", false}, {"result", "allow"}});
}

// A device may publish to its upstream topic and subscribe to its downstream
// topic, at QoS 0 and without retain, and nothing else.
Value deviceRules(uint32_t deviceID) {
  return Value::array({
      core::json::Map({{"action", "publish"},
                       {"permission", "allow"},
                       {"qos", Value::array({0})},
                       {"retain", false},
                       {"topic", wire::UpstreamTopic(deviceID)}}),
      core::json::Map({{"action", "subscribe"},
                       {"permission", "allow"},
                       {"qos", Value::array({0})},
                       {"topic", wire::DownstreamTopic(deviceID)}}),
      core::json::Map({{"action", "all"}, {"permission", "deny"}, {"topic", "#"}}),
  });
}

// The server's own account publishes replies to every device and subscribes to nothing.
Value serverRules() {
  return Value::array({
      core::json::Map({{"action", "publish"},
                       {"permission", "allow"},
                       {"qos", Value::array({0})},
                       {"retain", false},
                       {"topic", "iot/0001/+/downstream"}}),
      core::json::Map({{"action", "all"}, {"permission", "deny"}, {"topic", "#"}}),
  });
}

// Where the eight DeviceID digits of `topic` sit inside `text`.
size_t digitsOffset(const std::string& text, const std::string& topic) {
  return text.find('"' + topic + '"') + 1 + std::string_view("iot/0001/").size();
}

constexpr uint32_t kPlaceholderDeviceID = 0;

// strconv-style signed decimal: an optional sign and at least one digit,
// nothing else; out-of-range values clamp to the nearest limit.
std::optional<int64_t> parseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|
  uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (overflow || magnitude > (kMaxMagnitude - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (negative) {
    return overflow ? std::numeric_limits<int64_t>::min() : static_cast<int64_t>(0 - magnitude);
  }
  if (overflow || magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(magnitude);
}

}  // namespace

core::Result<emqxRequest> decodeEMQXRequest(const httpserver::Request& req) {
  if (req.Header("Content-Type").find("application/json") != std::string_view::npos) {
    return decodeJSONRequest(req, /*plainScan=*/true);
  }
  return decodeFormRequest(req);
}

core::Result<emqxRequest> decodeJSONRequestInFull(const httpserver::Request& req) {
  return decodeJSONRequest(req, /*plainScan=*/false);
}

int64_t qosValue(const Value& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // 2^63 is exactly representable; anything at or beyond it clamps.
    if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v.is_string()) return parseDecimal(v.get_ref<const std::string&>()).value_or(0);
  return -1;
}

bool retainValue(const Value& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

EMQXAuth::EMQXAuth(const iotauth::Cache& cache, httpserver::TokenPair tokens, const config::MQTTConfig& mqtt)
    : cache_(cache),
      tokens_(std::move(tokens)),
      serverUsername_(mqtt.Username),
      serverPassword_(mqtt.Password),
      serverClientID_(mqtt.ClientID),
      allowText_(core::json::Encode(resultAnswer("allow"))),
      denyText_(core::json::Encode(resultAnswer("deny"))),
      ignoreText_(core::json::Encode(resultAnswer("ignore"))),
      serverAllowText_(core::json::Encode(allowWithRules(serverRules()))),
      deviceAllowText_(core::json::Encode(allowWithRules(deviceRules(kPlaceholderDeviceID)))),
      deviceUpDigits_(digitsOffset(deviceAllowText_, wire::UpstreamTopic(kPlaceholderDeviceID))),
      deviceDownDigits_(digitsOffset(deviceAllowText_, wire::DownstreamTopic(kPlaceholderDeviceID))) {}

std::unique_ptr<EMQXAuth> NewEMQXAuth(const iotauth::Cache& cache, std::string token, const config::MQTTConfig& mqtt,
                                      std::string nextToken) {
  return std::unique_ptr<EMQXAuth>(new EMQXAuth(cache, {std::move(token), std::move(nextToken)}, mqtt));
}

core::Error EMQXAuth::Register(httpserver::Router& router) const {
  httpserver::RouteOptions opts;
  opts.maxBodyBytes = kMaxHookBodyBytes;
  if (auto err = router.Handle(
          "POST /api/emqx/authn", [this](const auto& req, auto& res) { serve(Hook::Authn, req, res); }, opts);
      !err.ok()) {
    return err;
  }
  return router.Handle(
      "POST /api/emqx/authz", [this](const auto& req, auto& res) { serve(Hook::Authz, req, res); }, opts);
}

void EMQXAuth::serve(Hook hook, const httpserver::Request& req, httpserver::Response& res) const {
  const auto started = core::Clock::now();
  const Verdict verdict = decide(hook, req);
  encode(hook, verdict, res);
  const HookResult result = verdict.result;
  const auto h = static_cast<size_t>(hook);
  latency_[h].Observe(core::Clock::now() - started);
  calls_.Add(h * kHookResults + static_cast<size_t>(result));
}

HookFigures EMQXAuth::Figures() const {
  HookFigures f;
  for (size_t h = 0; h < kHooks; ++h) {
    for (size_t r = 0; r < kHookResults; ++r) f.counts[h][r] = calls_.Load(h * kHookResults + r);
    f.latency[h] = latency_[h].Snapshot();
  }
  return f;
}

bool EMQXAuth::authorizedCaller(const httpserver::Request& req) const {
  return tokens_.Accepts(httpserver::PresentedToken(req));
}

bool EMQXAuth::isServerAccount(const emqxRequest& in) const {
  return !serverUsername_.empty() && !serverPassword_.empty() && in.Username == serverUsername_ &&
         in.ClientID == serverClientID_ && core::ConstantTimeEqual(in.Password, serverPassword_);
}

Verdict EMQXAuth::unknown(std::string_view username) {
  return {username.starts_with("tmx3-") ? HookResult::Deny : HookResult::Ignore};
}

Verdict EMQXAuth::decide(Hook hook, const httpserver::Request& req) const {
  if (!authorizedCaller(req)) return {HookResult::Unauthorized};
  auto in = decodeEMQXRequest(req);
  if (!in) return {HookResult::BadRequest};
  return hook == Hook::Authn ? authenticate(*in) : authorize(*in);
}

Verdict EMQXAuth::authenticate(const emqxRequest& in) const {
  if (isServerAccount(in)) return {HookResult::Allow, 0, true};
  // Disabled devices are found here too, so that they are denied rather than
  // left to the broker's other sources. The answer is written after the
  // cache state is let go.
  return cache_.WithUsername(in.Username, [&](const iotauth::DeviceRecord* d) -> Verdict {
    if (d == nullptr) return unknown(in.Username);
    if (!iotauth::ValidCredentials(*d, in.Password, in.ClientID)) return {HookResult::Deny};
    return {HookResult::Allow, d->DeviceID()};
  });
}

Verdict EMQXAuth::authorize(const emqxRequest& in) const {
  // No server-account case: its rights come with its authentication answer.
  return cache_.WithUsername(in.Username, [&](const iotauth::DeviceRecord* d) -> Verdict {
    if (d == nullptr) return unknown(in.Username);
    if (!d->Enabled() || in.ClientID != d->Username() || qosValue(in.QoS) != 0 || retainValue(in.Retain)) {
      return {HookResult::Deny};
    }
    // Plain text comparison: a wildcard filter is never expanded for a device.
    wire::TopicBuffer own;
    bool allowed = false;
    if (in.Action == "publish") {
      allowed = in.Topic == wire::UpstreamTopic(d->DeviceID(), own);
    } else if (in.Action == "subscribe" || in.Action == "subscribe_qos") {
      allowed = in.Topic == wire::DownstreamTopic(d->DeviceID(), own);
    }
    return {allowed ? HookResult::Allow : HookResult::Deny};
  });
}

void EMQXAuth::encode(Hook hook, const Verdict& v, httpserver::Response& res) const {
  switch (v.result) {
    case HookResult::Unauthorized: return WriteEncodedJSON(res, 401, denyText_);
    case HookResult::BadRequest: return WriteEncodedJSON(res, 400, denyText_);
    case HookResult::Deny: return WriteEncodedJSON(res, 200, denyText_);
    case HookResult::Ignore: return WriteEncodedJSON(res, 200, ignoreText_);
    case HookResult::Allow: break;
  }
  // Only authentication answers with rules.
  if (hook == Hook::Authz) return WriteEncodedJSON(res, 200, allowText_);
  if (v.serverAccount) return WriteEncodedJSON(res, 200, serverAllowText_);
  WriteEncodedJSON(res, 200, deviceAllowText_);
  std::string& body = res.Body();
  wire::PutDeviceIDHex(v.deviceID, body.data() + deviceUpDigits_);
  wire::PutDeviceIDHex(v.deviceID, body.data() + deviceDownDigits_);
}

}  // namespace hooks
