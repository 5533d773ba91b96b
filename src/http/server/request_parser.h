// Reading a request: Beast's HTTP/1.x parser filling a Request as the bytes
// arrive, and the rules its head must keep before any of its body is read.
// Private to the HTTP server.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/context.h"
#include "http/server/http.h"

namespace httpserver {

// What the server answers itself to a head that breaks a rule.
struct headRefusal {
  int status = 0;  // 0: no rule broken
  std::string_view body;
};

// Feeds the parser straight into a Request, without an intermediate field
// container.
class requestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit requestParser(Request& req) : req_(req) {}

  int hostCount = 0;
  bool expectContinue = false;
  bool badExpect = false;
  bool hasContentLength = false;
  bool hasTransferEncoding = false;
  bool chunkedLast = false;   // the final transfer coding is chunked
  bool chunkedTwice = false;  // ... and it was applied more than once
  bool otherCoding = false;   // a coding other than chunked was named
  bool folded = false;        // a field value continued on the next line (obs-fold)
  // The input of the current put: a field value outside it was unfolded into
  // the parser's own buffer.
  const char* inBegin = nullptr;
  const char* inEnd = nullptr;
  // The clock as the connection read it for the current put, and so the
  // time the head was complete once it is.
  core::Clock::time_point inAt{};
  core::Clock::time_point headerDone{};
  // Called with onHeadOwner when the head is complete, before any body
  // byte; it decides bodyLimit. A plain function, since a parser is set up
  // for every request.
  void (*onHead)(void* owner) = nullptr;
  void* onHeadOwner = nullptr;
  size_t bodyLimit = SIZE_MAX;
  bool truncated = false;  // the body went past bodyLimit

  // The first rule the complete head breaks: a Host header missing or
  // repeated, obsolete line folding, framing that another reader could take
  // differently, a malformed target, an expectation other than
  // "100-continue".
  headRefusal refusal() const;

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code&) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) override;
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  void noteCodings(std::string_view value);
  size_t append(boost::beast::string_view body, boost::beast::error_code& ec);

  Request& req_;
  bool seenChunked_ = false;
};

}  // namespace httpserver
