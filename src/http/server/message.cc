/*
 * Stores the text and header fields of HTTP requests and responses in memory that is reused from
 * one message to the next. A request appends its text to one string, store_, and keeps offset and
 * length spans into it, so its path and query are parts of the stored target and not copies. A
 * response keeps name and value slots, of which the first headerCount_ are live. Header names
 * compare without regard to ASCII case and repeated fields keep their order. Reset must run
 * between messages, since without it store_ and the fields keep growing.
 */
#include <algorithm>

#include "core/text.h"
#include "http/server/http.h"

namespace httpserver {

Request::Request(std::string_view method, std::string_view target) {
  SetMethod(method);
  SetTarget(target);
}

// Returns an offset, not a pointer, because a later append may move store_. For the same reason, a
// view taken from a span should not be kept across another put.
Request::Span Request::put(std::string_view s) {
  // Heads are capped far below 4 GiB by the server, so 32-bit offsets suffice.
  Span sp{static_cast<uint32_t>(store_.size()), static_cast<uint32_t>(s.size())};
  store_.append(s);
  return sp;
}

void Request::Reset() {
  store_.clear();
  method_ = target_ = path_ = query_ = Span{};
  version_ = 11;
  fields_.clear();
  body_.clear();
  bodyTruncated_ = false;
  tls_ = false;
  pathValueCount_ = 0;
  pattern_ = {};
  routeIndex_ = kNoRoute;
  routedBy_ = nullptr;
  route_ = nullptr;
}

void Request::SetTarget(std::string_view t) {
  // A match belongs to the old target, so it is dropped here and Router::Serve searches again.
  routedBy_ = nullptr;
  target_ = put(t);
  std::string_view whole = view(target_);
  size_t q = whole.find('?');
  // Without a '?', q is npos and substr takes the whole target.
  std::string_view path = whole.substr(0, q);
  uint32_t pathOff = target_.off;
  // Absolute form ("http://host/path?q"): the path starts after the authority.
  if (!path.empty() && path[0] != '/' && path != "*") {
    size_t scheme = path.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = path.find('/', scheme + 3);
      size_t skip = slash == std::string_view::npos ? path.size() : slash;
      pathOff += static_cast<uint32_t>(skip);
      path.remove_prefix(skip);
    }
  }
  path_ = Span{pathOff, static_cast<uint32_t>(path.size())};
  if (q == std::string_view::npos) {
    query_ = Span{};
  } else {
    // For "/a?x=1" q is 2, so the query starts 3 bytes into the target and is 6 - 2 - 1 = 3 bytes
    // long.
    query_ = Span{static_cast<uint32_t>(target_.off + q + 1), static_cast<uint32_t>(whole.size() - q - 1)};
  }
}

void Request::AddHeader(std::string_view name, std::string_view value) {
  Field f;
  f.name = put(name);
  f.value = put(value);
  fields_.push_back(f);
}

// The first field of that name wins. An absent field and an empty value both give an empty view;
// HasHeader tells them apart.
std::string_view Request::Header(std::string_view name) const {
  for (const Field& f : fields_) {
    if (core::EqualFoldASCII(view(f.name), name)) return view(f.value);
  }
  return {};
}

bool Request::HasHeader(std::string_view name) const {
  for (const Field& f : fields_) {
    if (core::EqualFoldASCII(view(f.name), name)) return true;
  }
  return false;
}

std::vector<std::string_view> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (core::EqualFoldASCII(view(f.name), name)) out.push_back(view(f.value));
  }
  return out;
}

std::pair<std::string_view, std::string_view> Request::HeaderAt(size_t i) const {
  return {view(fields_.at(i).name), view(fields_.at(i).value)};
}

std::string_view Request::PathValue(std::string_view name) const {
  for (size_t i = 0; i < pathValueCount_; ++i) {
    if (pathValues_[i].first == name) return pathValues_[i].second;
  }
  return {};
}

// Const because the router stores its match on a const Request. A name already present has its
// value replaced, so names stay unique among the live slots.
void Request::SetPathValue(std::string_view name, std::string_view value) const {
  for (size_t i = 0; i < pathValueCount_; ++i) {
    if (pathValues_[i].first == name) {
      pathValues_[i].second.assign(value);
      return;
    }
  }
  // Slots beyond the count are kept from earlier requests to reuse their storage.
  if (pathValueCount_ == pathValues_.size()) pathValues_.emplace_back();
  pathValues_[pathValueCount_].first.assign(name);
  pathValues_[pathValueCount_].second.assign(value);
  ++pathValueCount_;
}

// A reused slot still holds its old name and value, so the caller must assign both.
std::pair<std::string, std::string>& Response::addSlot() {
  if (headerCount_ == headers_.size()) headers_.emplace_back();
  return headers_[headerCount_++];
}

// Keeps the order of the others; the slot moves behind the live ones.
void Response::eraseSlot(size_t i) {
  // With live slots A, B, C and i = 1, the rotation gives A, C, B and the count drops to 2. Needs
  // i below headerCount_.
  std::rotate(headers_.begin() + static_cast<ptrdiff_t>(i), headers_.begin() + static_cast<ptrdiff_t>(i) + 1,
              headers_.begin() + static_cast<ptrdiff_t>(headerCount_));
  --headerCount_;
}

// The first match takes the new value in place and keeps its spelling of the name; later matches
// are removed.
void Response::SetHeader(std::string_view name, std::string_view value) {
  bool placed = false;
  for (size_t i = 0; i < headerCount_;) {
    auto& h = headers_[i];
    if (core::EqualFoldASCII(h.first, name)) {
      if (!placed) {
        h.second.assign(value);
        placed = true;
        ++i;
        continue;
      }
      // i stays put, since the next slot has just moved into this place.
      eraseSlot(i);
      continue;
    }
    ++i;
  }
  if (!placed) AddHeader(name, value);
}

void Response::AddHeader(std::string_view name, std::string_view value) {
  auto& h = addSlot();
  h.first.assign(name);
  h.second.assign(value);
}

void Response::DelHeader(std::string_view name) {
  for (size_t i = 0; i < headerCount_;) {
    if (core::EqualFoldASCII(headers_[i].first, name)) {
      eraseSlot(i);
    } else {
      ++i;
    }
  }
}

std::string_view Response::Header(std::string_view name) const {
  for (const auto& h : Headers()) {
    if (core::EqualFoldASCII(h.first, name)) return h.second;
  }
  return {};
}

bool Response::HasHeader(std::string_view name) const {
  for (const auto& h : Headers()) {
    if (core::EqualFoldASCII(h.first, name)) return true;
  }
  return false;
}

std::vector<std::string_view> Response::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : Headers()) {
    if (core::EqualFoldASCII(h.first, name)) out.push_back(h.second);
  }
  return out;
}

void Response::Reset() {
  status_ = 200;
  // Retires all slots at once; their old strings stay until AddHeader overwrites them.
  headerCount_ = 0;
  body_.clear();
  // An unusual answer's many or long headers are not kept for the next one.
  constexpr size_t kKeptSlots = 16, kKeptText = 1024;
  if (headers_.size() > kKeptSlots) headers_.resize(kKeptSlots);
  for (auto& [name, value] : headers_) {
    if (name.capacity() > kKeptText) name = std::string();
    if (value.capacity() > kKeptText) value = std::string();
  }
}

}  // namespace httpserver
