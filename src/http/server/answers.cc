#include "http/server/answers.h"

#include <algorithm>
#include <array>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <utility>

#include "core/text.h"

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

// The characters of an HTTP token (RFC 9110), by byte value.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

bool validHeaderName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

// Handler-supplied values must not be able to start a new header line.
void appendHeaderValue(std::string& out, std::string_view v) {
  const size_t at = out.size();
  out.append(v);
  for (size_t i = at; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '\r' || c == '\n' || c == '\0') out[i] = ' ';
  }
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

void answerBatch::addResponse(Response& res, bool headRequest, bool closing, int version) {
  int status = res.Status();
  if (status < 200 || status > 999) {
    setInternalError(res);
    status = 500;
  }
  bool bodyAllowed = status != 204 && status != 304;
  head_ += "HTTP/1.1 ";
  appendNumber(head_, static_cast<uint64_t>(status));
  head_ += ' ';
  std::string_view reason = reasonPhrase(status);
  if (reason != "<unknown-status>") head_ += reason;
  head_ += "\r\n";
  bool hasDate = false;
  std::string_view declaredLength;
  for (const auto& [name, value] : res.Headers()) {
    if (!validHeaderName(name)) continue;
    if (core::EqualFoldASCII(name, "Content-Length")) {
      declaredLength = value;
      continue;
    }
    // Framing is the server's: the body is always sent whole with its length.
    if (core::EqualFoldASCII(name, "Transfer-Encoding") || core::EqualFoldASCII(name, "Connection")) continue;
    if (core::EqualFoldASCII(name, "Date")) hasDate = true;
    head_ += name;
    head_ += ": ";
    appendHeaderValue(head_, value);
    head_ += "\r\n";
  }
  if (!hasDate) {
    head_ += "Date: ";
    head_ += httpDate();
    head_ += "\r\n";
  }
  std::string& body = res.Body();
  if (bodyAllowed) {
    head_ += "Content-Length: ";
    uint64_t declared = 0;
    auto [end, ec] = std::from_chars(declaredLength.data(), declaredLength.data() + declaredLength.size(), declared);
    bool declaredOK =
        !declaredLength.empty() && ec == std::errc() && end == declaredLength.data() + declaredLength.size();
    // A HEAD answer may state the length a GET would carry without producing the body.
    if (headRequest && body.empty() && declaredOK) {
      appendNumber(head_, declared);
    } else {
      appendNumber(head_, body.size());
    }
    head_ += "\r\n";
  }
  if (closing) {
    head_ += "Connection: close\r\n";
  } else if (version < 11) {
    head_ += "Connection: keep-alive\r\n";
  }
  head_ += "\r\n";
  if (headRequest || !bodyAllowed || body.empty()) return;
  if (body.size() <= kInlineBody) {
    head_ += body;
  } else {
    pieces_.push_back(piece{head_.size(), bodies_.size()});
    bodyBytes_ += body.size();
    bodies_.push_back(std::move(body));
    body = std::string();
  }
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
