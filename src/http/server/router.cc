/*
 * Chooses the handler for a request among patterns such as "GET /items/{id}", where the most
 * specific match wins whatever the order of registration. Handle parses a pattern and refuses one
 * that conflicts with an earlier one, which is what lets lookup work without tie-breaking. Route
 * finds the match and records it on the request, and Serve then runs that handler directly, or
 * searches itself if this router has recorded none. When nothing matches, Serve answers 405 if
 * another method would match the path and 404 otherwise. Patterns live in a deque, so the pointers
 * held by requests and by the literal index survive later registrations.
 */
#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text.h"
#include "http/server/http.h"
#include "http/server/token.h"

namespace httpserver {

namespace {

// Literal matches one segment by its decoded text, Wild one non-empty segment, Multi the whole
// remainder, and End only the trailing slash asked for by "{$}". parsePattern puts Multi and End
// nowhere but last.
enum class SegKind { Literal, Wild, Multi, End };

struct Seg {
  SegKind kind;
  std::string text;  // decoded literal, or the wildcard's name ("" for a trailing slash)
};

// "GET /a/{id}/" becomes method "GET" and the segments Literal "a", Wild "id" and an unnamed
// Multi. The handler, options and index are filled in by Router::Handle once the pattern is
// accepted.
struct Pattern {
  std::string text;
  size_t index = 0;  // the place among the router's patterns, in registration order
  std::string method;
  std::vector<Seg> segs;
  Handler handler;
  // Behind a pointer so RouteInfo can point at it while patterns grow.
  std::shared_ptr<const RouteOptions> options;
};

// Percent-decodes one path segment ("%41" -> "A"; '+' stays '+'). False on a
// malformed escape.
bool unescapePathSegment(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Two digits must follow the '%': "%41" has i + 2 = 2 below its size 3, while "%4" ends too
    // early.
    if (i + 2 >= in.size()) return false;
    int hi = core::HexDigitValue(in[i + 1]), lo = core::HexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // For "%41" this is 4 * 16 + 1 = 65, the letter "A".
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// A request path split into segments. A path ending in "/" sets `trailing`
// instead of carrying an empty last segment.
// The usual path of a few short segments takes no allocation.
struct ReqPath {
  // Views into the request's path, which must stay in place while this is used; decoded holds the
  // same segments at the same indexes.
  boost::container::small_vector<std::string_view, 8> raw;
  boost::container::small_vector<std::string, 8> decoded;
  bool trailing = false;
};

// "/a//b/" gives "a", "", "b" with trailing set, and "/" gives no segments with trailing set.
// False means no leading slash or a malformed escape. Expects a fresh ReqPath, as raw is not
// cleared here.
bool splitRequestPath(std::string_view path, ReqPath& out) {
  if (path.empty() || path[0] != '/') return false;
  path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (slash == std::string_view::npos) {
      if (seg.empty()) {
        out.trailing = true;
      } else {
        out.raw.push_back(seg);
      }
      break;
    }
    out.raw.push_back(seg);
    path.remove_prefix(slash + 1);
  }
  // Decoding comes after splitting, so an escaped slash ("%2F") stays inside its segment and does
  // not start a new one.
  out.decoded.resize(out.raw.size());
  for (size_t i = 0; i < out.raw.size(); ++i) {
    if (out.raw[i].find('%') == std::string_view::npos) {
      out.decoded[i].assign(out.raw[i]);
    } else if (!unescapePathSegment(out.raw[i], out.decoded[i])) {
      return false;
    }
  }
  return true;
}

// The remainder of the path from segment i on, decoded, for "{name...}".
std::string restOfPath(const ReqPath& rp, size_t i) {
  std::string out;
  for (size_t k = i; k < rp.decoded.size(); ++k) {
    if (k > i) out.push_back('/');
    out += rp.decoded[k];
  }
  // For "/f/a/b/" and i = 1 the result is "a/b/". For "/f/" and i = 1 nothing remains, so the
  // slash, already matched as the separator, is not repeated.
  if (rp.trailing && i < rp.decoded.size()) out.push_back('/');
  return out;
}

using Values = boost::container::small_vector<std::pair<std::string_view, std::string>, 4>;

// Walks the pattern's segments with i as the next unread request segment. Without `values` it only
// tests. With it, wildcard values are collected on the way, so a failed match may leave some
// behind; the names are views into the pattern.
bool matchPath(const Pattern& p, const ReqPath& rp, Values* values) {
  size_t i = 0;
  const size_t n = rp.decoded.size();
  for (const Seg& s : p.segs) {
    switch (s.kind) {
      case SegKind::Multi:
        // The slash before the remainder is required, though the remainder may be empty:
        // "/f/{p...}" matches "/f/" but not "/f".
        if (i < n || rp.trailing) {
          if (values && !s.text.empty()) values->emplace_back(s.text, restOfPath(rp, i));
          return true;
        }
        return false;
      case SegKind::End: return i == n && rp.trailing;
      case SegKind::Literal:
        if (i >= n || rp.decoded[i] != s.text) return false;
        ++i;
        break;
      case SegKind::Wild:
        // An empty segment, as in "/a//b", never satisfies a wildcard.
        if (i >= n || rp.decoded[i].empty()) return false;
        if (values) values->emplace_back(s.text, rp.decoded[i]);
        ++i;
        break;
    }
  }
  // A pattern without a trailing slash does not match a path with one: "/a" leaves "/a/"
  // unmatched.
  return i == n && !rp.trailing;
}

// How the request sets of two patterns relate.
enum class Rel { Equivalent, MoreGeneral, MoreSpecific, Disjoint, Overlaps };

// The relation as seen with the two patterns swapped; the symmetric ones stay as they are.
Rel inverse(Rel r) {
  if (r == Rel::MoreGeneral) return Rel::MoreSpecific;
  if (r == Rel::MoreSpecific) return Rel::MoreGeneral;
  return r;
}

// Joins the relations of two parts of a pattern into that of the whole. One disjoint part makes
// the whole disjoint, and opposite directions overlap: "/a/{x}" against "/{y}/b" is more specific,
// then more general, and both match "/a/b".
Rel combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::Equivalent: return r2;
    case Rel::Disjoint: return Rel::Disjoint;
    case Rel::Overlaps: return r2 == Rel::Disjoint ? Rel::Disjoint : Rel::Overlaps;
    case Rel::MoreGeneral:
    case Rel::MoreSpecific:
      if (r2 == Rel::Equivalent) return r1;
      if (r2 == inverse(r1)) return Rel::Overlaps;
      // Here r2 is the same direction as r1, Overlaps or Disjoint, and each of these is already
      // the answer.
      return r2;
  }
  return Rel::Disjoint;
}

