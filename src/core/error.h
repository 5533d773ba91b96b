// Errors as values: a message, an optional cause and an optional typed detail.
//
// An empty Error means success. A layer that adds context wraps the cause
// ("what failed: cause") and keeps it attached, so callers can test the whole
// chain for a sentinel (Is) or for a typed detail (Find), much like errors.Is /
// errors.As elsewhere.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// Base of typed details carried by an error node (HTTP status, permanence, ...).
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new error with the given message and no cause.
  static Error New(std::string message);
  // "what: cause", with cause attached. Wrapping no error gives no error.
  static Error Wrap(std::string_view what, Error cause);
  // An error with its own full message and the cause attached (for formats
  // where the cause's text is not simply appended).
  static Error WithCause(std::string message, Error cause);
  // An error whose message is the cause's, carrying a typed detail.
  static Error Mark(Error cause, std::shared_ptr<const ErrorDetail> detail);
  // A new error with a message and a typed detail.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail, Error cause = {});

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The full message ("" for no error).
  const std::string& message() const;
  // The directly wrapped cause (no error when there is none).
  Error cause() const;

  // True when this error or any cause in its chain is the very node `target`.
  bool Is(const Error& target) const;

  // The first detail of type T along the chain, or nullptr.
  template <class T>
  const T* Find() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (auto* d = dynamic_cast<const T*>(n->detail.get())) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const ErrorDetail> detail;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error.
template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Sentinels of the cancellation context.
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

// True when the chain holds either context sentinel.
inline bool IsContextError(const Error& e) { return e.Is(Canceled()) || e.Is(DeadlineExceeded()); }

}  // namespace core
