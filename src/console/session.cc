// The session token's text coding and MAC, the session cookie, and the
// request's scheme.
#include "console/session.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>

#include "core/text.h"

namespace console {

namespace {

using core::json::Map;

// The value of each base64url character, -1 for any other byte.
constexpr std::array<int8_t, 256> kBase64URLValues = [] {
  // Filling with -1 first matters because a zeroed entry would read as 'A', whose value is 0. '='
  // stays -1, so padded text is rejected by base64URLDecode.
  std::array<int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

core::Error illegalBase64(size_t at) {
  return core::Error::New("illegal base64 data at input byte " + std::to_string(at));
}

// White space as the HTTP header grammar knows it.
std::string_view trimHTTP(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool cookieNameValid(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // An HTTP token: visible ASCII without separators.
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Spaces and commas pass, while control bytes, non-ASCII bytes, quotes, semicolons and backslashes
// do not. An empty value is valid.
bool cookieValueValid(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') return false;
  }
  return true;
}

}  // namespace

core::json::Value sessionClaimsJSON(const sessionClaims& c) {
  core::json::Value v = core::json::Value::object();
  v["sub"] = c.Subject;
  v["email"] = c.Email;
  v["exp"] = c.Expires;
  return v;
}

std::string base64URLEncode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock writes padded standard base64 plus a terminating NUL, hence the extra byte.
  // For 32 input bytes that is 44 characters and the NUL; dropping the one '=' leaves 43.
  out.resize_and_overwrite(4 * ((bytes.size() + 2) / 3) + 1, [&](char* buf, size_t) {
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    size_t len = static_cast<size_t>(n);
    while (len > 0 && buf[len - 1] == '=') --len;
    for (size_t i = 0; i < len; ++i) {
      if (buf[i] == '+') buf[i] = '-';
      if (buf[i] == '/') buf[i] = '_';
    }
    return len;
  });
  return out;
}

// Accepts exactly one spelling per byte string: no padding, no white space, no stray low bits.
// "QQ" decodes to "A", but "QR" fails because its four leftover bits are 0001. Empty text decodes
// to an empty string.
core::Result<std::string> base64URLDecode(std::string_view text) {
  // A final group of one character carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return core::Fail(illegalBase64(text.size() - 1));
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    int v = kBase64URLValues[static_cast<unsigned char>(text[i])];
    if (v < 0) return core::Fail(illegalBase64(i));
    // At most 6 bits wait from earlier characters, so 12 are live after adding one; the mask drops
    // only bits already written out.
    acc = (acc << 6 | static_cast<uint32_t>(v)) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>(acc >> bits & 0xFF));
    }
  }
  // The bits left over are the last character's padding: they must be zero.
  if ((acc & ((1u << bits) - 1)) != 0) return core::Fail(illegalBase64(text.size() - 1));
  return out;
}

// Returns the raw 32 bytes of the MAC, not text; they may include NULs, so the length is passed
// along explicitly.
std::string hmacSHA256(std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// A positive maxAge is a lifetime in seconds, zero leaves the attribute out so the cookie ends
// with the browser session, and a negative one sends Max-Age=0, which deletes it. The value is
// inserted unescaped.
std::string sessionCookie(std::string_view value, int64_t maxAge, bool secure) {
  std::string out;
  out.append(kSessionCookie).append("=").append(value).append("; Path=/");
  if (maxAge > 0) {
    out.append("; Max-Age=").append(std::to_string(maxAge));
  } else if (maxAge < 0) {
    out.append("; Max-Age=0");
  }
  out.append("; HttpOnly");
  if (secure) out.append("; Secure");
  out.append("; SameSite=Strict");
  return out;
}

// Returns the first match with a valid value; a malformed one is skipped and the search goes on.
// The result is a view, not a copy.
std::optional<std::string_view> requestCookie(const httpserver::Request& req, std::string_view name) {
  for (std::string_view line : req.HeaderValues("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = trimHTTP(line.substr(0, semi));
      // Advance before any of the checks below, since their continue would otherwise see the same
      // part forever.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view key = trimHTTP(part.substr(0, eq));
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (!cookieNameValid(key) || key != name) continue;
      // Quotes come off before validation, which would reject them. The size check keeps a lone
      // quote from counting as a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      if (!cookieValueValid(value)) continue;
      return value;
    }
  }
  return std::nullopt;
}

bool isHTTPS(const httpserver::Request& req) {
  if (req.TLS()) return true;
  std::string_view proto = req.Header("X-Forwarded-Proto");
  // With several proxies the header can be a list; only the first entry counts, so "https, http"
  // gives https.
  proto = core::TrimSpace(proto.substr(0, proto.find(',')));
  return core::EqualFoldASCII(proto, "https");
}

}  // namespace console