bool isMulti(const Seg& s) { return s.kind == SegKind::Multi; }

Rel compareSegs(const Seg& a, const Seg& b) {
  if (isMulti(a) && isMulti(b)) return Rel::Equivalent;
  // Multi takes in everything that may stand at this place, the end marker included.
  if (isMulti(a)) return Rel::MoreGeneral;
  if (isMulti(b)) return Rel::MoreSpecific;
  bool aWild = a.kind == SegKind::Wild, bWild = b.kind == SegKind::Wild;
  if (aWild && bWild) return Rel::Equivalent;
  // A one-segment wildcard never matches the end marker of "{$}".
  if (aWild) return b.kind == SegKind::End ? Rel::Disjoint : Rel::MoreGeneral;
  if (bWild) return a.kind == SegKind::End ? Rel::Disjoint : Rel::MoreSpecific;
  if (a.kind != b.kind) return Rel::Disjoint;
  // Two End segments both have empty text and so come out equivalent.
  return a.text == b.text ? Rel::Equivalent : Rel::Disjoint;
}

// Relates the paths segment by segment, then settles a difference in length. "/a/" against
// "/a/b/c" is equivalent at "a", more general at the second segment, and stays more general for
// the rest.
Rel comparePaths(const Pattern& p1, const Pattern& p2) {
  const auto &s1 = p1.segs, &s2 = p2.segs;
  bool m1 = !s1.empty() && isMulti(s1.back()), m2 = !s2.empty() && isMulti(s2.back());
  // Without a Multi a pattern matches one fixed number of segments, so different lengths share no
  // path.
  if (s1.size() != s2.size() && !m1 && !m2) return Rel::Disjoint;
  Rel rel = Rel::Equivalent;
  size_t i = 0;
  for (; i < s1.size() && i < s2.size(); ++i) {
    rel = combine(rel, compareSegs(s1[i], s2[i]));
    if (rel == Rel::Disjoint) return rel;
  }
  if (i == s1.size() && i == s2.size()) return rel;
  if (s1.size() < s2.size() && m1) return combine(rel, Rel::MoreGeneral);
  if (s2.size() < s1.size() && m2) return combine(rel, Rel::MoreSpecific);
  // The shorter pattern does not end in a Multi and cannot reach the longer one's extra segments:
  // "/a" and "/a/" share no path.
  return Rel::Disjoint;
}

