#include "http/server/request_parser.h"

#include <algorithm>
#include <string>

#include "core/text.h"

namespace httpserver {

namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

std::string_view sv(beast::string_view s) { return std::string_view(s.data(), s.size()); }

// Origin form with well-formed escapes, absolute form, or "*" for OPTIONS.
bool validTarget(const Request& req) {
  std::string_view t = req.Target();
  if (t == "*") return req.Method() == "OPTIONS";
  std::string_view path = req.Path();
  if (t.empty()) return false;
  if (t[0] != '/' && t.find("://") == std::string_view::npos) return false;
  if (!path.empty() && path[0] != '/') return false;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size() || core::HexDigitValue(path[i + 1]) < 0 || core::HexDigitValue(path[i + 2]) < 0) {
      return false;
    }
    i += 2;
  }
  return t.find('#') == std::string_view::npos;
}

}  // namespace

headRefusal requestParser::refusal() const {
  if (req_.Version() >= 11 ? hostCount != 1 : hostCount > 1) {
    return {400, "400 Bad Request: missing required Host header"};
  }
  if (folded) return {400, "400 Bad Request: obsolete line folding"};
  // Framing that another reader could take differently ends here: only
  // "chunked" alone, in HTTP/1.1 and without a length, frames a body.
  if (hasTransferEncoding) {
    if (req_.Version() < 11 || hasContentLength || !chunkedLast || chunkedTwice) {
      return {400, "400 Bad Request: invalid Transfer-Encoding"};
    }
    if (otherCoding) return {501, "501 Not Implemented: unsupported transfer coding"};
  }
  if (!validTarget(req_)) return {400, "400 Bad Request: malformed request target"};
  if (badExpect) return {417, "417 Expectation Failed"};
  return {};
}

void requestParser::on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int version,
                                    beast::error_code&) {
  req_.SetMethod(sv(method));
  req_.SetTarget(sv(target));
  req_.SetVersion(version);
}

void requestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = bhttp::error::bad_version;
}

void requestParser::on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                                  beast::error_code&) {
  if (is_header_done()) return;  // trailers of a chunked body are not headers
  req_.AddHeader(sv(name), sv(value));
  if (!value.empty() && (value.data() < inBegin || value.data() >= inEnd)) folded = true;
  if (f == bhttp::field::host) ++hostCount;
  if (f == bhttp::field::content_length) hasContentLength = true;
  if (f == bhttp::field::transfer_encoding) noteCodings(sv(value));
  if (f == bhttp::field::expect) {
    if (core::EqualFoldASCII(sv(value), "100-continue")) {
      expectContinue = true;
    } else {
      badExpect = true;
    }
  }
}

void requestParser::on_header_impl(beast::error_code&) {
  headerDone = inAt;
  if (onHead != nullptr) onHead(onHeadOwner);
}

void requestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) {
  // A declared length is only a claim: reserve a little, grow with what arrives.
  if (length) req_.MutableBody().reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 64 * 1024)));
}

size_t requestParser::on_body_impl(beast::string_view body, beast::error_code& ec) { return append(body, ec); }

size_t requestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) {
  return append(body, ec);
}

// The codings of one Transfer-Encoding line, in order (empty list elements
// are allowed and skipped).
void requestParser::noteCodings(std::string_view value) {
  hasTransferEncoding = true;
  while (true) {
    size_t comma = value.find(',');
    std::string_view coding = core::TrimSpace(value.substr(0, comma));
    if (core::EqualFoldASCII(coding, "chunked")) {
      chunkedTwice = chunkedTwice || seenChunked_;
      seenChunked_ = true;
      chunkedLast = true;
    } else if (!coding.empty()) {
      otherCoding = true;
      chunkedLast = false;
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Keeps the body up to the limit; past it, parsing stops (body_limit) and
// the request goes to its handler cut.
size_t requestParser::append(beast::string_view body, beast::error_code& ec) {
  std::string& b = req_.MutableBody();
  size_t room = bodyLimit - b.size();
  if (body.size() > room) {
    b.append(body.data(), room);
    truncated = true;
    ec = bhttp::error::body_limit;
    return body.size();
  }
  b.append(body.data(), body.size());
  return body.size();
}

}  // namespace httpserver
