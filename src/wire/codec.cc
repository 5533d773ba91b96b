/*
 * Turns MQTT payloads into decrypted requests and replies back into payloads, and builds and
 * checks the topics they travel on. Inbound, DecodeRequest parses the envelope, DecryptContent
 * runs the cipher over its content, DecodeBase64 checks and decodes the resulting text, and those
 * bytes are parsed as the request. Outbound, EncodeResponse serializes the reply and
 * EncryptContent encodes it as Base64 and then encrypts that text, so the encrypted field holds
 * raw bytes. Calls share no message state; what persists is one cipher object and, per thread, one
 * cipher context that each use keys anew.
 */
#include "wire/codec.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <memory>

#include "core/text.h"

namespace wire {
namespace {

constexpr size_t kKeySize = 16;
// Frames are small; content up to this size is handled without heap buffers.
constexpr size_t kStackBuffer = 2048;

// Reads plain hexadecimal digits (no sign, prefix or blanks) filling the whole text.
template <class T>
core::Result<T> parseHex(std::string_view s) {
  T v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // from_chars succeeds on a valid beginning: for "12G4" it stops at the G without an error, and
  // only the comparison of `end` refuses the text. A number too large for T comes back as an error
  // code.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return core::Fail(core::Error::New("invalid hexadecimal number " + core::Quote(s)));
  }
  return v;
}

std::string topicFor(uint32_t deviceID, std::string_view direction) {
  std::string t;
  // 18 is the fixed part of the text: 9 for "iot/0001/", 8 for the digits and 1 for the slash.
  t.reserve(18 + direction.size());
  t.append("iot/0001/").append(core::Hex08(deviceID)).append("/").append(direction);
  return t;
}

core::Error keySizeError() { return core::Error::New("AES-128 key must be 16 bytes"); }

core::Error openSSLError(std::string_view what) {
  std::string msg(what);
  // Takes the oldest entry of this thread's error queue, normally the root cause.
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg.append(": ").append(buf);
  }
  // Drops the remaining entries; left in the queue, they would be reported as the cause of a
  // later, unrelated failure on this thread.
  ERR_clear_error();
  return core::Error::New(std::move(msg));
}

// Fetched once: the cipher object is immutable and shareable across threads,
// and fetching it per call would repeat a provider lookup on every frame.
const EVP_CIPHER* aes128CTR() {
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-128-CTR", nullptr);
    // Without a fetched cipher the built-in one takes its place, so callers need no null check.
    return c != nullptr ? c : EVP_aes_128_ctr();
  }();
  return cipher;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// One context per thread, bound to the cipher once. Each call then only sets
// key and IV, which resets the counter and the block position: a fresh key
// stream without allocating and binding a context for every frame.
EVP_CIPHER_CTX* threadCipherCtx() {
  thread_local CipherCtx ctx = [] {
    CipherCtx c(EVP_CIPHER_CTX_new());
    // A failed setup leaves a null pointer for the rest of the thread's life, since the
    // initializer runs once; cryptCTR turns it into an error.
    if (c && EVP_EncryptInit_ex2(c.get(), aes128CTR(), nullptr, nullptr, nullptr) != 1) c.reset();
    return c;
  }();
  return ctx.get();
}