// A GET pattern also serves HEAD, so "HEAD /x" is more specific than "GET /x".
Rel compareMethods(const std::string& a, const std::string& b) {
  if (a == b) return Rel::Equivalent;
  if (a == "HEAD" && b == "GET") return Rel::MoreSpecific;
  if (a == "GET" && b == "HEAD") return Rel::MoreGeneral;
  return Rel::Disjoint;
}

// ASCII letters, digits and underscores, with no digit first: "id2" passes, "2id" does not.
bool isIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Reads "METHOD /path", split at the first blank; a second blank falls into the path and is
// refused there. Each failure returns an error that quotes the pattern.
core::Result<Pattern> parsePattern(std::string_view text) {
  auto fail = [&](std::string_view why) {
    return core::Fail(core::Error::New("invalid pattern " + core::Quote(text) + ": " + std::string(why)));
  };
  Pattern p;
  p.text.assign(text);
  size_t blank = text.find(' ');
  if (text.empty()) return fail("empty pattern");
  if (blank == std::string_view::npos || blank == 0) return fail("missing method");
  std::string_view method = text.substr(0, blank), path = text.substr(blank + 1);
  for (char c : method) {
    if (!isTokenChar(c)) return fail("bad method " + core::Quote(method));
  }
  p.method.assign(method);
  if (path.empty() || path[0] != '/') return fail("path must start with \"/\"");
  for (char c : path) {
    // The cast keeps bytes from 0x80 up from counting as negative and so as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return fail("path holds a blank or control character");
  }
  std::vector<std::string> names;
  std::string_view rest = path.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    if (seg.empty()) {
      if (!last) return fail("empty path segment");
      // A trailing slash stands for everything below it, so "GET /" matches every GET path that
      // starts with a slash.
      p.segs.push_back(Seg{SegKind::Multi, ""});
      break;
    }
    if (seg.find_first_of("{}") != std::string_view::npos) {
      // Braces must enclose the whole segment and at least one character: "a{b}", "{}" and "{a{b}"
      // are all refused.
      if (seg.size() < 3 || seg.front() != '{' || seg.back() != '}' ||
          seg.substr(1, seg.size() - 2).find_first_of("{}") != std::string_view::npos) {
        return fail("bad wildcard segment (must be a whole segment \"{name}\")");
      }
      std::string_view name = seg.substr(1, seg.size() - 2);
      // Tested before the name check, which would refuse "$".
      if (name == "$") {
        if (!last) return fail("\"{$}\" not at the end");
        p.segs.push_back(Seg{SegKind::End, ""});
        break;
      }
      SegKind kind = SegKind::Wild;
      if (name.ends_with("...")) {
        if (!last) return fail("\"{" + std::string(name) + "}\" not at the end");
        name.remove_suffix(3);
        kind = SegKind::Multi;
      }
      // Checked after the dots are removed, so "{...}" fails here with an empty name.
      if (!isIdentifier(name)) return fail("bad wildcard name " + core::Quote(name));
      // Path values are looked up by name, and a second one of the same name would replace the
      // first.
      if (std::find(names.begin(), names.end(), name) != names.end()) {
        return fail("duplicate wildcard name " + core::Quote(name));
      }
      names.emplace_back(name);
      p.segs.push_back(Seg{kind, std::string(name)});
    } else {
      std::string lit;
      if (!unescapePathSegment(seg, lit)) return fail("bad escape in path");
      // Tested on the decoded text, so "%2e%2e" is refused just like "..".
      if (lit == "." || lit == "..") return fail("path is not clean");
      p.segs.push_back(Seg{SegKind::Literal, std::move(lit)});
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  return p;
}

// Replaces the body and these two headers but leaves others in place, so the 405 answer can set
// Allow beforehand.
void plainError(Response& res, int status, std::string_view body) {
  res.SetStatus(status);
  res.SetHeader("Content-Type", "text/plain; charset=utf-8");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.Body().assign(body);
}

}  // namespace

