// Cost of decoding one broker hook body: the one-pass reader of the hooks
// against the tree reader it replaced (whole body parsed into a tree, then
// walked), side by side in the same run, in nanoseconds and heap allocations
// per body, with the ratio of the two.
//
//   hooks_decode_bench [milliseconds per measurement, default 200]
//
// Each body is measured in several alternating rounds of both readers; the
// median round counts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "alloc_calls.h"
#include "hooks/emqx_auth.h"
#include "hooks/emqx_tree_decode.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kRounds = 7;
constexpr int kBatch = 64;

struct Body {
  const char* name;
  std::string text;
};

std::vector<Body> bodies() {
  const std::string user = "tmx3-0001E240";
  const std::string secret = "0001E240FFFE1DBF0026F7C00014FB40";
  std::string large = R"({"username":")" + user + R"(","clientid":")" + user +
                      R"(","action":"publish","topic":"iot/0001/0001E240/upstream","qos":0,"retain":false,"trace":[)";
  for (int i = 0; i < 400; ++i) large += std::to_string(i * 7919) + (i + 1 < 400 ? "," : "]}");
  return {
      {"authn", R"({"username":")" + user + R"(","password":")" + secret + R"(","clientid":")" + user + R"("})"},
      {"authz", R"({"username":")" + user + R"(","clientid":")" + user +
                    R"(","action":"publish","topic":"iot/0001/0001E240/upstream","qos":0,"retain":false})"},
      {"authz, broker extras",
       R"({"Username":")" + user + R"(","ClientId":")" + user +
           R"(","peerhost":"10.20.30.40","protocol":"mqtt","mountpoint":null,"action":"subscribe",)"
           R"("topic":"iot/0001/0001E240/downstream","qos":"0","retain":"false",)"
           R"("client_attrs":{"zone":"default","tags":["a","b"],"since":1718000000.5}})"},
      {"authz, 400 numbers more", large},
  };
}

httpserver::Request request(const std::string& body) {
  httpserver::Request req("POST", "/api/emqx/authz");
  req.AddHeader("Content-Type", "application/json");
  req.SetBody(body);
  return req;
}

// The hooks' path before: the same type check, then the tree.
core::Result<hooks::emqxRequest> treePath(const httpserver::Request& req) {
  if (req.Header("Content-Type").find("application/json") == std::string_view::npos) {
    return hooks::decodeEMQXRequest(req);
  }
  return webtest::treeDecode(req.Body());
}

template <class Decode>
bool decodeOnce(const httpserver::Request& req, Decode decode) {
  auto got = decode(req);
  const bool ok = got.has_value();
  asm volatile("" : : "r"(&got) : "memory");
  return ok;
}

// Nanoseconds per body over about `budget`.
template <class Decode>
double nsPerBody(const httpserver::Request& req, Decode decode, std::chrono::milliseconds budget) {
  size_t n = 0;
  const auto start = SteadyClock::now();
  auto now = start;
  do {
    for (int i = 0; i < kBatch; ++i) {
      if (!decodeOnce(req, decode)) std::abort();
    }
    n += kBatch;
    now = SteadyClock::now();
  } while (now - start < budget);
  return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(n);
}

template <class Decode>
size_t allocationsPerBody(const httpserver::Request& req, Decode decode) {
  benchcalls::Start();
  decodeOnce(req, decode);
  return benchcalls::Stop();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::milliseconds budget(argc > 1 ? std::atoi(argv[1]) : 200);
  std::printf("one hook body decoded, %d alternating rounds of %lld ms per reader, medians\n\n", kRounds,
              static_cast<long long>(budget.count()));
  std::printf("%-26s %6s  %10s %10s  %6s  %12s %12s\n", "body", "bytes", "tree ns", "one-pass", "ratio", "tree allocs",
              "one-pass");
  for (const Body& b : bodies()) {
    const httpserver::Request req = request(b.text);
    std::vector<double> tree, onePass;
    for (int r = 0; r < kRounds; ++r) {
      tree.push_back(nsPerBody(req, treePath, budget));
      onePass.push_back(nsPerBody(req, hooks::decodeEMQXRequest, budget));
    }
    const double t = median(tree), o = median(onePass);
    std::printf("%-26s %6zu  %10.0f %10.0f  %5.2fx  %12zu %12zu\n", b.name, b.text.size(), t, o, t / o,
                allocationsPerBody(req, treePath), allocationsPerBody(req, hooks::decodeEMQXRequest));
  }
  std::printf("\nratio: tree ns / one-pass ns (above 1: the one-pass reader is faster)\n");
  return 0;
}