// AES-128 in counter mode (SP 800-38A) with a 128-bit big-endian counter that
// starts at fixedIV on every call. `out` may equal `in`; both hold `n` bytes.
core::Error cryptCTR(std::span<const uint8_t> key, const uint8_t* in, uint8_t* out, size_t n, const IV& fixedIV) {
  // Empty input succeeds without touching the cipher, so empty content stays empty in both
  // directions.
  if (n == 0) return {};
  if (n > static_cast<size_t>(INT_MAX)) return core::Error::New("AES-128-CTR: input too large");
  EVP_CIPHER_CTX* ctx = threadCipherCtx();
  if (ctx == nullptr) return openSSLError("AES-128-CTR: create context");
  // The null cipher argument keeps the one bound in threadCipherCtx. OpenSSL reads 16 bytes from
  // key.data() without knowing the span's length, so callers must check the key size first, as
  // EncryptContent and DecryptContent do.
  if (EVP_EncryptInit_ex2(ctx, nullptr, key.data(), fixedIV.data(), nullptr) != 1) {
    return openSSLError("AES-128-CTR: init");
  }
  int outLen = 0;
  // Counter mode XORs a key stream onto the data, so this one call both encrypts and decrypts,
  // gives as many bytes as it takes and needs no final step.
  if (EVP_EncryptUpdate(ctx, out, &outLen, in, static_cast<int>(n)) != 1 || static_cast<size_t>(outLen) != n) {
    return openSSLError("AES-128-CTR: update");
  }
  return {};
}

// Which bytes may appear in Base64 text before the padding.
constexpr std::array<bool, 256> kBase64Alphabet = [] {
  // "=" has no entry, so padding anywhere but at the end is refused as an illegal character.
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"))
    t[c] = true;
  return t;
}();

core::Error illegalBase64(size_t at) {
  return core::Error::New("illegal base64 data at input byte " + std::to_string(at));
}

// A genuine U+FFFD in the text takes three bytes and therefore passes; only the decoder's one-byte
// result counts as invalid.
bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    // U+FFFD of length 1 is the decoder's mark of an invalid sequence.
    if (core::DecodeRune(s, i, len) == U'\uFFFD' && len == 1) return false;
    i += len;
  }
  return true;
}

core::Error malformed() { return core::Error::New("malformed wire data or invalid UTF-8 in a string field"); }

}  // namespace

// The text is checked here; OpenSSL's decoder, lax about blanks and padding,
// only sees checked text.
core::Result<std::string> DecodeBase64(std::string_view text) {
  std::string compact;
  if (text.find('\r') != std::string_view::npos || text.find('\n') != std::string_view::npos) {
    compact.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') compact.push_back(c);
    }
    // From here `text` views `compact`, which must stay alive and unchanged until decoding is
    // done. Reported positions count without the line breaks.
    text = compact;
  }
  const size_t n = text.size();
  // At most two "=" count as padding. In "A===" the second character is thus checked against the
  // alphabet and reported as byte 1.
  size_t pad = 0;
  while (pad < 2 && pad < n && text[n - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < n - pad; ++i) {
    // The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
    if (!kBase64Alphabet[static_cast<unsigned char>(text[i])]) return core::Fail(illegalBase64(i));
  }
  // Checked after the characters, so a bad character is reported at its own place and missing
  // padding at the end: "YWI" fails at byte 3.
  if (n % 4 != 0) return core::Fail(illegalBase64(n));
  std::string out;
  int decoded = 0;
  // EVP_DecodeBlock counts three bytes for every four characters, padding included. "YWI=" gives
  // 3, and taking off one pad leaves the 2 bytes "ab".
  out.resize_and_overwrite(n / 4 * 3, [&](char* buf, size_t) {
    decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(buf),
                              reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(n));
    return decoded < 0 ? 0 : static_cast<size_t>(decoded) - pad;
  });
  if (decoded < 0) return core::Fail(core::Error::New("invalid Base64 text"));
  return out;
}