// A transparent hash, so that a request's path finds its entry as a view.
struct pathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Held through a pointer, so moving a Router leaves the Impl and its patterns at the same
// addresses and matches recorded on requests stay valid.
struct Router::Impl {
  std::deque<Pattern> patterns;  // a deque: a request keeps a pointer to its match
  // The patterns whose path is literal segments only, written without
  // escapes, by that path: a request of the same method whose path is that
  // very text (no escapes either) matches nothing more specific, so it is
  // routed without walking every pattern.
  std::unordered_map<std::string, std::vector<const Pattern*>, pathHash, std::equal_to<>> literal;

  // The literal pattern of exactly this method and path, or nullptr (then
  // find decides).
  const Pattern* findLiteral(std::string_view method, std::string_view path) const {
    // The index holds the text as written. An escaped path such as "/%41" may still equal "/A"
    // once decoded, which only find can tell.
    if (path.find('%') != std::string_view::npos) return nullptr;
    auto it = literal.find(path);
    if (it == literal.end()) return nullptr;
    // One path may be registered for several methods.
    for (const Pattern* p : it->second) {
      if (p->method == method) return p;
    }
    return nullptr;
  }

  // The most specific pattern of `method` that matches, or nullptr.
  const Pattern* find(std::string_view method, const ReqPath& rp) const {
    const Pattern* best = nullptr;
    for (const Pattern& p : patterns) {
      if (p.method != method || !matchPath(p, rp, nullptr)) continue;
      // Two patterns of one method that both match are never equivalent or overlapping, because
      // Handle refuses such pairs. One is therefore more specific, and the walk order does not
      // affect the result.
      if (best == nullptr || comparePaths(p, *best) == Rel::MoreSpecific) best = &p;
    }
    return best;
  }

  // The most specific pattern for the request's method and split path (a
  // HEAD request falls back to GET), kept with the request; nullptr for none.
  const Pattern* match(const Request& req, const ReqPath& rp) const {
    const Pattern* p = find(req.Method(), rp);
    // Trying HEAD first still gives the most specific match: Handle refuses a HEAD pattern whose
    // path is more general than that of a GET pattern, such as "HEAD /" beside "GET /a".
    if (p == nullptr && req.Method() == "HEAD") p = find("GET", rp);
    if (p != nullptr) bind(req, *p, &rp);
    return p;
  }

