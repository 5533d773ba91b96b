/*
 * Builds and searches immutable chains of shared nodes. A factory puts one new node on top of the
 * cause's, so an Error, its copies and the errors wrapping it share one chain. Is walks that chain
 * comparing node addresses.
 */
#include "core/error.h"

namespace core {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr}));
}

Error Error::Wrap(std::string_view what, Error cause) {
  if (cause.ok()) return {};
  std::string msg;
  msg.reserve(what.size() + 2 + cause.message().size());
  msg.append(what).append(": ").append(cause.message());
  return Error(std::make_shared<const Node>(Node{std::move(msg), std::move(cause.node_), nullptr}));
}

Error Error::WithCause(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(cause.node_), nullptr}));
}

Error Error::Mark(Error cause, std::shared_ptr<const ErrorDetail> detail) {
  if (cause.ok()) return {};
  // Copied before the cause's node is moved from, since message() reads through it.
  std::string msg = cause.message();
  return Error(std::make_shared<const Node>(Node{std::move(msg), std::move(cause.node_), std::move(detail)}));
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(cause.node_), std::move(detail)}));
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::cause() const { return node_ ? Error(node_->cause) : Error{}; }

bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Two errors with equal text are different nodes, so only the target itself or a copy of it
    // matches.
    if (n == target.node_.get()) return true;
  }
  return false;
}

const Error& Canceled() {
  // Built once, so every call returns the same node, which Is needs to recognize it.
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

}  // namespace core
