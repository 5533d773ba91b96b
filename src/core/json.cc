/*
 * Converts values to JSON text and back. On the way out, encode walks a value recursively and
 * appends to one string, with AppendString and appendFloat writing the leaves that need care. On
 * the way in, DecodeFirst lets firstValueEnd mark the span of the first value, and the nlohmann
 * parser then judges its syntax. An ObjectReader over the result looks members up with Find and
 * stores only after type and range checks, so a failed read leaves the caller's variable as it
 * was.
 */
#include "core/json.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/text.h"

namespace core::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Without a precision argument, to_chars gives the fewest digits that read back as the same
// double, so 3.0 comes out as 3.
void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";  // not representable; never produced by the server's own values
    return;
  }
  double a = std::fabs(f);
  char buf[64];
  std::to_chars_result r;
  // Plain decimals cover 1e-6 up to but not including 1e21, which keeps the text well within buf.
  // Zero is excluded by hand because it would pass the a < 1e-6 test.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  r = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // e-07 -> e-7, as the classic writers do.
    size_t n = s.size();
    // For 1.5e-07, n is 7 and s[5] is the '0': the 7 moves over it and the last character goes,
    // giving 1.5e-7. In 1e-10 that place holds a '1', so it stays. Positive exponents start at 21
    // and have no leading zero.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s[n - 2] = s[n - 1];
      s.pop_back();
    }
  }
  out += s;
}

// Integers and floats have separate cases so that 64-bit integers do not lose digits by passing
// through a double. Kinds without a JSON form become null instead of failing.
void encode(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: out += "null"; return;
    case Value::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case Value::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
    case Value::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
    case Value::value_t::number_float: appendFloat(out, v.get<double>()); return;
    case Value::value_t::string: AppendString(out, v.get_ref<const std::string&>()); return;
    case Value::value_t::binary: out += "null"; return;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        encode(out, e);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendString(out, k);
        out += ':';
        encode(out, e);
      }
      out += '}';
      return;
    }
  }
}

// Finds the end of the first JSON value in s (after leading white space).
// Returns the end offset, or npos when the value does not end within s.
// Syntax errors are left to the parser: this only delimits.
size_t firstValueEnd(std::string_view s, bool atEOF) {
  size_t i = 0;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < s.size() && ws(s[i])) ++i;
  if (i == s.size()) return std::string_view::npos;
  char c = s[i];
  if (c == '{' || c == '[') {
    // One counter serves both bracket kinds, so [} counts as complete and is left for the parser
    // to reject. Brackets inside strings do not count: {"a":"}"} x ends at offset 9.
    int depth = 0;
    bool inString = false;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (inString) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          inString = false;
        }
        continue;
      }
      if (ch == '"') {
        inString = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  // A bare literal or number ends at the first delimiter, or at the true end of input.
  for (; i < s.size(); ++i) {
    char ch = s[i];
    if (ws(ch) || ch == ',' || ch == ']' || ch == '}' || ch == '{' || ch == '[' || ch == '"' || ch == ':') return i;
  }
  // In a window cut from a longer body, 12 may be the start of 123, so its end is not known.
  return atEOF ? s.size() : std::string_view::npos;
}

const char* typeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::string: return "string";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "value";
  }
}

std::string fieldName(std::string_view name) { return "field " + Quote(name); }

}  // namespace

// A number's text joins the message, as in "cannot unmarshal number 70000 into"; other kinds show
// only their name.
Error TypeError(const Value& v, std::string_view what, std::string_view want) {
  std::string msg = "json: cannot unmarshal ";
  msg += typeName(v);
  if (v.is_number()) msg += " " + v.dump();
  msg += " into ";
  msg += what;
  msg += " of type ";
  msg += want;
  return Error::New(std::move(msg));
}

Value Map(std::map<std::string, Value> members) {
  Value out = Value::object();
  // std::map iterates in key order and ordered_json keeps insertion order, so the result stays
  // sorted.
  for (auto& [k, v] : members) out[k] = std::move(v);
  return out;
}

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) {
    if (i > start) out.append(s.data() + start, i - start);
  };
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    // Length 1 marks a byte that does not decode. A U+FFFD really present in the text takes three
    // bytes and is copied unchanged.
    if (r == 0xFFFD && len == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      flush(i);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      i += len;
      start = i;
      continue;
    }
    i += len;
  }
  flush(s.size());
  out += '"';
}

std::string EncodeCompact(const Value& v) {
  std::string out;
  encode(out, v);
  return out;
}

std::string Encode(const Value& v) {
  std::string out;
  encode(out, v);
  out += '\n';
  return out;
}