core::Result<Topic> ParseTopic(std::string_view topic) {
  std::string_view seg[4];
  size_t count = 0;
  for (size_t start = 0;;) {
    size_t slash = topic.find('/', start);
    std::string_view part =
        topic.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Segments past the fourth are counted but not stored, so "iot/0001/0000ABCD/upstream/x" ends
    // with a count of 5 and is refused.
    if (count < 4) seg[count] = part;
    ++count;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (count != 4 || seg[0] != "iot" || (seg[3] != kUpstream && seg[3] != kDownstream)) {
    return core::Fail(core::Error::New("invalid MQTT topic " + core::Quote(topic)));
  }
  // Fixes the width and the case only; "00G1" passes here and is refused by parseHex.
  if (seg[1].size() != 4 || core::HasLowerASCII(seg[1]) || seg[2].size() != 8 || core::HasLowerASCII(seg[2])) {
    return core::Fail(core::Error::New("topic identifiers must use fixed-width uppercase hexadecimal"));
  }
  auto iotType = parseHex<uint16_t>(seg[1]);
  if (!iotType) return core::Fail(core::Error::Wrap("parse IotType", iotType.error()));
  auto deviceID = parseHex<uint32_t>(seg[2]);
  if (!deviceID || *deviceID == 0 || *deviceID == 0xFFFFFFFFu) {
    return core::Fail(core::Error::New("invalid DeviceID"));
  }
  return Topic{*iotType, *deviceID, std::string(seg[3])};
}

std::string UpstreamTopic(uint32_t deviceID) { return topicFor(deviceID, kUpstream); }

std::string DownstreamTopic(uint32_t deviceID) { return topicFor(deviceID, kDownstream); }

// Writes exactly eight characters and no terminator, so `out` needs room for eight. It fills from
// the right: for 0x0000ABCD the D goes to out[7] first, and the zeros come last.
void PutDeviceIDHex(uint32_t deviceID, char* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (int i = 7; i >= 0; --i) {
    out[i] = kDigits[deviceID & 0xF];
    deviceID >>= 4;
  }
}

namespace {

// The longest result, for "downstream", takes 9 + 8 + 1 + 10 = 28 characters and fits the 32 of
// TopicBuffer. A longer direction must keep within that, as nothing here checks it.
std::string_view topicInto(uint32_t deviceID, std::string_view direction, TopicBuffer& buf) {
  constexpr std::string_view kPrefix = "iot/0001/";
  char* p = std::copy(kPrefix.begin(), kPrefix.end(), buf.data());
  PutDeviceIDHex(deviceID, p);
  p += 8;
  *p++ = '/';
  p = std::copy(direction.begin(), direction.end(), p);
  return std::string_view(buf.data(), static_cast<size_t>(p - buf.data()));
}

}  // namespace

std::string_view UpstreamTopic(uint32_t deviceID, TopicBuffer& buf) { return topicInto(deviceID, kUpstream, buf); }

std::string_view DownstreamTopic(uint32_t deviceID, TopicBuffer& buf) { return topicInto(deviceID, kDownstream, buf); }

core::Result<Key> DecodeKey(std::string_view keyHex) {
  if (keyHex.size() != 2 * kKeySize || core::HasLowerASCII(keyHex)) {
    return core::Fail(core::Error::New("key must be 32 uppercase hexadecimal characters"));
  }
  Key key{};
  if (!core::DecodeHex(keyHex, key)) return core::Fail(core::Error::New("key must decode to 16 bytes"));
  return key;
}

core::Result<std::string> EncryptContent(std::span<const uint8_t> key, std::string_view plain, const IV& fixedIV) {
  if (key.size() != kKeySize) return core::Fail(keySizeError());
  // Base64 grows the input by a third, and the text must still fit an int: 1610612733 bytes, the
  // largest size let through, become 2147483644 characters.
  if (plain.size() > static_cast<size_t>(INT_MAX) / 4 * 3) {
    return core::Fail(core::Error::New("AES-128-CTR: input too large"));
  }
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8, and
  // none give 0.
  const size_t textLen = (plain.size() + 2) / 3 * 4;
  std::string out;
  // The Base64 text is written straight into the result and encrypted in place.
  out.resize_and_overwrite(textLen + 1, [&](char* buf, size_t) {
    // EVP_EncodeBlock adds a NUL after the text. The buffer has one byte extra for it, and
    // returning textLen cuts it off again.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buf), reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
    return textLen;
  });
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  if (core::Error err = cryptCTR(key, p, p, out.size(), fixedIV)) return core::Fail(std::move(err));
  return out;
}

core::Result<std::string> DecryptContent(std::span<const uint8_t> key, std::string_view encrypted, const IV& fixedIV) {
  if (key.size() != kKeySize) return core::Fail(keySizeError());
  uint8_t stackBuf[kStackBuffer];
  std::unique_ptr<uint8_t[]> heapBuf;
  uint8_t* text = stackBuf;
  if (encrypted.size() > sizeof stackBuf) {
    heapBuf.reset(new uint8_t[encrypted.size()]);
    text = heapBuf.get();
  }
  if (core::Error err =
          cryptCTR(key, reinterpret_cast<const uint8_t*>(encrypted.data()), text, encrypted.size(), fixedIV)) {
    return core::Fail(std::move(err));
  }
  // Counter mode decrypts under any key without an error, so a wrong key or IV shows up here, as
  // text that is not Base64.
  auto plain = DecodeBase64(std::string_view(reinterpret_cast<const char*>(text), encrypted.size()));
  if (!plain) return core::Fail(core::Error::Wrap("decode encrypted content Base64", plain.error()));
  return plain;
}

DecodedRequest DecodeRequest(std::string_view payload, std::span<const uint8_t> key, const IV& fixedIV) {
  DecodedRequest out;
  auto& env = out.Envelope.emplace();
  if (payload.size() > static_cast<size_t>(INT_MAX) ||
      !env.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    out.Envelope.reset();
    out.Err = core::Error::Wrap("decode Envelope", malformed());
    return out;
  }
  // Asking for the content case matters because the accessor gives an empty string when another
  // kind of content is set. The envelope stays in `out` on this and later failures.
  if (env.content_case() != tmx3v1::Envelope::kEncryptedRequest || env.encrypted_request().empty()) {
    out.Err = core::Error::New("Envelope does not contain encrypted_request");
    return out;
  }
  auto plain = DecryptContent(key, env.encrypted_request(), fixedIV);
  if (!plain) {
    out.Err = plain.error();
    return out;
  }
  auto& req = out.Request.emplace();
  if (!req.ParseFromString(*plain)) {
    // A failed parse can leave a partly filled message, so it is removed and Request stays unset.
    out.Request.reset();
    out.Err = core::Error::Wrap("decode Request", malformed());
  }
  return out;
}

core::Result<std::string> EncodeResponse(tmx3v1::Envelope& envelope, const tmx3v1::Response& response,
                                         std::span<const uint8_t> key, const IV& fixedIV) {
  // libprotobuf only logs invalid UTF-8 when serializing; the device's decoder
  // would refuse the whole frame, so refuse it here instead.
  if (!validUTF8(response.register_resp().message())) {
    return core::Fail(core::Error::Wrap("encode Response",
                                        core::Error::New("string field RegisterResp.message contains invalid UTF-8")));
  }
  const size_t size = response.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) {
    return core::Fail(core::Error::Wrap("encode Response", core::Error::New("message too large")));
  }
  char stackBuf[kStackBuffer];
  std::unique_ptr<char[]> heapBuf;
  char* plain = stackBuf;
  if (size > sizeof stackBuf) {
    heapBuf.reset(new char[size]);
    plain = heapBuf.get();
  }
  if (!response.SerializeToArray(plain, static_cast<int>(size))) {
    return core::Fail(core::Error::Wrap("encode Response", core::Error::New("serialization failed")));
  }
  auto encrypted = EncryptContent(key, std::string_view(plain, size), fixedIV);
  if (!encrypted) return core::Fail(encrypted.error());
  // Runs only after encryption succeeded; on the earlier failures the caller's envelope is
  // untouched.
  envelope.set_encrypted_response(std::move(*encrypted));
  std::string out;
  if (!envelope.SerializeToString(&out)) {
    return core::Fail(core::Error::Wrap("encode Envelope", core::Error::New("serialization failed")));
  }
  return out;
}

}  // namespace wire
