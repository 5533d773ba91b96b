// JSON for the whole server: values are nlohmann::ordered_json; this file adds
// the one writer every HTTP answer uses and the strict readers for request
// and peer bodies.
//
// Writing: members come out in insertion order, so a record is built field by
// field in its declared order and a map is built with Map(), which sorts
// member names by bytes. Strings escape <, > and & as \u003c \u003e \u0026,
// control characters and U+2028/U+2029 are escaped, invalid UTF-8 becomes
// \ufffd, and Encode ends the text with one line break.
//
// Reading: DecodeFirst reads only the first JSON value within a byte limit;
// ObjectReader matches member names without regard to ASCII letter case (the
// last matching member wins), refuses a value of the wrong type, and leaves
// the target untouched for null or an absent member.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace core::json {

using Value = nlohmann::ordered_json;

// An object whose members are sorted by name in byte order.
Value Map(std::map<std::string, Value> members);

// Compact JSON text followed by one line break.
std::string Encode(const Value& v);
// Compact JSON text without the line break.
std::string EncodeCompact(const Value& v);
// Appends the quoted, escaped form of a string.
void AppendString(std::string& out, std::string_view s);

// Decodes the first JSON value found in the first `limit` bytes of `body`;
// what follows that value is ignored. Empty input, malformed input or a value
// that does not end within the limit fail.
Result<Value> DecodeFirst(std::string_view body, size_t limit);

// Reads members of one decoded object by name.
class ObjectReader {
 public:
  // null reads as an object without members; any other non-object fails.
  static Result<ObjectReader> From(const Value& v);

  // The last member whose name equals `name` ignoring ASCII case, or nullptr.
  const Value* Find(std::string_view name) const;

  Error String(std::string_view name, std::string& out) const;
  Error Bool(std::string_view name, bool& out) const;
  Error Int64(std::string_view name, int64_t& out) const;
  Error Int32(std::string_view name, int32_t& out) const;
  Error Uint16(std::string_view name, uint16_t& out) const;
  Error Uint32(std::string_view name, uint32_t& out) const;
  Error Uint64(std::string_view name, uint64_t& out) const;

 private:
  explicit ObjectReader(const Value* v) : v_(v) {}
  const Value* v_;  // nullptr for null
};

// The error for a value of the wrong type: "json: cannot unmarshal <kind>
// into <what> of type <want>".
Error TypeError(const Value& v, std::string_view what, std::string_view want);

// Integer readers for a single value (null leaves `out` unchanged). `what`
// names the value in the error text.
Error ReadInt64(const Value& v, std::string_view what, int64_t& out);
Error ReadUint64(const Value& v, std::string_view what, uint64_t& out);

}  // namespace core::json
