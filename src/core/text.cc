/*
 * Converts between bytes, code points and hexadecimal digits, and compares, trims and cuts text
 * without regard to locale. DecodeRune is the base for quoting and trimming: it reports bad input
 * as U+FFFD with length 1, so a caller can go on byte by byte. Hex decoding rests on one lookup
 * table built at compile time. The functions share no mutable state, and the views they return
 * point into the caller's text, which must outlive them.
 */
#include "core/text.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

namespace core {

namespace {
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    // U+200B, the zero-width space, is not counted as white space: the range ends just before it.
    default: return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

// Needs i < s.size(). `len` starts at 1 and is raised only on success, so every early return
// already reports a single byte.
char32_t DecodeRune(std::string_view s, size_t i, size_t& len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b0 < 0x80) return b0;
  size_t need;
  char32_t r;
  char32_t min;
  // C0 and C1 could only begin overlong two-byte forms, so they end in the error branch, as do
  // stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0xFFFD;
  }
  // The last byte needed sits at i + need: for E2 82 alone, need is 2 and the size is 2, so the
  // sequence is cut short.
  if (i + need >= s.size()) return 0xFFFD;
  for (size_t k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0xFFFD;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (E0 80 80 gives 0, below 0x800), surrogates, and values past the end of
  // Unicode (F4 90 80 80 gives 0x110000).
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0xFFFD;
  len = need + 1;
  return r;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // The upper bits go in the first byte and the low six in the second: U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r < 0xA0) return false;        // C1 controls
  if (isSpaceRune(r)) return false;  // separators other than the ASCII blank
  if (r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F)) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xF0000) return false;  // supplementary private use
  return r <= 0x10FFFF;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = DecodeRune(s, i, len);
    // The length tells a bad byte from a genuine U+FFFD in the input, which takes three bytes and
    // is kept. A bad byte FF is written as \xff, so its value is not lost.
    if (r == 0xFFFD && len == 1) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
      i += 1;
      continue;
    }
    i += len;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrint(r)) {
      AppendRune(out, r);
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out.push_back(kLowerHex[r >> 4]);
      out.push_back(kLowerHex[r & 0xF]);
    } else {
      const bool big = r > 0xFFFF;
      out += big ? "\\U" : "\\u";
      for (int shift = big ? 28 : 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
    }
  }
  out.push_back('"');
  return out;
}

std::string Hex08(uint32_t v) {
  std::string out(8, '0');
  // Fills from the right, lowest four bits first, and writes all eight places: 0x2F gives
  // 0000002F.
  for (int i = 7; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = kUpperHex[v & 0xF];
  return out;
}

std::string HexUpper(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kUpperHex[b >> 4]);
    out.push_back(kUpperHex[b & 0xF]);
  }
  return out;
}

// The value of each byte as a hexadecimal digit, -1 for a byte that is none.
constexpr auto kHexValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) t['a' + c] = t['A' + c] = static_cast<int8_t>(10 + c);
  return t;
}();

// Where char is signed, a byte of 0x80 or more would be a negative index without the cast.
int HexDigitValue(char c) { return kHexValue[static_cast<unsigned char>(c)]; }

bool IsHex(std::string_view s) {
  // Every byte is looked at, without a branch on its value: the text may be a secret.
  bool ok = true;
  for (char c : s) ok &= kHexValue[static_cast<unsigned char>(c)] >= 0;
  return ok;
}

bool DecodeHex(std::string_view hex, std::span<uint8_t> out) {
  // Checked first, so that the indexes below stay within both buffers.
  if (hex.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexDigitValue(hex[2 * i]);
    int lo = HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Walks whole sequences from both ends, so multi-byte blanks such as U+3000 go too. A malformed
// byte decodes to U+FFFD, which is not white space, and stops the trim.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t r = DecodeRune(s, start, len);
    if (!isSpaceRune(r)) break;
    start += len;
  }
  size_t end = s.size();
  // For "a" followed by E3 80 80, b steps back from 3 to 1, the decoded length 3 reaches the end
  // at 4, and `end` becomes 1.
  while (end > start) {
    // Step back to the start of the last sequence.
    size_t b = end - 1;
    while (b > start && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80 && end - b < 4) --b;
    size_t len;
    char32_t r = DecodeRune(s, b, len);
    if (b + len != end) {  // not one well-formed sequence: treat the last byte alone
      b = end - 1;
      r = DecodeRune(s, b, len);
    }
    if (!isSpaceRune(r)) break;
    end = b;
  }
  return s.substr(start, end - start);
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // The two cases lie 32 apart: 'A' (65) becomes 'a' (97). Bytes outside A-Z, UTF-8 ones
    // included, must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool HasLowerASCII(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, which this keeps away from CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // s[end] is the first byte to be dropped; it exists because the size exceeds `max`. For E2 82 AC
  // with max 2, `end` goes 2, 1, 0 and the result is empty.
  size_t end = max;
  // Back up over continuation bytes so the cut never splits a sequence.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace core