  // Keeps the match with the request: its pattern and path values (none
  // without `rp`, for a literal pattern).
  void bind(const Request& req, const Pattern& p, const ReqPath* rp) const {
    // Drops the values of an earlier match, which would otherwise show through under names this
    // pattern lacks.
    req.pathValueCount_ = 0;
    if (rp != nullptr) {
      Values values;
      // find only tested the pattern, so it is matched once more to collect the values.
      matchPath(p, *rp, &values);
      for (auto& [name, value] : values) req.SetPathValue(name, value);
    }
    req.pattern_ = p.text;
    req.routeIndex_ = p.index;
    // Recorded together with the pattern so that Serve can tell whether the match came from this
    // router.
    req.routedBy_ = this;
    req.route_ = &p;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Listed in registration order, so the index recorded on a request by bind is a position in this
// list.
std::vector<std::string> Router::Patterns() const {
  std::vector<std::string> out;
  for (const Pattern& p : impl_->patterns) out.push_back(p.text);
  return out;
}

// Returns an empty error on success; a refused pattern leaves the router unchanged. It takes no
// lock, so registration belongs before requests are routed on other threads.
core::Error Router::Handle(std::string_view pattern, Handler h, RouteOptions options) {
  auto p = parsePattern(pattern);
  if (!p) return p.error();
  if (!h) return core::Error::New("invalid pattern " + core::Quote(pattern) + ": no handler");
  for (const Pattern& q : impl_->patterns) {
    Rel rel = compareMethods(p->method, q.method);
    if (rel == Rel::Disjoint) continue;
    // Method and path count together: "HEAD /x" beside "GET /x" is more specific and accepted,
    // while "HEAD /" beside "GET /a" is more specific by method but more general by path, which
    // overlaps and is refused.
    rel = combine(rel, comparePaths(*p, q));
    if (rel == Rel::Equivalent) {
      return core::Error::New("pattern " + core::Quote(pattern) + " conflicts with pattern " + core::Quote(q.text) +
                              ": both match the same requests");
    }
    if (rel == Rel::Overlaps) {
      return core::Error::New("pattern " + core::Quote(pattern) + " conflicts with pattern " + core::Quote(q.text) +
                              ": both match some requests and neither is more specific");
    }
  }
  p->handler = std::move(h);
  p->options = std::make_shared<const RouteOptions>(std::move(options));
  p->index = impl_->patterns.size();
  impl_->patterns.push_back(std::move(*p));
  const Pattern& added = impl_->patterns.back();
  // A method cannot contain a slash, so the first one in the text begins the path.
  const std::string_view path = std::string_view(added.text).substr(added.text.find('/'));
  const bool literalOnly =
      std::all_of(added.segs.begin(), added.segs.end(), [](const Seg& seg) { return seg.kind == SegKind::Literal; });
  // "/a/" does not qualify, since its trailing slash is a Multi and matches more than that one
  // text.
  if (literalOnly && path.find('%') == std::string_view::npos) {
    impl_->literal[std::string(path)].push_back(&added);
  }
  return {};
}

// Records the match on the request for a later Serve and returns its options, which the pattern
// owns. A HEAD request served by a literal GET pattern misses the index and takes the full search.
RouteInfo Router::Route(const Request& req) const {
  if (const Pattern* p = impl_->findLiteral(req.Method(), req.Path())) {
    impl_->bind(req, *p, nullptr);
    return RouteInfo{true, p->options.get()};
  }
  ReqPath rp;
  if (!splitRequestPath(req.Path(), rp)) return {};
  const Pattern* p = impl_->match(req, rp);
  if (p == nullptr) return {};
  return RouteInfo{true, p->options.get()};
}

void Router::Serve(const Request& req, Response& res) const {
  // A request may carry a match made by another router, whose pattern must not be run here.
  if (req.routedBy_ == impl_.get() && req.route_ != nullptr) {
    static_cast<const Pattern*>(req.route_)->handler(req, res);
    return;
  }
  ReqPath rp;
  if (!splitRequestPath(req.Path(), rp)) {
    // The server refuses such targets already; this covers hand-built requests.
    plainError(res, 400, "400 Bad Request\n");
    return;
  }
  if (const Pattern* p = impl_->match(req, rp)) {
    p->handler(req, res);
    return;
  }
  std::string_view method = req.Method();
  std::vector<std::string_view> allowed, checked;
  for (const Pattern& q : impl_->patterns) {
    // Each method is tried once, however many patterns share it. The request's own method is
    // skipped, as the search above found nothing for it.
    if (q.method == method || std::find(checked.begin(), checked.end(), q.method) != checked.end()) continue;
    checked.push_back(q.method);
    if (impl_->find(q.method, rp) != nullptr) allowed.push_back(q.method);
  }
  if (allowed.empty()) {
    plainError(res, 404, "404 page not found\n");
    return;
  }
  if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end() &&
      std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end()) {
    // GET patterns also answer HEAD, so with GET and POST registered for the path the header reads
    // "GET, HEAD, POST".
    allowed.push_back("HEAD");
  }
  std::sort(allowed.begin(), allowed.end());
  std::string allow;
  for (auto m : allowed) {
    if (!allow.empty()) allow += ", ";
    allow += m;
  }
  res.SetHeader("Allow", allow);
  plainError(res, 405, "Method Not Allowed\n");
}

}  // namespace httpserver
