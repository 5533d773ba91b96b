// Writing answers: the wire form of the answers of one connection, gathered
// for one write. Private to the HTTP server.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/server/http.h"

namespace httpserver {

// Puts kSecurityHeaders on `res`.
void setSecurityHeaders(Response& res);

// Makes `res` the server's own 500 answer.
void setInternalError(Response& res);

// Answers queued in order, written together. Heads and small bodies share one
// buffer; a large body is moved in as it is and written from where it lies.
class answerBatch {
 public:
  // An answer of the server's own, with a plain-text body, that closes the
  // connection (a refused request).
  void addError(int status, std::string_view body);

  // The interim "100 Continue".
  void addContinue();

  // The handler's answer in `res` to a request of HTTP version `version`
  // (10 or 11). A status outside 200-999 becomes the server's 500. The
  // framing is the server's: Content-Length is set from the body (or, for a
  // HEAD request with no body, from the handler's own Content-Length),
  // Transfer-Encoding and Connection are dropped, and "Connection: close" is
  // added when `closing`. A large body is moved out of `res`.
  void addResponse(Response& res, bool headRequest, bool closing, int version);

  bool empty() const { return head_.empty(); }
  // Bytes queued.
  size_t size() const { return head_.size() + bodyBytes_; }

  // The buffers of everything queued, in order; valid until clear(). The
  // caller may drop from the front what it has written.
  std::vector<boost::asio::const_buffer>& gather();

  void clear();

 private:
  struct piece {
    size_t headEnd;  // head_ up to here goes before bodies_[body]
    size_t body;
  };

  std::string head_;
  std::vector<std::string> bodies_;
  std::vector<piece> pieces_;
  size_t bodyBytes_ = 0;
  std::vector<boost::asio::const_buffer> bufs_;
};

}  // namespace httpserver
