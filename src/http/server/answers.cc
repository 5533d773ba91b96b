#include "http/server/answers.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/text.h"
#include "http/server/token.h"

namespace httpserver {

namespace bhttp = boost::beast::http;

namespace {

// Bodies up to this size are copied next to their head; larger ones are moved
// into the write as they are.
constexpr size_t kInlineBody = 8 * 1024;

void appendSecurityHeaders(std::string& out) {
  for (const auto& [name, value] : kSecurityHeaders) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view httpDate() {
  thread_local std::time_t last = -1;
  thread_local char buf[40];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    int n = std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                          kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? static_cast<size_t>(n) : 0;
    last = now;
  }
  return std::string_view(buf, len);
}

bool validHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

// Copies a handler-supplied header value to `out`, with CR, LF and NUL
// turned into blanks so that it cannot start a new header line; eight bytes
// at a time while none of them is one of those. Returns the end of the copy.
char* putHeaderValue(char* out, std::string_view v) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  // Whether a byte of x is b (exact, whatever the other bytes are).
  auto holds = [](uint64_t x, uint8_t b) {
    const uint64_t y = x ^ (kOnes * b);
    return ((y - kOnes) & ~y & kHighs) != 0;
  };
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t x;
    std::memcpy(&x, v.data() + i, 8);
    if (holds(x, '\r') || holds(x, '\n') || holds(x, '\0')) break;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < v.size(); ++i) {
    const char c = v[i];
    out[i] = c == '\r' || c == '\n' || c == '\0' ? ' ' : c;
  }
  return out + v.size();
}

void appendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

std::string_view reasonPhrase(int status) {
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  return std::string_view(reason.data(), reason.size());
}

}  // namespace

void setSecurityHeaders(Response& res) {
  for (const auto& [name, value] : kSecurityHeaders) res.SetHeader(name, value);
}

void setInternalError(Response& res) {
  res.Reset();
  res.SetStatus(500);
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  setSecurityHeaders(res);
  res.Body() = "Internal Server Error\n";
}

void answerBatch::addError(int status, std::string_view body) {
  head_ += "HTTP/1.1 ";
  appendNumber(head_, static_cast<uint64_t>(status));
  head_ += ' ';
  head_ += reasonPhrase(status);
  head_ += "\r\nContent-Type: text/plain; charset=utf-8\r\n";
  appendSecurityHeaders(head_);
  head_ += "Date: ";
  head_ += httpDate();
  head_ += "\r\nContent-Length: ";
  appendNumber(head_, body.size());
  head_ += "\r\nConnection: close\r\n\r\n";
  head_ += body;
}

void answerBatch::addContinue() { head_ += "HTTP/1.1 100 Continue\r\n\r\n"; }

// The answer's head, and a small body after it, is written into head_ in
// place: its size is bounded first (every header the handler set, and the
// most the server's own lines take), head_ grows once, and each piece is
// copied after the one before.
void answerBatch::addResponse(Response& res, bool headRequest, bool closing, int version) {
  int status = res.Status();
  if (status < 200 || status > 999) {
    setInternalError(res);
    status = 500;
  }
  const bool bodyAllowed = status != 204 && status != 304;
  std::string_view reason = reasonPhrase(status);
  if (reason == "<unknown-status>") reason = "";
  const std::string_view date = httpDate();
  std::string& body = res.Body();
  const bool inlineBody = !headRequest && bodyAllowed && !body.empty() && body.size() <= kInlineBody;
  constexpr size_t kNumber = 20;                        // the most digits of a uint64_t
  size_t bound = 9 + kNumber + 1 + reason.size() + 2 +  // "HTTP/1.1 200 OK\r\n"
                 6 + date.size() + 2 +                  // "Date: ...\r\n"
                 16 + kNumber + 2 +                     // "Content-Length: ...\r\n"
                 24 + 2;                                // "Connection: keep-alive\r\n\r\n"
  for (const auto& [name, value] : res.Headers()) bound += name.size() + 2 + value.size() + 2;
  if (inlineBody) bound += body.size();
  const size_t start = head_.size();
  head_.resize_and_overwrite(start + bound, [&](char* out, size_t) {
    char* w = out + start;
    auto put = [&w](std::string_view s) {
      std::memcpy(w, s.data(), s.size());
      w += s.size();
    };
    auto putNumber = [&w](uint64_t v) { w = std::to_chars(w, w + kNumber, v).ptr; };
    put("HTTP/1.1 ");
    putNumber(static_cast<uint64_t>(status));
    put(" ");
    put(reason);
    put("\r\n");
    bool hasDate = false;
    std::string_view declaredLength;
    for (const auto& [name, value] : res.Headers()) {
      if (!validHeaderName(name)) continue;
      // Framing is the server's: the body is always sent whole with its length.
      switch (name.size()) {
        case 14:
          if (core::EqualFoldASCII(name, "Content-Length")) {
            declaredLength = value;
            continue;
          }
          break;
        case 17:
          if (core::EqualFoldASCII(name, "Transfer-Encoding")) continue;
          break;
        case 10:
          if (core::EqualFoldASCII(name, "Connection")) continue;
          break;
        case 4:
          if (core::EqualFoldASCII(name, "Date")) hasDate = true;
          break;
        default: break;
      }
      put(name);
      put(": ");
      w = putHeaderValue(w, value);
      put("\r\n");
    }
    if (!hasDate) {
      put("Date: ");
      put(date);
      put("\r\n");
    }
    if (bodyAllowed) {
      put("Content-Length: ");
      uint64_t declared = 0;
      auto [end, ec] = std::from_chars(declaredLength.data(), declaredLength.data() + declaredLength.size(), declared);
      const bool declaredOK =
          !declaredLength.empty() && ec == std::errc() && end == declaredLength.data() + declaredLength.size();
      // A HEAD answer may state the length a GET would carry without producing the body.
      putNumber(headRequest && body.empty() && declaredOK ? declared : body.size());
      put("\r\n");
    }
    if (closing) {
      put("Connection: close\r\n");
    } else if (version < 11) {
      put("Connection: keep-alive\r\n");
    }
    put("\r\n");
    if (inlineBody) put(body);
    return static_cast<size_t>(w - out);
  });
  if (headRequest || !bodyAllowed || body.empty() || inlineBody) return;
  pieces_.push_back(piece{head_.size(), bodies_.size()});
  bodyBytes_ += body.size();
  bodies_.push_back(std::move(body));
  body = std::string();
}

std::vector<boost::asio::const_buffer>& answerBatch::gather() {
  bufs_.clear();
  size_t prev = 0;
  for (const piece& p : pieces_) {
    if (p.headEnd > prev) bufs_.emplace_back(head_.data() + prev, p.headEnd - prev);
    bufs_.emplace_back(bodies_[p.body].data(), bodies_[p.body].size());
    prev = p.headEnd;
  }
  if (head_.size() > prev) bufs_.emplace_back(head_.data() + prev, head_.size() - prev);
  return bufs_;
}

void answerBatch::clear() {
  head_.clear();
  pieces_.clear();
  bodies_.clear();
  bodyBytes_ = 0;
}

}  // namespace httpserver