Result<Value> DecodeFirst(std::string_view body, size_t limit) {
  // A body of exactly limit bytes is not cut. In a cut body, a value that ends inside the window
  // still decodes; with limit 4, 12345 fails because 1234 might go on.
  bool cut = body.size() > limit;
  std::string_view window = cut ? body.substr(0, limit) : body;
  size_t end = firstValueEnd(window, !cut);
  if (end == std::string_view::npos) {
    // The cut is tested first, since a truncated window does not show whether the body itself is
    // complete.
    if (cut) return Fail(Error::New("http: request body too large"));
    if (TrimSpace(window).empty()) return Fail(Error::New("EOF"));
    return Fail(Error::New("unexpected EOF"));
  }
  Value v = Value::parse(window.substr(0, end), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Fail(Error::New("invalid character in JSON value"));
  return v;
}

// The reader keeps a pointer to v, so v must outlive it and the pointers Find returns.
Result<ObjectReader> ObjectReader::From(const Value& v) {
  if (v.is_null()) return ObjectReader(nullptr);
  if (!v.is_object()) return Fail(TypeError(v, "object", "object"));
  return ObjectReader(&v);
}

// There is no early exit: for {"Name":1,"name":2} either spelling yields 2, as an exact match has
// no priority.
const Value* ObjectReader::Find(std::string_view name) const {
  if (v_ == nullptr) return nullptr;
  const Value* found = nullptr;
  for (const auto& [k, e] : v_->items()) {
    if (EqualFoldASCII(k, name)) found = &e;
  }
  return found;
}

Error ObjectReader::String(std::string_view name, std::string& out) const {
  const Value* v = Find(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return TypeError(*v, fieldName(name), "string");
  out = v->get<std::string>();
  return {};
}

Error ObjectReader::Bool(std::string_view name, bool& out) const {
  const Value* v = Find(name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(*v, fieldName(name), "bool");
  out = v->get<bool>();
  return {};
}

Error ReadInt64(const Value& v, std::string_view what, int64_t& out) {
  if (v.is_null()) return {};
  // is_number_integer is true for unsigned values too, so they are split off here and get the
  // upper limit check below, which refuses 9223372036854775808. The parser stores 5 as unsigned
  // and -5 as signed. Floats are refused even when whole, such as 1.0.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  return TypeError(v, what, "int64");
}

Error ReadUint64(const Value& v, std::string_view what, uint64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return {};
  }
  // Reached by integers stored as signed, as values built in code can be; -1 falls through to the
  // error.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return {};
  }
  return TypeError(v, what, "uint64");
}

Error ObjectReader::Int64(std::string_view name, int64_t& out) const {
  const Value* v = Find(name);
  if (v == nullptr) return {};
  return ReadInt64(*v, fieldName(name), out);
}

Error ObjectReader::Int32(std::string_view name, int32_t& out) const {
  const Value* v = Find(name);
  if (v == nullptr || v->is_null()) return {};
  // Read into a wider x, so that out changes only after the range check passes.
  int64_t x = 0;
  if (auto err = ReadInt64(*v, fieldName(name), x)) return err;
  if (x < std::numeric_limits<int32_t>::min() || x > std::numeric_limits<int32_t>::max()) {
    return TypeError(*v, fieldName(name), "int32");
  }
  out = static_cast<int32_t>(x);
  return {};
}

Error ObjectReader::Uint16(std::string_view name, uint16_t& out) const {
  const Value* v = Find(name);
  if (v == nullptr || v->is_null()) return {};
  uint64_t x = 0;
  // The error from ReadUint64 names uint64, so it is replaced by one naming uint16. 65535 passes;
  // 70000 and -1 fail.
  if (auto err = ReadUint64(*v, fieldName(name), x); err || x > std::numeric_limits<uint16_t>::max()) {
    return TypeError(*v, fieldName(name), "uint16");
  }
  out = static_cast<uint16_t>(x);
  return {};
}

Error ObjectReader::Uint32(std::string_view name, uint32_t& out) const {
  const Value* v = Find(name);
  if (v == nullptr || v->is_null()) return {};
  uint64_t x = 0;
  if (auto err = ReadUint64(*v, fieldName(name), x); err || x > std::numeric_limits<uint32_t>::max()) {
    return TypeError(*v, fieldName(name), "uint32");
  }
  out = static_cast<uint32_t>(x);
  return {};
}

Error ObjectReader::Uint64(std::string_view name, uint64_t& out) const {
  const Value* v = Find(name);
  if (v == nullptr) return {};
  return ReadUint64(*v, fieldName(name), out);
}

}  // namespace core::json
